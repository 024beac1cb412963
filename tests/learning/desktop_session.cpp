#include "tests/learning/desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The keysym of a character: its code point in Latin-1's printable ranges, else the
// Unicode keysym range.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

}  // namespace

Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {
  auto* d = static_cast<Display*>(display_);
  if (!d) throw std::runtime_error("cannot open the display");
  // A window that is not viewable yet refuses the focus with an error, which is no
  // reason to end the test: focus() asks again.
  XSetErrorHandler(ignore_x_errors);
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  for (int code = low; code <= high; ++code) {
    const KeySym* syms = map + (code - low) * per;
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
    if (empty)
      spare_.push_back(static_cast<unsigned>(code));
    else if (syms[0] != NoSymbol)
      unshifted_.emplace(syms[0], static_cast<unsigned>(code));
  }
  XFree(map);
}

Keyboard::~Keyboard() {
  auto* d = static_cast<Display*>(display_);
  for (unsigned code : bound_) {
    KeySym none[] = {NoSymbol};
    XChangeKeyboardMapping(d, static_cast<int>(code), 1, none, 1);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

unsigned Keyboard::keycode_for(unsigned long keysym) {
  if (auto it = unshifted_.find(keysym); it != unshifted_.end()) return it->second;
  if (spare_.empty()) throw std::runtime_error("no spare keycode left for the text");
  const unsigned code = spare_.back();
  spare_.pop_back();
  // Both levels: a lone letter keysym would be read as lower and upper case.
  KeySym syms[] = {keysym, keysym};
  XChangeKeyboardMapping(static_cast<Display*>(display_), static_cast<int>(code), 2, syms, 1);
  bound_.push_back(code);
  unshifted_.emplace(keysym, code);
  return code;
}

void Keyboard::focus(unsigned long window, std::chrono::milliseconds wait) {
  auto* d = static_cast<Display*>(display_);
  for (auto until = Clock::now() + wait;;) {
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(d, &focused, &revert);
    if (focused == window) return;
    if (Clock::now() > until) throw std::runtime_error("the window does not take the focus");
    std::this_thread::sleep_for(20ms);
  }
}

void Keyboard::type(std::string_view utf8) {
  auto* d = static_cast<Display*>(display_);
  std::vector<unsigned> codes;
  for (char32_t c : to_u32(utf8)) codes.push_back(keycode_for(keysym_of(c)));
  // Every binding is in place before the first key leaves.
  XSync(d, False);
  for (unsigned code : codes) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(2ms);
  }
  XSync(d, False);
}

void Keyboard::tap(const char* keysym_name) {
  auto* d = static_cast<Display*>(display_);
  const KeySym keysym = XStringToKeysym(keysym_name);
  if (keysym == NoSymbol) throw std::runtime_error(std::string("no keysym ") + keysym_name);
  const unsigned code = keycode_for(keysym);
  XSync(d, False);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

}  // namespace kivo::test
