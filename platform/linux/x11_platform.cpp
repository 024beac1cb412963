#include "platform/linux/x11_platform.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/linux/gtk_tray.hpp"
#include "platform/linux/linux_system_figures.hpp"
#include "platform/linux/pulse_app_volume.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_microphone.hpp"
#include "platform/linux/pulse_sound_cues.hpp"
#include "platform/linux/tk_dialogs.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_keyboard_watch.hpp"
#include "platform/linux/x11_keys.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/xdg_shell.hpp"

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

// The facilities whose Linux back ends (WebKitGTK) this
// library does not hold: asking for one is an error the
// caller can tell apart, never a stand-in that does nothing.
[[noreturn]] void not_in_this_build(const char* facility) {
  throw PlatformUnavailable(std::string(facility) + ": bản dựng này không có phần Linux của tiện ích này");
}

class X11Platform final : public Platform {
 public:
  explicit X11Platform(std::optional<std::string> display) : display_(std::move(display)) {
    if (display_) desktop();  // a display named by the caller is checked here
  }

  Clipboard& clipboard() override { return clipboard_.get([&] { return make_clipboard(display()); }); }
  KeySender& keys() override { return keys_.get([&] { return make_keys(display()); }); }
  KeyboardWatch& keyboard() override {
    return keyboard_.get([&] { return make_keyboard_watch(display()); });
  }
  Desktop& desktop() override { return desktop_.get([&] { return make_desktop(display()); }); }
  FocusedFieldReader& focused_field() override {
    return focused_.get([] { return open_focused_field_reader(); });
  }

  // The sound facilities need no display; they share one connection to the sound
  // server, which each call makes again after the server went away and came back.
  Microphone& microphone() override { return microphone_.get([&] { return pulse::make_microphone(sound()); }); }
  SoundCues& sounds() override { return sounds_.get([&] { return pulse::make_sound_cues(sound()); }); }
  AppVolume& volume() override { return volume_.get([&] { return pulse::make_app_volume(sound()); }); }
  Tray& tray() override { return tray_.get([&] { return gtk::make_tray(display()); }); }
  WebView& web_view() override { not_in_this_build("web view"); }
  Dialogs& dialogs() override { return dialogs_.get([&] { return make_dialogs(display()); }); }

  Shell& shell() override { return shell_.get([] { return linux_os::make_shell(); }); }
  Autostart& autostart() override {
    return autostart_.get([] { return linux_os::make_autostart(linux_os::autostart_file()); });
  }
  SystemFigures& system() override { return system_.get([] { return linux_os::make_system_figures(); }); }

 private:
  // The display for a facility made now.
  std::string display() const {
    if (display_) return *display_;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) throw PlatformUnavailable("không có màn hình X (DISPLAY trống)");
    return name;
  }

  std::shared_ptr<pulse::Connection> sound() {
    std::lock_guard lock(sound_mutex_);
    if (!sound_) {
      try {
        sound_ = std::make_shared<pulse::Connection>();
      } catch (const pulse::PulseError& e) {
        throw PlatformUnavailable(e.what());
      }
    }
    return sound_;
  }

  std::optional<std::string> display_;
  std::mutex sound_mutex_;
  std::shared_ptr<pulse::Connection> sound_;
  Lazy<Microphone> microphone_;
  Lazy<SoundCues> sounds_;
  Lazy<AppVolume> volume_;
  Lazy<Clipboard> clipboard_;
  Lazy<KeySender> keys_;
  Lazy<KeyboardWatch> keyboard_;
  Lazy<Desktop> desktop_;
  Lazy<FocusedFieldReader> focused_;
  Lazy<Dialogs> dialogs_;
  Lazy<Tray> tray_;
  Lazy<Shell> shell_;
  Lazy<Autostart> autostart_;
  Lazy<SystemFigures> system_;
};

}  // namespace

std::unique_ptr<Platform> make_x11_platform(std::optional<std::string> display) {
  return std::make_unique<X11Platform>(std::move(display));
}

}  // namespace kivo::platform::x11
