#include "platform/linux/x11_connection.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::x11 {
namespace {

std::mutex registry_mutex;
std::map<Display*, int> our_errors;  // our connections and their last error code
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(registry_mutex);
    auto it = our_errors.find(display);
    if (it != our_errors.end()) {
      it->second = event->error_code;
      return 0;
    }
    previous = previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's own handler prints and ends the process; for our connections, returning lets the
// connection's exit handler (on_lost) mark it lost instead.
int on_io_error(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(registry_mutex);
    if (our_errors.contains(display)) return 0;
    previous = previous_io_handler;
  }
  return previous ? previous(display) : 0;
}

}  // namespace

Connection::Connection(const std::string& display) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XErrorHandler old = XSetErrorHandler(on_error);
    XIOErrorHandler old_io = XSetIOErrorHandler(on_io_error);
    std::lock_guard lock(registry_mutex);
    previous_handler = old;
    previous_io_handler = old_io;
  });
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw PlatformUnavailable("không mở được màn hình X \"" + display + "\"");
  {
    std::lock_guard lock(registry_mutex);
    our_errors[display_] = 0;
  }
  XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
}

Connection::~Connection() {
  if (!display_) return;
  if (!lost_) XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex);
  our_errors.erase(display_);
}

void Connection::on_lost(Display*, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (!connection->lost_.exchange(true)) log::error("Mất kết nối với màn hình X");
}

std::string Connection::atom_name(Atom atom) {
  if (atom == None) return "None";
  char* name = XGetAtomName(display_, atom);
  if (!name) return "?";
  std::string out = name;
  XFree(name);
  return out;
}

bool Connection::has_property(Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display_, window, property, 0, 0, False, AnyPropertyType,
                                    &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

Window Connection::client_of(Window window) {
  const Atom wm_state = atom("WM_STATE");
  while (window != None && window != root()) {
    if (has_property(window, wm_state)) return window;
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    window = parent;
  }
  return None;
}

Window Connection::focused_client() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus == None || focus == PointerRoot ? None : client_of(focus);
}

int Connection::take_error() {
  std::lock_guard lock(registry_mutex);
  int& code = our_errors[display_];
  return std::exchange(code, 0);
}

}  // namespace kivo::platform::x11
