// The keyboard watch on X11: XInput2 raw key events of every master keyboard, selected on
// the root window, so every key of the desktop is seen whatever window has the focus and
// none is grabbed. Keys this process sent (own_keys.hpp) carry scan code -1. Chords are
// matched from the same stream (never XGrabKey, which would take the key from the
// application).
#pragma once

#include <memory>
#include <string>

#include "platform/keyboard_watch.hpp"

namespace kivo::platform::x11 {

std::unique_ptr<KeyboardWatch> make_keyboard_watch(const std::string& display);

}  // namespace kivo::platform::x11
