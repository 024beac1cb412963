// Synthetic keys on X11 through XTest.
//
// Virtual keys become the keycodes of their keysyms. Characters are typed by putting
// their keysyms on keycodes that carry no symbol: as many distinct characters at once as
// there are such keycodes, then a pause of about 50 ms before the map changes again (a
// client reads the map when it handles an event, so remapping one keycode per character
// races), and the map is put back at the end of each send. Every event sent is recorded
// (own_keys.hpp) so that the keyboard watch reports it as the program's own.
#pragma once

#include <memory>
#include <string>

#include "platform/keys.hpp"

namespace kivo::platform::x11 {

std::unique_ptr<KeySender> make_keys(const std::string& display);

}  // namespace kivo::platform::x11
