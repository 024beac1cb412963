#include <optional>
#include <string>

#include "platform/linux/x11_platform.hpp"
#include "platform/platform.hpp"

namespace kivo::platform {

std::unique_ptr<Platform> make_platform(const char* display) {
  return x11::make_x11_platform(display ? std::optional<std::string>(display) : std::nullopt);
}

}  // namespace kivo::platform
