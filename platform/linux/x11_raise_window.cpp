#include "platform/raise_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace kivo::platform {

namespace {

std::string text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && actual == type && format == 8)
    text.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return text;
}

// The title as the window manager shows it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string title_of(x11::Connection& x, Window w) {
  std::string t = text_property(x, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
  if (t.empty()) t = text_property(x, w, XA_WM_NAME, XA_STRING);
  return t;
}

// The application windows: the window manager's list when it keeps one, else every
// window of the tree that carries WM_STATE.
void client_windows(x11::Connection& x, Window w, std::vector<Window>& out, int depth) {
  if (x.has_property(w, x.atom("WM_STATE"))) {
    out.push_back(w);
    return;
  }
  if (depth > 4) return;
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) client_windows(x, children[i], out, depth + 1);
  if (children) XFree(children);
}

std::vector<Window> managed_windows(x11::Connection& x) {
  std::vector<Window> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, x.root(), x.atom("_NET_CLIENT_LIST"), 0, 4096, False, XA_WINDOW, &actual, &format,
                         &count, &after, &data) == Success &&
      data && actual == XA_WINDOW && format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    out.assign(ids, ids + count);
  }
  if (data) XFree(data);
  if (out.empty()) client_windows(x, x.root(), out, 0);
  return out;
}

void send_to_root(x11::Connection& x, Window w, Atom message, long a0, long a1 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = message;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  XSendEvent(x, x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

bool raise_window_titled(std::string_view title) {
  try {
    const char* name = std::getenv("DISPLAY");
    x11::Connection x(name ? name : "");
    for (Window w : managed_windows(x)) {
      if (title_of(x, w) != title) continue;
      // Mapping it undoes a minimised state for managers that leave that to the client;
      // the activation request (source 2: on the user's behalf, as a task bar sends it)
      // makes the manager restore, raise and focus it.
      XMapRaised(x, w);
      send_to_root(x, w, x.atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime);
      XSync(x, False);
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace kivo::platform
