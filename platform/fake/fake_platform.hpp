// All fakes of one session, wired as a desktop wires them: the field pastes from the
// clipboard, and the watch sees the keys the program sends. Tests install it with
// platform::use(&fake) and take it out with platform::use(nullptr). Only tests link the
// fakes (kivo_platform_fake).
#pragma once

#include "platform/fake/fake_app_volume.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_microphone.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/fake_sound_cues.hpp"
#include "platform/fake/fake_system_figures.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_web_view.hpp"
#include "platform/fake/focused_field.hpp"
#include "platform/platform.hpp"

namespace kivo::platform {

// The keyboard watch of the fake desktop: a test presses keys with press() and release().
class FakeKeyboardWatch : public KeyboardWatch {
 public:
  void hook(Hook handler) override { dispatch.hook(std::move(handler)); }
  void on_press(std::string_view key, Action action) override {
    dispatch.on_press(key, std::move(action));
  }
  void add_hotkey(std::string_view chord, Action action) override {
    dispatch.add_hotkey(chord, std::move(action));
  }
  void remove_all() override { dispatch.remove_all(); }

  // A key of the user's keyboard, with a hardware scan code.
  void press(std::string_view name, int scan_code = 30) { event(true, name, scan_code); }
  void release(std::string_view name, int scan_code = 30) { event(false, name, scan_code); }

  KeyDispatch dispatch;

 private:
  void event(bool down, std::string_view name, int scan_code) {
    VirtualKey vk = keys_named(name).at(0);
    dispatch.deliver({down, key_name(vk), scan_code, vk});
  }
};

class FakePlatform : public Platform {
 public:
  Clipboard& clipboard() override { return clip; }
  KeySender& keys() override { return keyboard_keys; }
  KeyboardWatch& keyboard() override { return watch; }
  Desktop& desktop() override { return desk; }
  FocusedFieldReader& focused_field() override { return field; }
  Microphone& microphone() override { return mic; }
  SoundCues& sounds() override { return cues; }
  AppVolume& volume() override { return volumes; }
  Tray& tray() override { return tray_icon; }
  WebView& web_view() override { return web; }
  Dialogs& dialogs() override { return boxes; }
  Shell& shell() override { return opener; }
  Autostart& autostart() override { return logon; }
  SystemFigures& system() override { return figures; }

  FakeClipboard clip;
  FakeKeyboardWatch watch;
  FakeKeys keyboard_keys{&clip, &watch.dispatch};
  FakeDesktop desk;
  FakeFocusedField field;
  FakeMicrophone mic;
  FakeSoundCues cues;
  FakeAppVolume volumes;
  FakeTray tray_icon;
  FakeWebView web;
  FakeDialogs boxes;
  FakeShell opener;
  FakeAutostart logon;
  FakeSystemFigures figures;
};

}  // namespace kivo::platform
