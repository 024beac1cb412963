// A test client that handles its key events late, as a client of a busy machine does: it
// lets events pile up for a while before it reads and handles them, and turns each key
// press into its character with the keyboard map it knows at that moment (Xlib's own
// lookup, refreshed by the map notifications it has read), as toolkits do.
//
//   x_slow_field LAG_MS [ping]   "ping": answers _NET_WM_PING, as GTK, Qt and browser
//                                windows do, after the events that came before it
//
// Prints "ready" once it has the focus; on each line of standard input ("get") it prints
// the text typed so far as hex of its UTF-8 bytes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "platform/linux/x11_keymap.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int lag_ms = std::atoi(argv[1]);
  const bool ping = argc > 2 && std::string(argv[2]) == "ping";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 100, 0, 0, 0xFFFFFF);
  XStoreName(d, w, "KiVo slow field");
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom net_ping = XInternAtom(d, "_NET_WM_PING", False);
  if (ping) XSetWMProtocols(d, w, &net_ping, 1);
  XSelectInput(d, w, KeyPressMask | FocusChangeMask | ExposureMask | StructureNotifyMask);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::cout << "ready" << std::endl;

  std::string typed;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      std::string line;
      if (!std::getline(std::cin, line)) return 0;
      for (unsigned char c : typed) std::printf("%02x", c);
      std::printf("\n");
      std::fflush(stdout);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    // Busy elsewhere: what arrives meanwhile is read in one go, map notifications included.
    std::this_thread::sleep_for(std::chrono::milliseconds(lag_ms));
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress) {
        char buffer[64];
        KeySym keysym = NoSymbol;
        XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
        if (const char32_t c = kivo::platform::x11::keysym_char(keysym)) typed += kivo::to_utf8(c);
      } else if (e.type == ClientMessage && e.xclient.message_type == protocols &&
                 static_cast<Atom>(e.xclient.data.l[0]) == net_ping) {
        XEvent pong = e;
        pong.xclient.window = DefaultRootWindow(d);
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &pong);
        XFlush(d);
      }
    }
  }
}
