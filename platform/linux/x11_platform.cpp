#include "platform/linux/x11_platform.hpp"

#include <mutex>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_keyboard_watch.hpp"
#include "platform/linux/x11_keys.hpp"

namespace kivo::platform::x11 {
namespace {

// A facility made on first use; a failed attempt is tried again at the next use.
template <class T>
class Lazy {
 public:
  template <class Make>
  T& get(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make();
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> value_;
};

class X11Platform final : public Platform {
 public:
  explicit X11Platform(const std::string& display) : display_(display) {
    desktop();  // reaching the display at all is checked here
  }
  Clipboard& clipboard() override { return clipboard_.get([&] { return make_clipboard(display_); }); }
  KeySender& keys() override { return keys_.get([&] { return make_keys(display_); }); }
  KeyboardWatch& keyboard() override {
    return keyboard_.get([&] { return make_keyboard_watch(display_); });
  }
  Desktop& desktop() override { return desktop_.get([&] { return make_desktop(display_); }); }

 private:
  std::string display_;
  Lazy<Clipboard> clipboard_;
  Lazy<KeySender> keys_;
  Lazy<KeyboardWatch> keyboard_;
  Lazy<Desktop> desktop_;
};

}  // namespace

std::unique_ptr<Platform> make_x11_platform(const std::string& display) {
  return std::make_unique<X11Platform>(display);
}

}  // namespace kivo::platform::x11
