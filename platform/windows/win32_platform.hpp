// The platform facilities of a Windows session.
#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace kivo::platform::win32 {

std::unique_ptr<Platform> make_win32_platform();

}  // namespace kivo::platform::win32
