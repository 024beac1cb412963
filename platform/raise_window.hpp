// Bringing a window of another process to the front: how a second start of a
// single-instance window shows the window that is already open.
#pragma once

#include <string_view>

namespace kivo::platform {

// Finds the top-level window whose title is exactly `title` (the first one, when several
// are), shows it at its restored size and position, raises it and gives it the focus.
// False when there is no such window or no desktop to look on; never throws.
bool raise_window_titled(std::string_view title);

}  // namespace kivo::platform
