// An in-memory focused field for tests: the test sets what the next reading sees, and
// may change it reading by reading.
#pragma once

#include <functional>
#include <utility>

#include "platform/focused_field.hpp"

namespace kivo::platform {

class FakeFocusedField : public FocusedFieldReader {
 public:
  FakeFocusedField() = default;
  explicit FakeFocusedField(FocusedField field) : field(std::move(field)) {}

  FocusedField doc_o_dang_go() override {
    ++reads;
    if (before_read) before_read(reads, field);
    return field;
  }

  // What the next reading returns.
  FocusedField field;
  // Called before reading number `n` (from 1) is taken; may change the field.
  std::function<void(int n, FocusedField& field)> before_read;
  int reads = 0;
};

}  // namespace kivo::platform
