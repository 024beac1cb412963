// Whether an input method that composes letters serves a program: IBus and Fcitx (with a
// Vietnamese engine, say) turn typed ASCII letters such as "a" "s" into "á". A program
// uses one when its environment names it (GTK_IM_MODULE, QT_IM_MODULE, SDL_IM_MODULE,
// GLFW_IM_MODULE, or XMODIFIERS "@im=…") and that input method's daemon runs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kivo::platform::x11 {

// `environ`: a process's environment as /proc/PID/environ holds it (NUL-separated);
// `daemons`: the process names that run ("ibus-daemon", "fcitx5", …).
bool composes_letters(std::string_view environ, const std::set<std::string>& daemons);

// The same for a running process, read from /proc (false when it cannot be read).
bool process_composes_letters(std::uint32_t pid);

}  // namespace kivo::platform::x11
