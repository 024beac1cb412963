// The clipboard on X11: the CLIPBOARD selection, one format per target.
//
// X11 keeps no clipboard content of its own: the program that owns the selection serves
// each target on request. Reading asks the owner (TARGETS, then each target; large ones
// come in INCR pieces), waiting no longer than the opening allows. Writing makes this
// process the owner; a thread of its own then serves the content (in INCR pieces when
// large) until another program takes the selection, and hand_over() gives it to a
// clipboard manager (SAVE_TARGETS) before the program ends.
//
// Bytes are those of the property on the wire: format-32 data come as 32-bit values.
// Each target's type and format are remembered from the last read, so that a snapshot
// put back serves every target exactly as its first owner did.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.hpp"

namespace kivo::platform::x11 {

std::unique_ptr<Clipboard> make_clipboard(const std::string& display);

}  // namespace kivo::platform::x11
