// One connection to the X server, as every X11 facility of the platform holds its own
// (each is used by one thread at a time, so no facility ever waits on another's traffic).
//
// Xlib's default handlers end the process on the first protocol error and when the
// server goes away. Connections made here report protocol errors to nobody (a window
// that vanished while we served it is normal) and only mark themselves lost when the
// server goes; errors on other connections of the process (Tk's) still reach the handler
// that was there before.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <string>

namespace kivo::platform::x11 {

class Connection {
 public:
  // Throws PlatformUnavailable when the display cannot be opened.
  explicit Connection(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  operator Display*() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int fd() const { return ConnectionNumber(display_); }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  std::string atom_name(Atom atom);
  // Whether a window has the property at all.
  bool has_property(Window window, Atom property);
  // The application's window for a window of its tree: the nearest one, itself or above,
  // that the window manager manages (it carries WM_STATE); None when there is none.
  Window client_of(Window window);
  // The application window that has the keyboard focus; None when the focus is on the
  // root, on nothing, or on a window of no application.
  Window focused_client();
  // The server went away; nothing more can be done on this connection.
  bool lost() const { return lost_.load(); }
  // The error code of the last protocol error on this connection, and clears it.
  int take_error();

 private:
  static void on_lost(Display* display, void* self);
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

}  // namespace kivo::platform::x11
