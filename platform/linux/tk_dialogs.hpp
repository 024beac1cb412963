// Message boxes drawn by Tk: each box gets a Tcl interpreter of its own on the calling
// thread, with Tk on the display, the empty main window withdrawn, and tk_messageBox kept
// above other windows; the interpreter and its connection are gone when the box is
// answered. So a box never depends on an event loop that some other part of the program
// runs, and a process that shows one box keeps no window system resources afterwards.
#pragma once

#include <memory>
#include <string>

#include "platform/dialogs.hpp"

namespace kivo::platform::x11 {

// Boxes on the X display `display`. A box that cannot be shown (the display is not
// reachable, Tk cannot start) throws PlatformUnavailable.
std::unique_ptr<Dialogs> make_dialogs(std::string display);

}  // namespace kivo::platform::x11
