#include "platform/platform.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_platform.hpp"

namespace kivo::platform {

std::unique_ptr<Platform> make_platform(const char* display) {
  return x11::make_x11_platform(display ? std::optional<std::string>(display) : std::nullopt);
}

namespace {
std::atomic<Platform*> chosen{nullptr};
}  // namespace

Platform& current() {
  if (Platform* p = chosen.load()) return *p;
  static std::unique_ptr<Platform> own = make_platform();
  return *own;
}

void use(Platform* platform) { chosen.store(platform); }

}  // namespace kivo::platform
