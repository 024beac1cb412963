// Changing the text in the focused field by synthetic keys, the window in front and its
// application, and windows that refuse synthetic input.
//
// The field is taken to hold, just before the caret, a text that the program typed
// itself. To turn it into a new text, the program sends one Backspace per character
// after the longest common prefix and types the new tail as Unicode characters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/keys.hpp"

namespace kivo::delivery {

using platform::KeyInput;
using platform::VirtualKey;

inline constexpr VirtualKey VK_BACK = 8;
// A code without a key: a press of it between the Windows key's press and release keeps
// the Start menu from opening.
inline constexpr VirtualKey VK_GIA = 232;

// The virtual keys of each part of the talk hotkey.
extern const std::map<std::string, std::vector<VirtualKey>> VK_NHA;

// A virtual key going down or up, and one UTF-16 code unit of a character going down or
// up (a Unicode packet: no virtual key).
KeyInput _phim(VirtualKey vk, bool up);
KeyInput _chu(char16_t unit, bool up);

// The field holds `cu` before the caret; afterwards it holds `moi`. `nha`: keys of
// modifiers the user may be holding (released around the typing and pressed again);
// `tung_phim`: Backspaces one at a time with pauses, for long replacements.
void go_vao_o(std::string_view cu, std::string_view moi, const std::vector<VirtualKey>& nha = {},
              bool tung_phim = false);
// Sends the key events in one batch; an empty list sends nothing.
void _gui(const std::vector<KeyInput>& records);

// Whether the window belongs to another process that runs elevated while the program does
// not (only where the system keeps such windows from synthetic input).
bool cua_so_quyen_cao(platform::WindowId hwnd);
// Whether a process runs elevated; one that cannot be examined counts as elevated.
bool _tien_trinh_quyen_cao(std::uint32_t pid);
// Whether the program's own process runs elevated: -1 until first needed, then 0 or 1 for
// the life of the process.
extern std::atomic<int> QUYEN_MINH;

// The foreground application's program name without folder (and without ".exe" on
// Windows), in its own case; "" on any failure.
std::string app_dang_mo();
// The foreground window's title, at most 511 characters; "" on any failure.
std::string tieu_de_cua_so();

// Terminals: the paste and copy keys differ there, and typing Ctrl+C stops the program.
// Compared with the lower-cased application name.
extern const std::vector<std::string> APP_LENH;
bool la_app_lenh(std::string_view app);

}  // namespace kivo::delivery
