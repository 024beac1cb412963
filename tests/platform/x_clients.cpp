#include "tests/platform/x_clients.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include <stdexcept>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

TextField::TextField()
    : wish_({"wish", std::string(KIVO_SOURCE_DIR) + "/tests/platform/text_field.tcl"}) {
  auto line = wish_.read_line(20s);
  if (!line || *line != "ready") throw std::runtime_error("the Tk text field did not start");
}

void TextField::command(const std::string& line) {
  wish_.write_line(line);
  auto answer = wish_.read_line(10s);
  if (!answer || *answer != "ok") throw std::runtime_error("text field: " + line + " failed");
}

std::string TextField::text() {
  wish_.write_line("get");
  auto answer = wish_.read_line(10s);
  if (!answer) throw std::runtime_error("text field: no answer");
  return unhex(*answer);
}

std::string TextField::wait_for(const std::string& expected, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string seen = text();
  while (seen != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    seen = text();
  }
  return seen;
}

void TextField::set_text(const std::string& text) { command("set " + hex(text)); }
void TextField::select_all() { command("selectall"); }
void TextField::select_none() { command("selectnone"); }
void TextField::focus() { command("focus"); }

std::string TextField::caret() {
  wish_.write_line("caret");
  auto answer = wish_.read_line(10s);
  if (!answer) throw std::runtime_error("text field: no answer");
  return *answer;
}

Process start_clip_owner(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(KIVO_BINARY_DIR) + "/tests/platform/x_clip_owner"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  auto line = p.read_line(10s);
  if (!line || *line != "ready") throw std::runtime_error("x_clip_owner did not start");
  return p;
}

UserKeys::UserKeys(Source source) : display_(XOpenDisplay(nullptr)) {
  auto* d = static_cast<Display*>(display_);
  if (!d) throw std::runtime_error("cannot open the display");
  if (source == Source::xtest) return;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; i < count && !device_; ++i)
    if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST"))
      device_ = XOpenDevice(d, devices[i].id);
  if (devices) XFreeDeviceList(devices);
  if (!device_) throw std::runtime_error("the X server has no keyboard device besides XTest");
}

UserKeys::~UserKeys() {
  auto* d = static_cast<Display*>(display_);
  if (device_) XCloseDevice(d, static_cast<XDevice*>(device_));
  XCloseDisplay(d);
}

void UserKeys::key(const char* keysym, bool down) {
  auto* d = static_cast<Display*>(display_);
  const KeyCode keycode = XKeysymToKeycode(d, XStringToKeysym(keysym));
  if (device_)
    XTestFakeDeviceKeyEvent(d, static_cast<XDevice*>(device_), keycode, down ? True : False, nullptr,
                            0, CurrentTime);
  else
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
  XSync(d, False);
}

void UserKeys::press(const char* keysym) { key(keysym, true); }
void UserKeys::release(const char* keysym) { key(keysym, false); }

void UserKeys::tap(const char* keysym) {
  press(keysym);
  release(keysym);
}

}  // namespace kivo::test
