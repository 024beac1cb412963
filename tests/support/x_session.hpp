// A private X desktop for integration tests and benchmarks: Xvfb on a display number it
// picks itself, jwm as window manager (it keeps _NET_ACTIVE_WINDOW) when asked for, a
// D-Bus session (whose accessibility bus starts on first use) when asked for, and the
// programs a test starts in it. Every process is started here and stopped by its process
// id, the ones it started in turn included, also when a test fails; the children also get
// SIGTERM should the test process die.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

// Bytes as hex digits and back: how test clients pass texts on a line.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

class Process {
 public:
  Process() = default;
  // Starts `argv` (argv[0] looked up on PATH) with standard input and output on pipes.
  // A write to one that is gone fails (write_line throws) rather than killing the test
  // process: SIGPIPE is ignored from then on.
  explicit Process(const std::vector<std::string>& argv);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }

  void write_line(const std::string& line);
  // The next line of output, or absent when none came within `wait` (or it ended).
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Everything it writes until it closes its output (at most `wait`).
  std::string read_rest(std::chrono::milliseconds wait);
  // Ends it and the processes it started (a bus daemon's services, say): SIGTERM, a
  // bounded wait, then SIGKILL; always reaps it.
  void stop();
  // Waits for it to end by itself (at most `wait`); its exit status, or -1.
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // How it ended ("exit code 1", "killed by signal 6 (Aborted)"), absent while it runs.
  std::optional<std::string> ended();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<std::string> ended_;
};

// Runs a program to its end (at most `wait`): its exit status (-1 when it did not end or
// was killed) and its standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds wait = std::chrono::seconds(20));

class XSession {
 public:
  struct Options {
    bool window_manager = true;
    // A D-Bus session bus, with a private HOME and runtime folder, settings kept in memory
    // and accessibility left on: what toolkits need to show themselves on the bus.
    bool session_bus = false;
    // The window manager's system tray (an XEmbed dock) at the bottom right of the screen.
    bool tray_dock = false;
  };
  // Starts the services and points this process at them (DISPLAY, and with a bus
  // DBUS_SESSION_BUS_ADDRESS, HOME, XDG_RUNTIME_DIR). Throws on failure.
  XSession() : XSession(Options{}) {}
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& dir() const { return dir_; }

  // CLIPBOARD's target as another program reads it (xclip), absent when it fails.
  std::optional<std::string> read_clipboard(const std::string& target);
  // A target of CLIPBOARD as another client gets it: the property's type name, format
  // and bytes (format-32 items as 32-bit values); absent when the owner refuses or does
  // not answer within `wait`.
  struct Converted {
    std::string type;
    int format = 0;
    std::string bytes;
  };
  std::optional<Converted> convert(const std::string& target,
                                   std::chrono::milliseconds wait = std::chrono::seconds(5));
  std::uint32_t atom(const std::string& name);
  // The keysyms of every keycode, as the core keyboard map lists them.
  std::vector<unsigned long> keyboard_map();
  // The owner of CLIPBOARD now (0: none), and making it have none.
  unsigned long clipboard_owner();
  void clear_clipboard();

 private:
  std::filesystem::path dir_;
  std::string display_;
  Process xvfb_;
  Process wm_;
  Process bus_;
};

}  // namespace kivo::test
