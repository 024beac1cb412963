// Opening files and addresses through xdg-open, the desktop's own opener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kivo::platform::linux_os {

std::unique_ptr<Shell> make_shell();

// The argument vector that opens `target`. A relative path that starts with "-" gets a
// "./" in front, so that xdg-open never reads it as one of its options.
std::vector<std::string> open_command(const std::string& target);

}  // namespace kivo::platform::linux_os
