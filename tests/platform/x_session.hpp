// A private X desktop for integration tests and benchmarks: Xvfb on a display number it
// finds free, jwm as window manager (it keeps _NET_ACTIVE_WINDOW), and programs started
// in it: the Tk text field, the clipboard owner helper, xclip. Every process is started
// here and stopped by its process id, also when a test fails; the children also get
// SIGTERM should the test process die.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// Bytes as hex digits and back: how test clients pass texts on a line.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

class Process {
 public:
  Process() = default;
  // Starts `argv` (argv[0] looked up on PATH) with standard input and output on pipes.
  explicit Process(const std::vector<std::string>& argv);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }

  void write_line(const std::string& line);
  // The next line of output, or absent when none came within `wait` (or it ended).
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Everything it writes until it closes its output (at most `wait`).
  std::string read_rest(std::chrono::milliseconds wait);
  // SIGTERM, a bounded wait, then SIGKILL; always reaps it.
  void stop();
  // Waits for it to end by itself (at most `wait`); its exit status, or -1.
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Runs a program to its end and returns its exit status and standard output.
struct Ran {
  int status;
  std::string out;
};
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds wait = std::chrono::seconds(20));

class XSession {
 public:
  // Starts Xvfb and jwm and points DISPLAY of this process at them. Throws on failure.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& dir() const { return dir_; }

  // CLIPBOARD's target as another program reads it (xclip), absent when it fails.
  std::optional<std::string> read_clipboard(const std::string& target);
  // A target of CLIPBOARD as another client gets it: the property's type name, format
  // and bytes (format-32 items as 32-bit values); absent when the owner refuses.
  struct Converted {
    std::string type;
    int format = 0;
    std::string bytes;
  };
  std::optional<Converted> convert(const std::string& target);
  std::uint32_t atom(const std::string& name);
  // The owner of CLIPBOARD now (0: none), and making it have none.
  unsigned long clipboard_owner();
  void clear_clipboard();

 private:
  std::filesystem::path dir_;
  std::string display_;
  Process xvfb_;
  Process wm_;
};

// The Tk window with its text field (text_field.tcl), focused once it shows.
class TextField {
 public:
  TextField();
  std::string text();
  // Waits until the text is `expected` (at most `wait`); the text it last saw.
  std::string wait_for(const std::string& expected,
                       std::chrono::milliseconds wait = std::chrono::seconds(5));
  void set_text(const std::string& text);
  void select_all();
  void select_none();
  void focus();
  pid_t pid() const { return wish_.pid(); }
  static constexpr const char* kTitle = "KiVo test field";

 private:
  void command(const std::string& line);
  Process wish_;
};

// The clipboard owner helper (x_clip_owner.cpp), started and ready.
Process start_clip_owner(const std::vector<std::string>& args);

// Keys of "the user": XTest from a connection of the test's own, which the program did not
// send, so they count as the user's.
class UserKeys {
 public:
  UserKeys();
  ~UserKeys();
  void press(const char* keysym);
  void release(const char* keysym);
  void tap(const char* keysym);

 private:
  void* display_;
};

}  // namespace kivo::test
