#include "tests/learning/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kivo::test {
namespace {

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(null_in);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Every process whose chain of parents leads to `root`, deepest last.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

void Child::start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, fds[1]);
  close(fds[1]);
  out_ = fds[0];
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::stop() {
  if (pid_ > 0) {
    std::vector<pid_t> all = descendants(pid_);
    all.insert(all.begin(), pid_);
    for (pid_t p : all) kill(p, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      waitpid(pid_, nullptr, WNOHANG);
      bool any = false;
      for (pid_t p : all) any = any || alive(p);
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t p : all)
      if (alive(p)) kill(p, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

int Child::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  Child child;
  child.start(argv);
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(20))) out += *line + "\n";
  return {child.wait(), out};
}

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

  xvfb_.start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  auto number = xvfb_.read_line(std::chrono::seconds(20));
  if (!number) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);

  dbus_.start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  auto address = dbus_.read_line(std::chrono::seconds(20));
  if (!address) throw std::runtime_error("dbus-daemon did not start");
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

DesktopSession::~DesktopSession() {
  dbus_.stop();
  xvfb_.stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kivo::test
