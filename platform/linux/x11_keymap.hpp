// Between the program's virtual keys and X keysyms, and the keysym that types a character.
#pragma once

#include <X11/X.h>

#include "platform/keys.hpp"

namespace kivo::platform::x11 {

// The keysym of a virtual key, NoSymbol for one that has none here.
KeySym keysym_of(VirtualKey vk);
// The virtual key of a keysym, 0 when none.
VirtualKey key_of(KeySym keysym);
// The keysym that types a character: Return and Tab for line breaks and tabs, the
// Latin-1 keysyms for U+0020–007E and U+00A0–00FF, 0x01000000 + the code point otherwise.
KeySym char_keysym(char32_t c);
// The character a keysym types, 0 for keysyms that type none.
char32_t keysym_char(KeySym keysym);

}  // namespace kivo::platform::x11
