// The desktop on X11. The foreground window is the one with the input focus, climbing to
// the window that carries WM_STATE (the application's own, not the frame around it);
// _NET_ACTIVE_WINDOW answers when the focus sits on the root. A window's process comes
// from the X-Resource extension (_NET_WM_PID where that fails), its program from
// /proc/PID/exe (the script, for one started by its "#!" line), its title from
// _NET_WM_NAME (WM_NAME where that is missing).
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace kivo::platform::x11 {

std::unique_ptr<Desktop> make_desktop(const std::string& display);

}  // namespace kivo::platform::x11
