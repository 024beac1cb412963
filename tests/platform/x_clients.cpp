#include "tests/platform/x_clients.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

Process start_clip_owner(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(KIVO_BINARY_DIR) + "/tests/platform/x_clip_owner"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  auto line = p.read_line(10s);
  if (!line || *line != "ready") throw std::runtime_error("x_clip_owner did not start");
  return p;
}

UserKeys::UserKeys() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the display");
}

UserKeys::~UserKeys() { XCloseDisplay(static_cast<Display*>(display_)); }

void UserKeys::press(const char* keysym) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), True, CurrentTime);
  XSync(d, False);
}

void UserKeys::release(const char* keysym) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), False, CurrentTime);
  XSync(d, False);
}

void UserKeys::tap(const char* keysym) {
  press(keysym);
  release(keysym);
}

}  // namespace kivo::test
