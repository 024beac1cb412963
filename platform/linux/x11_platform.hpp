// The platform facilities of a Linux session: the windowing ones on X11, each on its own
// connection to the display; the rest from the system itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kivo::platform::x11 {

// `display` names the X display, which is reached here: PlatformUnavailable when it
// cannot be. Absent: DISPLAY as it is when a windowing facility is first used, and a
// display that cannot be reached then makes each windowing facility throw
// PlatformUnavailable when it is used.
std::unique_ptr<Platform> make_x11_platform(std::optional<std::string> display);

}  // namespace kivo::platform::x11
