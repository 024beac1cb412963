// The programs the X11 tests start in their private desktop (tests/support/x_session):
// the Tk text field, the clipboard owner helper, and the keys of "the user".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/x_session.hpp"

namespace kivo::test {

// The Tk window with its text field (text_field.tcl), focused once it shows.
class TextField {
 public:
  TextField();
  std::string text();
  // Waits until the text is `expected` (at most `wait`); the text it last saw.
  std::string wait_for(const std::string& expected,
                       std::chrono::milliseconds wait = std::chrono::seconds(15));
  void set_text(const std::string& text);
  void select_all();
  void select_none();
  void focus();
  // The caret's place ("line.column") and " focus" or " -": whether the field has the
  // keyboard focus as its toolkit sees it.
  std::string caret();
  pid_t pid() const { return wish_.pid(); }
  static constexpr const char* kTitle = "KiVo test field";

 private:
  void command(const std::string& line);
  Process wish_;
};

// The clipboard owner helper (x_clip_owner.cpp), started and ready.
Process start_clip_owner(const std::vector<std::string>& args);

// Keys of "the user", which the program did not send, so they count as the user's: from
// the server's own keyboard device, as a physical keyboard's keys arrive, or through
// XTest from a connection of the test's own, as a remote-desktop tool delivers them.
class UserKeys {
 public:
  enum class Source { keyboard, xtest };
  explicit UserKeys(Source source = Source::xtest);
  ~UserKeys();
  void press(const char* keysym);
  void release(const char* keysym);
  void tap(const char* keysym);

 private:
  void key(const char* keysym, bool down);
  void* display_;
  void* device_ = nullptr;  // the keyboard device, for Source::keyboard
};

}  // namespace kivo::test
