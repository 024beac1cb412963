#include "tests/learning/desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every process whose chain of parents leads to `root`.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

// Ends the processes the session bus started (the accessibility bus and its registry),
// which are its children, not ours: SIGTERM, a bounded wait, then SIGKILL.
void stop_all(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGTERM);
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    bool any = false;
    for (pid_t p : pids) any = any || kill(p, 0) == 0;
    if (!any) return;
    std::this_thread::sleep_for(20ms);
  }
  for (pid_t p : pids) kill(p, SIGKILL);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The keysym of a character: its code point in Latin-1's printable ranges, else the
// Unicode keysym range.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

}  // namespace

DesktopSession::DesktopSession() {
  char pattern[] = "/tmp/kivo-desktop-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "xdg");
  std::filesystem::permissions(root_ / "xdg", std::filesystem::perms::owner_all);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  unsetenv("NO_AT_BRIDGE");

  // -displayfd: the server picks a free display itself and names it once it listens.
  xvfb_ = Process({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1280x800x24"});
  auto number = xvfb_.read_line(30s);
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);

  dbus_ = Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  auto address = dbus_.read_line(30s);
  if (!address) throw std::runtime_error("dbus-daemon did not start");
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

DesktopSession::~DesktopSession() {
  stop_all(descendants(dbus_.pid()));
  dbus_.stop();
  xvfb_.stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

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
