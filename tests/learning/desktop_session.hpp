// A private desktop for integration tests: an X server, a D-Bus session (whose
// accessibility bus starts on first use) and programs started in it. Everything is
// started by the test and stopped by process id, children of the services included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` (looked up on PATH) with its standard output on a pipe.
  void start(const std::vector<std::string>& argv);
  // The next line of its output, or absent when none came within `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  // Ends the process and every process below it, by pid: SIGTERM, then SIGKILL.
  void stop();
  // Waits for its end; its exit status (-1 when killed).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Runs a command to its end; returns its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv);

class DesktopSession {
 public:
  // Starts Xvfb and a D-Bus session, and points this process at them (DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, a private HOME and runtime folder). Throws on failure.
  DesktopSession();
  ~DesktopSession();
  const std::string& display() const { return display_; }

 private:
  std::filesystem::path root_;
  std::string display_;
  Child xvfb_;
  Child dbus_;
};

}  // namespace kivo::test
