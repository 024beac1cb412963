// The tray icon of a Linux desktop: a StatusNotifierItem with its menu exported over
// D-Bus (libayatana-appindicator3), which falls back by itself to an XEmbed tray icon
// when no StatusNotifierWatcher runs on the session bus.
#pragma once

#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace kivo::platform::gtk {

// A tray on the X display `display`. GTK runs on a thread of the tray's own, which owns
// GLib's default main context while an icon shows; nothing else in the process may use
// GTK or that context. show() throws PlatformUnavailable when GTK cannot open the display.
std::unique_ptr<Tray> make_tray(std::string display);

}  // namespace kivo::platform::gtk
