// Synthetic keys on X11 through XTest.
//
// Virtual keys become the keycodes of their keysyms. Characters are typed by putting
// their keysyms on keycodes that carry no symbol: as many distinct characters at once as
// there are such keycodes, and a keycode gets another character only about 50 ms after
// it was last typed (a client reads the map when it handles an event, so remapping one
// keycode per character races). The map is put back once typing has stopped for ten
// seconds, and when the facility goes. Every event sent is recorded (own_keys.hpp) so
// that the keyboard watch reports it as the program's own.
#pragma once

#include <memory>
#include <string>

#include "platform/keys.hpp"

namespace kivo::platform::x11 {

std::unique_ptr<KeySender> make_keys(const std::string& display);

}  // namespace kivo::platform::x11
