#include "platform/platform.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/x11_platform.hpp"

namespace kivo::platform {

std::unique_ptr<Platform> make_platform(const char* display) {
  const char* name = display ? display : std::getenv("DISPLAY");
  if (!name || !*name) throw PlatformUnavailable("không có màn hình X (DISPLAY trống)");
  return x11::make_x11_platform(name);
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
