// The text field that has the keyboard focus, read through the desktop's accessibility
// service, so that learning can see what the user made of a delivered text.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kivo::platform {

// One reading of the focused element. `key` identifies the element: two readings with
// equal keys saw the same field. No key: nothing has the focus. A key without text: the
// element's text cannot be read.
struct FocusedField {
  std::optional<std::string> key;
  std::optional<std::string> text;
  bool operator==(const FocusedField&) const = default;
};

// The accessibility service cannot be reached (no bus, service not running).
struct AccessibilityUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FocusedFieldReader {
 public:
  virtual ~FocusedFieldReader() = default;
  // Never throws: a failed reading is (absent, absent).
  virtual FocusedField doc_o_dang_go() = 0;
};

// The reader of this machine's back end. Throws AccessibilityUnavailable when the
// accessibility service cannot be reached. Readers may be used from any thread.
std::unique_ptr<FocusedFieldReader> open_focused_field_reader();

}  // namespace kivo::platform
