// The user's hands on the test's X server: key presses and releases through XTest, so
// the listener's keyboard watch sees them as it sees the user's keys. Each argument is
// one step, done in order:
//   +KEYSYM   press the key (it stays down after this program ends, until released)
//   -KEYSYM   release it
//   =KEYSYM   tap it (press and release)
//   N         wait N milliseconds
//   ~         wait until sound comes on standard input (16-bit little-endian mono at
//             16,000 Hz, as `parec --raw --format=s16le --rate=16000 --channels=1`
//             gives it): the first 10 ms whose level passes 0.01 of full scale; at most
//             30 s, else the program fails
//   x_keys STEP...
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool key(Display* d, const char* name, bool down) {
  const KeySym sym = XStringToKeysym(name);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) {
    std::fprintf(stderr, "x_keys: no key %s\n", name);
    return false;
  }
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XFlush(d);
  return true;
}

// Reads 10 ms pieces until one is loud enough; false on the end of the input or after
// 30 s (the input then stays unread: the recorder ends when this program does).
bool await_sound() {
  constexpr std::size_t n = 160;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int16_t piece[n];
  while (std::chrono::steady_clock::now() < until) {
    std::size_t got = 0;
    while (got < sizeof piece) {
      const ssize_t r = read(0, reinterpret_cast<char*>(piece) + got, sizeof piece - got);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    double sum = 0;
    for (std::int16_t s : piece) sum += double(s) * s;
    if (std::sqrt(sum / n) / 32768.0 > 0.01) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x_keys (+KEY | -KEY | =KEY | MS | ~)...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_keys: cannot open the display\n");
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc && status == 0; ++i) {
    const std::string step = argv[i];
    if (step == "~") {
      if (!await_sound()) {
        std::fprintf(stderr, "x_keys: no sound came\n");
        status = 1;
      }
    } else if (step[0] == '+' || step[0] == '-') {
      if (!key(d, step.c_str() + 1, step[0] == '+')) status = 1;
    } else if (step[0] == '=') {
      if (!key(d, step.c_str() + 1, true) || !key(d, step.c_str() + 1, false)) status = 1;
    } else if (step.find_first_not_of("0123456789") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(step.c_str())));
    } else {
      std::fprintf(stderr, "x_keys: what is %s?\n", step.c_str());
      status = 2;
    }
  }
  XSync(d, False);
  XCloseDisplay(d);
  return status;
}
