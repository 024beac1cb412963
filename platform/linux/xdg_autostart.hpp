// The log-on entry on Linux: an XDG autostart desktop entry, written by the program
// itself (no shell, no helper program), "kivo.desktop" in the user's autostart folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace kivo::platform::linux_os {

// The entry kept at `file`.
std::unique_ptr<Autostart> make_autostart(std::filesystem::path file);
// "$XDG_CONFIG_HOME/autostart/kivo.desktop" when XDG_CONFIG_HOME is absolute, else the
// same under "~/.config".
std::filesystem::path autostart_file();

// The bytes of the desktop entry that starts `entry`; std::invalid_argument for a program
// path with "=", which the format cannot hold.
std::string desktop_entry(const AutostartEntry& entry);
// One argument as the Exec key needs it before the key's own escaping: quoted when it
// holds a reserved character, with "%" doubled.
std::string exec_argument(std::string_view argument);

}  // namespace kivo::platform::linux_os
