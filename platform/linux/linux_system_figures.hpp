// The machine's figures on Linux: sysinfo for memory, /proc/cpuinfo for physical cores,
// the locale variables for the display language, statvfs for free space.
#pragma once

#include <memory>
#include <string_view>

#include "platform/system_figures.hpp"

namespace kivo::platform::linux_os {

std::unique_ptr<SystemFigures> make_system_figures();

// Distinct (physical id, core id) pairs of a /proc/cpuinfo text; 0 when it names none
// (some machines list no such fields).
int count_physical_cores(std::string_view cpuinfo);
// The two-letter language of a locale name such as "vi_VN.UTF-8"; "en" for an empty
// name and for "C" and "POSIX".
std::string locale_language(std::string_view locale);

}  // namespace kivo::platform::linux_os
