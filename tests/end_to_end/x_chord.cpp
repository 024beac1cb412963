// Presses a chord on the X server's keyboard as a user would: the keys go down in order,
// stay down for a while, and come up in reverse order. XTest, so the listener's keyboard
// watch sees them as it sees the user's keys.
//   x_chord MILLISECONDS KEYSYM...
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_chord MILLISECONDS KEYSYM...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  std::vector<KeyCode> keys;
  for (int i = 2; i < argc; ++i) {
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[i]));
    if (key == 0) {
      std::fprintf(stderr, "x_chord: no key for %s\n", argv[i]);
      return 1;
    }
    keys.push_back(key);
  }
  for (KeyCode key : keys) {
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XFlush(d);
  }
  XCloseDisplay(d);
  return 0;
}
