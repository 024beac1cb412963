#include "platform/platform.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kivo::platform {

// make_platform() is each back end's own: linux/make_platform.cpp, windows/windows_platform.cpp.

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
