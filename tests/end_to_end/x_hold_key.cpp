// Holds one key of the X server's keyboard for a while, as a user would: XTest, so the
// listener's keyboard watch sees it as it sees the user's keys.
//   x_hold_key KEYSYM MILLISECONDS
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x_hold_key KEYSYM MILLISECONDS\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[1]));
  if (key == 0) return 1;
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
