// The terminal programs of Linux desktops, by the name the desktop gives their process:
// the file name of Desktop::process_image, nothing cut from it, in lower case.
//
// The writing style's command kind and delivery's terminal keys (Ctrl+Shift+V pastes
// there, and Ctrl+C would interrupt the command that runs) both take their Linux names
// from here, so that a terminal one of them knows is never unknown to the other. Each
// keeps its own Windows names beside these.
//
// Names are those of the process that owns the window, which is not always the command
// the user starts: GNOME Terminal's windows belong to `gnome-terminal-server`, WezTerm's
// to `wezterm-gui`, GNOME Console's program is `kgx`, and rxvt-unicode's daemon `urxvtd`
// owns the windows its clients open. Terminator and Guake are scripts: the desktop names
// them after the script, not the interpreter that runs it.
#pragma once

#include <string_view>

namespace kivo::platform {

inline constexpr std::string_view TERMINAL_LINUX[] = {
    "alacritty", "cool-retro-term", "deepin-terminal", "foot", "ghostty", "gnome-terminal-server",
    "guake", "io.elementary.terminal", "kgx", "kitty", "konsole", "lxterminal", "mate-terminal",
    "ptyxis", "qterminal", "rxvt", "sakura", "st", "terminator", "terminology", "tilda", "tilix",
    "urxvt", "urxvtd", "wezterm-gui", "xfce4-terminal", "xterm", "yakuake",
};

}  // namespace kivo::platform
