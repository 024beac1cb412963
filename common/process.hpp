// Child processes: started from an argument vector (never through a shell), waited for
// with captured output and an optional time-out, or started detached in a session of
// their own. A child killed by a signal reports 128 + the signal number, so it never reads
// as a clean exit (code 0 means "ended on purpose" to the supervisor).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::process {

// The child could not be started (program not found, not executable, no resources).
struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A process's number as the system gives it (a pid here, a process id on Windows).
using ProcessId = std::int64_t;

// This process.
ProcessId own_id();

struct Options {
  std::optional<std::string> input;  // standard input; absent: /dev/null
  std::chrono::milliseconds timeout{0};  // zero: wait as long as it takes
  std::filesystem::path cwd;             // empty: this process's folder
  // Variables set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Result {
  int exit_code = 0;  // 0..255, or 128 + signal; after a time-out, 128 + SIGKILL
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] looked up on PATH unless it holds a "/") and waits for it.
// On time-out the child and every process of its process group are killed (SIGKILL).
// Output that descendants keep open after the child ended is read for at most one more
// second.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// A child that is not waited for: its own session (setsid), standard streams on
// /dev/null. Reap it with wait(), or let the handle go: a detached waiter then collects
// the exit status so no zombie is left.
class Child {
 public:
  Child() = default;
  explicit Child(ProcessId pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      forget();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Child() { forget(); }

  ProcessId pid() const { return pid_; }
  // Blocks until the child ends; its exit code as in Result.
  int wait();
  // The exit code when the child has ended, else nothing.
  std::optional<int> try_wait();

 private:
  void forget();
  ProcessId pid_ = -1;
};

Child start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The executable a bare name resolves to on PATH (a name with a "/" is taken as a path).
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Exit code from a waitpid status: the exit status, or 128 + the signal number.
int exit_code(int wait_status);

}  // namespace kivo::process
