// A private desktop for the focused-field test: an X server, a D-Bus session (whose
// accessibility bus starts on first use) and a keyboard that types into it. Everything
// is started by the test and stopped by process id, the services that the session bus
// started for it included.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/x_session.hpp"

namespace kivo::test {

class DesktopSession {
 public:
  // Starts Xvfb and a D-Bus session, and points this process at them (DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, a private HOME and runtime folder). Throws on failure.
  DesktopSession() : x_(XSession::Options{.window_manager = false, .session_bus = true}) {}
  const std::string& display() const { return x_.display(); }

 private:
  XSession x_;
};

// Keys typed through XTest into the window that has the input focus, as a user's arrive.
//
// A character the keymap lacks is bound to a spare keycode before any of the text's keys
// go out, and stays bound until the keyboard is closed. A client looks the keymap up when
// it handles a key, not when the key was sent: a typist that binds one keycode per
// character and unbinds it right after (xdotool does) turns queued keys into other
// characters, or none, as soon as the machine is busy.
class Keyboard {
 public:
  Keyboard();  // on $DISPLAY
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Gives `window` the input focus and waits until it has it. Throws when it does not
  // within `wait`.
  void focus(unsigned long window, std::chrono::milliseconds wait);
  void type(std::string_view utf8);
  // One key by its keysym name ("Tab", "Return").
  void tap(const char* keysym_name);

 private:
  unsigned keycode_for(unsigned long keysym);
  void* display_;
  std::map<unsigned long, unsigned> unshifted_;  // keysym → keycode that gives it unshifted
  std::vector<unsigned> spare_;                  // keycodes without any keysym
  std::vector<unsigned> bound_;                  // spare keycodes this keyboard bound
};

}  // namespace kivo::test
