/*
 * Starts programs with posix_spawn and collects their output and exit status. Both ways of
 * starting resolve the program first, gather attributes and file actions in a Spawn, and hand them
 * to spawn(); the child performs the actions in the order they were added. run() then feeds and
 * drains the pipes in one poll loop that also watches for the exit and the deadline.
 * start_detached() returns a Child instead, which gives up its pid once the child is reaped or
 * left to a waiter thread, since the system may reuse the number.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"

extern char** environ;

namespace kivo::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a program started by another thread at that
  // moment does not inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// posix_spawn's attribute and file-action objects, cleaned up whatever happens.
struct Spawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Spawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Spawn() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // The child starts with every signal at its default and none blocked, whatever this
  // thread had set, and with no descriptor of ours beyond its standard three.
  void common_setup(short extra_flags, const std::filesystem::path& cwd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // posix_spawn heeds the mask and the default set only when their flags are given. One call
    // must name all the flags, as each call replaces the earlier value.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // Last of the file actions, after the standard three were set up from our pipes.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

std::filesystem::path resolve(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("no program to run");
  const auto path = find_executable(argv[0]);
  if (!path) throw ProcessError("program not found: " + argv[0]);
  return *path;
}

// Entries that `changes` names are left out of the copy and added anew at the end: A=1 and B=2
// with the change A=3 give B=2, A=3.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || change.first == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged while the
// result is used. The null at the end is what exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::filesystem::path& program, std::vector<std::string> argv, Spawn& s,
            std::vector<std::string> env) {
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, args.data(), envp.data());
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) throw ProcessError("cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

// Writing to a child that closed its standard input must give EPIPE, not kill us: the
// signal is blocked on this thread while we write and a pending one is swallowed after.
struct QuietPipes {
  sigset_t old{};
  QuietPipes() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  }
  ~QuietPipes() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec zero{0, 0};
    // Takes pending SIGPIPEs until none is left. This has to come before the old mask returns, or
    // a pending one would be delivered at that moment.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

}  // namespace

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by SIGKILL (9) gives 137, while one that exits with 3 gives 3.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 128;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    // The regular file test matters because folders usually carry execute permission too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last entry has no colon after it, so its end is the size of `path`. For "/a:/b" the
    // starts are 0 and 3, and then 6, past the size of 5, ends the loop.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    // An empty entry would mean the current folder: never look for programs there.
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  const std::filesystem::path program = resolve(argv);
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.input) make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  Spawn s;
  // A group of its own, so that a time-out also ends whatever the child started.
  posix_spawnattr_setpgroup(&s.attr, 0);
  // Group 0 means a new group numbered like the child's pid, which is why the time-out can signal
  // -pid.
  s.common_setup(POSIX_SPAWN_SETPGROUP, options.cwd);
  if (options.input)
    posix_spawn_file_actions_adddup2(&s.actions, in_read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err_write.get(), 2);
  s.close_the_rest();

  QuietPipes quiet;
  const pid_t pid = spawn(program, argv, s, child_environment(options.env));
  // Our copies of the child's ends must go: an open write end here would keep the output pipes
  // from ever reporting their end.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  // A blocking write of a large input could stall us while the child is itself stuck writing
  // output that we are not reading.
  if (in_write.get() >= 0) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

  Result result;
  std::string_view to_send = options.input ? std::string_view(*options.input) : std::string_view();
  // Empty input is still input: the child finds its standard input at the end straight away.
  if (in_write.get() >= 0 && to_send.empty()) in_write.reset();
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> ended;
  int status = 0;
  char buffer[65536];

  for (;;) {
    if (!ended) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) ended = SteadyClock::now();
    }
    const bool pipes_open = out_read.get() >= 0 || err_read.get() >= 0;
    // Normally the loop ends once the child is reaped and both output pipes are closed. The one
    // second limit covers descendants that still hold a pipe open.
    if (ended && (!pipes_open || SteadyClock::now() - *ended > std::chrono::seconds(1))) break;
    // While `ended` is unset the child has not been reaped, so its pid cannot yet belong to
    // another process.
    if (!ended && options.timeout.count() > 0 && !result.timed_out &&
        SteadyClock::now() - started >= options.timeout) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // The loop goes on after the kill, so that the child is reaped and output already in the
      // pipes is kept. The flag keeps the kill from being repeated.
      result.timed_out = true;
      in_write.reset();
    }

    enum Stream { to_child, from_out, from_err };
    pollfd fds[3];
    Stream which[3];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& f, short events, Stream stream) {
      if (f.get() < 0) return;
      fds[count] = {f.get(), events, 0};
      which[count++] = stream;
    };
    watch(out_read, POLLIN, from_out);
    watch(err_read, POLLIN, from_err);
    watch(in_write, POLLOUT, to_child);
    if (count == 0) {
      // Every pipe is closed: only the exit is left to wait for.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The child's exit does not wake poll, so the wait is kept short: the exit and the deadline
    // are noticed within about 50 ms when the pipes are quiet.
    if (::poll(fds, count, ended ? 5 : 50) < 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors show up here without being asked for; the read or write below then
      // finds out which it is.
      if (!fds[i].revents) continue;
      if (which[i] == to_child) {
        const ssize_t n = ::write(in_write.get(), to_send.data(), to_send.size());
        if (n > 0) to_send.remove_prefix(static_cast<std::size_t>(n));
        // Closing the pipe after the last byte is how the child learns that its input has ended. A
        // failure such as EPIPE closes it too and drops what was not sent.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_send.empty()) in_write.reset();
        continue;
      }
      UniqueFd& from = which[i] == from_out ? out_read : err_read;
      // One read for each report from poll, as this descriptor is in blocking mode and a second
      // read could wait.
      const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
      if (n > 0)
        (which[i] == from_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        from.reset();
    }
  }
  result.exit_code = exit_code(status);
  return result;
}

ProcessId own_id() { return ::getpid(); }

Child start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  const std::filesystem::path program = resolve(argv);
  Spawn s;
  // A new session has no controlling terminal, so closing our terminal does not send the child a
  // hang-up.
  s.common_setup(POSIX_SPAWN_SETSID, cwd);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  s.close_the_rest();
  return Child(spawn(program, argv, s, child_environment({})));
}

void Child::forget() {
  if (pid_ <= 0) return;
  // The handle is emptied first and the thread gets its own copy of the number, because the Child
  // may be gone before the thread runs.
  const auto pid = static_cast<pid_t>(std::exchange(pid_, -1));
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until we exit, which harms nobody.
  }
}

int Child::wait() {
  if (pid_ <= 0) throw ProcessError("no child to wait for");
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    // The pid is kept when this throws, so the handle still refers to the child.
    if (errno != EINTR) throw ProcessError(std::string("waiting for a child failed: ") + std::strerror(errno));
  }
  pid_ = -1;
  return exit_code(status);
}

std::optional<int> Child::try_wait() {
  if (pid_ <= 0) throw ProcessError("no child to wait for");
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  // waitpid gives 0 while the child runs. Its own number means that it was reaped and `status`
  // filled in, and only then is the pid dropped.
  if (r != pid_) return std::nullopt;
  pid_ = -1;
  return exit_code(status);
}

}  // namespace kivo::process
