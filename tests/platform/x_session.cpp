#include "tests/platform/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Process::Process(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Should the test process die without stopping us, we go too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void Process::write_line(const std::string& line) {
  std::string data = line + "\n";
  if (in_ < 0 || ::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("cannot write to the test program");
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Process::read_rest(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (out_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(std::exchange(out_, -1));
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::exchange(buffer_, {});
}

int Process::wait(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (pid_ > 0 && Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void Process::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (wait(3s) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (in_ >= 0) close(std::exchange(in_, -1));
  if (out_ >= 0) close(std::exchange(out_, -1));
}

Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  Process p(argv);
  std::string out = p.read_rest(wait);
  return {p.wait(1s), out};
}

XSession::XSession() {
  char pattern[] = "/tmp/kivo-x11-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  // -displayfd: the server picks a free display number itself and tells it once it
  // listens, so parallel test runs never meet.
  xvfb_ = Process({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1280x800x24"});
  auto number = xvfb_.read_line(20s);
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);
  for (auto until = Clock::now() + 10s;;) {
    if (run({"xdpyinfo"}, 5s).status == 0) break;
    if (Clock::now() > until) throw std::runtime_error("Xvfb does not answer");
    std::this_thread::sleep_for(20ms);
  }
  // A configuration of our own: the system's starts programs and shows menus.
  const auto rc = dir_ / "jwmrc";
  FILE* f = fopen(rc.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + rc.string());
  fputs("<?xml version=\"1.0\"?>\n<JWM><FocusModel>click</FocusModel></JWM>\n", f);
  fclose(f);
  wm_ = Process({"jwm", "-f", rc.string()});
  // jwm is up once it names itself on the root window.
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) throw std::runtime_error("cannot open " + display_);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool up = false;
  for (auto until = Clock::now() + 10s; !up && Clock::now() < until;) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    up = type != None;
    if (data) XFree(data);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
  if (!up) throw std::runtime_error("jwm did not start");
}

XSession::~XSession() {
  wm_.stop();
  xvfb_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> XSession::read_clipboard(const std::string& target) {
  Ran ran = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (ran.status != 0) return std::nullopt;
  return ran.out;
}

std::optional<XSession::Converted> XSession::convert(const std::string& target) {
  Display* d = XOpenDisplay(display_.c_str());
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = XInternAtom(d, "TEST_PROP", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False),
                    prop, w, CurrentTime);
  XEvent e;
  do XNextEvent(d, &e);
  while (e.type != SelectionNotify);
  std::optional<Converted> out;
  if (e.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    char* name = XGetAtomName(d, type);
    out = Converted{name ? name : "", format, {}};
    if (name) XFree(name);
    for (unsigned long i = 0; i < n; ++i) {
      if (format == 32) {
        auto v = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
        out->bytes.append(reinterpret_cast<char*>(&v), 4);
      } else {
        out->bytes.push_back(static_cast<char>(data[i]));
      }
    }
    if (data) XFree(data);
  }
  XCloseDisplay(d);
  return out;
}

std::uint32_t XSession::atom(const std::string& name) {
  Display* d = XOpenDisplay(display_.c_str());
  const auto a = static_cast<std::uint32_t>(XInternAtom(d, name.c_str(), False));
  XCloseDisplay(d);
  return a;
}

unsigned long XSession::clipboard_owner() {
  Display* d = XOpenDisplay(display_.c_str());
  const Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  XCloseDisplay(d);
  return owner;
}

void XSession::clear_clipboard() {
  Display* d = XOpenDisplay(display_.c_str());
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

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
