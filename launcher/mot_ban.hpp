// The listener's start: its single-instance lock and the frame that runs the controller.
// Both belong with the controller in the main module ki_vo (hence the namespace); they are
// kept beside the entry unit until the controller is part of the build.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/named_lock.hpp"

namespace kivo::ki_vo {

// Held by the listener for its life: a listener runs. Like every lock name it is the
// user's own (the user id is part of it), so one user's listener never keeps another
// user's from starting.
inline constexpr std::string_view KHOA_MOT_BAN = "Global\\KiVo_mot_ban";

// Takes the lock `ten` and returns it, for the caller to hold as long as the process
// lives. When another process holds it: shows the box with the display text `running`
// (caption "KiVo") and returns nothing, and the caller ends with 0. A box that cannot be
// shown (no display) is logged instead; a second listener never runs either way.
// Throws std::system_error when the system refuses the lock.
std::optional<platform::NamedLock> mot_ban(std::string_view ten = KHOA_MOT_BAN);

// The listener role: `chuan_bi` (the preparation every listener makes), mot_ban(`khoa`),
// then `chay_ki_vo`, whose code is returned, with the lock held. A second listener
// returns 0 without calling it. An error that escapes is logged at ERROR as "Ki Vo dừng
// vì lỗi" with its details and returns 1, so that the supervisor starts the listener
// again.
int chay_nguoi_nghe(const std::function<void()>& chuan_bi, const std::function<int()>& chay_ki_vo,
                    std::string_view khoa = KHOA_MOT_BAN);

}  // namespace kivo::ki_vo
