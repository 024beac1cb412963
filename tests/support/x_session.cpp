/*
 * Runs helper programs over pipes and builds a throwaway X desktop out of them. Process forks a
 * program, buffers its output and ends it together with its descendants; XSession starts Xvfb,
 * then the window manager, then the bus, each only once the one before has answered. Children
 * inherit this process's environment, so the variables must be set before the programs that need
 * them start. The clipboard, atom and keyboard helpers each work over a short connection of their
 * own or through a run of xclip.
 */
#include "tests/support/x_session.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every process whose chain of parents leads to `root`.
// A process as it was seen: its id and its start time (in clock ticks since boot), so
// that an id the system has since given to another process is told apart from it.
struct Seen {
  pid_t pid;
  // 0 when the process had already gone by the time it was looked up.
  unsigned long long start;
};

// The start time of `pid` from /proc, or 0 when there is no such process.
unsigned long long start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The program name may hold spaces and parentheses itself, so fields are counted from the last
  // ')'. In "42 (a) b) S 1" the text after it begins at "S", which is field 3.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(line.substr(close_paren + 2));
  std::string field;
  // After the name: state is field 3 and starttime field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::stoull(field);
  return 0;
}

// A recorded start of 0 must be ruled out first: start_time also gives 0 for a missing process,
// and the two would compare equal.
bool still_there(const Seen& s) { return s.start != 0 && start_time(s.pid) == s.start; }

// Every process below `root`, as it is now.
std::vector<Seen> descendants(pid_t root) {
  // Parent id to child ids. A stat line names only the parent, so all of /proc is read once and
  // turned round.
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<Seen> found;
  std::vector<pid_t> todo{root};
  // Parents are found before their children, and `root` itself is not included. With 11 and 12
  // below root and 13 below 11, the result is 11, 12, 13.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      found.push_back({it->second, start_time(it->second)});
      todo.push_back(it->second);
    }
  }
  return found;
}

}  // namespace

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would index before the digits. Byte 0xC3 gives 12 and 3, so
  // "c3".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped, and a pair such as "zz" makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

namespace {
std::string how(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}
}  // namespace

Process::Process(const std::vector<std::string>& argv) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started later. One holding a copy of a write
  // end would keep the reader from ever seeing end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which stay alive in the child's copy of memory
  // until exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Should the test process die without stopping us, we go too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect sends no signal any more; a changed parent id
    // shows that case.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not carry the close-on-exec flag, so 0 and 1 survive exec while
    // the original ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process; the parent sees exit code 127.
    _exit(127);
  }
  // The child's ends are closed here; while this process held out[1], reading would never reach
  // end of file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // What this object ran before is ended first. The source is then left with -1 everywhere, so
    // its own stop() does nothing.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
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
    // The buffer is looked at before the pipe: one read can bring several lines, and the later
    // ones are handed out by the next calls without waiting.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An unfinished line stays in the buffer, where a later read_line can complete it or read_rest
    // return it.
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check decides.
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
  // Includes what earlier read_line calls left over, and leaves the buffer empty.
  return std::exchange(buffer_, {});
}

int Process::wait(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (pid_ > 0 && Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its id may be reused and must not be signalled again. The exit
      // status is given out this once: a later wait() returns -1, while ended() still tells how it
      // went.
      pid_ = -1;
      ended_ = how(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

std::optional<std::string> Process::ended() {
  int status = 0;
  // WNOHANG makes this a mere look: waitpid returns 0 while the child runs, and ended_ stays
  // absent.
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    ended_ = how(status);
  }
  return ended_;
}

void Process::stop() {
  if (pid_ > 0) {
    // Its own children first noted, as they become init's once it is gone.
    const std::vector<Seen> below = descendants(pid_);
    kill(pid_, SIGTERM);
    for (const Seen& p : below)
      if (still_there(p)) kill(p.pid, SIGTERM);
    // wait() gives -1 both for a timeout and for death by a signal, which is the usual outcome of
    // SIGTERM. Only after a timeout is pid_ still set, and only then is SIGKILL needed.
    if (wait(3s) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // They are not our children: init reaps them once they are gone, and on a busy
    // machine their ids soon go to other processes, which must be left alone.
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
      if (std::none_of(below.begin(), below.end(), still_there)) break;
      std::this_thread::sleep_for(20ms);
    }
    for (const Seen& p : below)
      if (still_there(p)) kill(p.pid, SIGKILL);
  }
  if (in_ >= 0) close(std::exchange(in_, -1));
  if (out_ >= 0) close(std::exchange(out_, -1));
}

std::pair<int, std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  Process p(argv);
  // Output is drained before waiting for the exit, since a program that fills the pipe would block
  // and never end. One still running after the last second is stopped by p's destructor, and the
  // status is -1.
  std::string out = p.read_rest(wait);
  return {p.wait(1s), out};
}

XSession::XSession(Options options) {
  // A writable array, as mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/kivo-x11-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  if (options.session_bus) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "xdg");
    // Runtime folders are expected to be open to their owner alone; this replaces the mode with
    // 0700.
    std::filesystem::permissions(dir_ / "xdg", std::filesystem::perms::owner_all);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "xdg").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Values from the surrounding session would lead toolkits to its accessibility bus or turn
    // their bridge off.
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
  }
  // -displayfd: the server picks a free display number itself and tells it once it
  // listens, so parallel test runs never meet. -noreset: the server keeps its state when
  // its last client goes (a test's short connections come and go).
  xvfb_ = Process({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1280x800x24"});
  // The line holds just the number: "7" becomes display ":7".
  auto number = xvfb_.read_line(30s);
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);
  Display* d = nullptr;
  for (auto until = Clock::now() + 30s; !(d = XOpenDisplay(display_.c_str()));) {
    if (Clock::now() > until) throw std::runtime_error("Xvfb does not answer");
    std::this_thread::sleep_for(20ms);
  }

  if (options.window_manager) {
    // A configuration of our own: the system's starts programs and shows menus.
    const auto rc = dir_ / "jwmrc";
    FILE* f = fopen(rc.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + rc.string());
    fputs("<?xml version=\"1.0\"?>\n<JWM><FocusModel>click</FocusModel>", f);
    if (options.tray_dock) fputs("<Tray x=\"-1\" y=\"-1\" height=\"32\"><Dock/></Tray>", f);
    fputs("</JWM>\n", f);
    fclose(f);
    wm_ = Process({"jwm", "-f", rc.string()});
    // jwm is up once it names itself on the root window.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    for (auto until = Clock::now() + 30s; !up && Clock::now() < until;) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                         &format, &count, &after, &data);
      // The type stays None as long as the property does not exist; its value does not matter
      // here.
      up = type != None;
      if (data) XFree(data);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    if (!up) {
      XCloseDisplay(d);
      throw std::runtime_error("jwm did not start");
    }
  }
  XCloseDisplay(d);

  if (options.session_bus) {
    // The address goes to descriptor 1, the pipe that read_line reads; --nofork keeps the daemon
    // the very process that stop() signals.
    bus_ = Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    auto address = bus_.read_line(30s);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
}

XSession::~XSession() {
  // Clients of the X server end before the server does, and the folder goes last, when nothing
  // started here uses it any more.
  bus_.stop();
  wm_.stop();
  xvfb_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> XSession::read_clipboard(const std::string& target) {
  auto [status, out] = run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<XSession::Converted> XSession::convert(const std::string& target,
                                                    std::chrono::milliseconds wait) {
  Display* d = XOpenDisplay(display_.c_str());
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = XInternAtom(d, "TEST_PROP", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False),
                    prop, w, CurrentTime);
  XFlush(d);
  XEvent e{};
  bool answered = false;
  for (const auto until = Clock::now() + wait; !answered;) {
    // Xlib's own queue is emptied before poll: events it has already read no longer make the
    // socket readable, and poll would sleep past them.
    while (!answered && XPending(d)) {
      XNextEvent(d, &e);
      answered = e.type == SelectionNotify;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (answered || left.count() <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Whole milliseconds were cut off, so one is added: 3.7 ms left waits 4 instead of waking
    // early.
    poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  std::optional<Converted> out;
  // An owner that refuses still sends the event, with the property set to None.
  if (answered && e.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4 MiB are read.
    XGetWindowProperty(d, w, prop, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    char* name = XGetAtomName(d, type);
    out = Converted{name ? name : "", format, {}};
    if (name) XFree(name);
    for (unsigned long i = 0; i < n; ++i) {
      if (format == 32) {
        // Xlib hands out format-32 items as an array of long, 8 bytes each on 64-bit Linux; the
        // low 32 bits are the value. Two items give 8 bytes.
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
  // Atoms belong to the server, not the connection, so the number holds for other clients too.
  // False creates a name not yet known.
  const auto a = static_cast<std::uint32_t>(XInternAtom(d, name.c_str(), False));
  XCloseDisplay(d);
  return a;
}

std::vector<unsigned long> XSession::keyboard_map() {
  Display* d = XOpenDisplay(display_.c_str());
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  // Each keycode has `per` entries: codes 8 to 255 with 7 each make 248 * 7 = 1736. Copied before
  // Xlib's array is freed.
  std::vector<unsigned long> map(syms, syms + (high - low + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return map;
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
  // Returns once the server has handled the request, so a clipboard_owner() call right after sees
  // the change.
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace kivo::test
