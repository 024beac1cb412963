// The platform facilities of an X11 session, each on its own connection to the display.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace kivo::platform::x11 {

// Throws PlatformUnavailable when the display cannot be reached.
std::unique_ptr<Platform> make_x11_platform(const std::string& display);

}  // namespace kivo::platform::x11
