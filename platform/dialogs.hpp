// Message boxes: a text with a caption, answered by a button. (Not "MessageBox": the
// Windows headers define that name as a macro.)
#pragma once

#include <string_view>

namespace kivo::platform {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each waits for the answer on the calling thread, above every other window. Throws
  // PlatformUnavailable when no box can be shown.
  // A notice with an OK button.
  virtual void inform(std::string_view caption, std::string_view text) = 0;
  // A question with Yes and No; true for Yes.
  virtual bool ask_yes_no(std::string_view caption, std::string_view text) = 0;
  // A warning with OK and Cancel; true for OK.
  virtual bool warn_ok_cancel(std::string_view caption, std::string_view text) = 0;
};

}  // namespace kivo::platform
