// UTF-8 inside the program, UTF-16 at the Windows system calls: the conversions, which
// refuse bytes that are no UTF-8 and lone surrogates instead of guessing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::windows {

struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws EncodingError for text that is not valid UTF-8.
std::wstring to_wide(std::string_view utf8);
// Throws EncodingError for text that is not valid UTF-16 (a lone surrogate).
std::string to_utf8(std::wstring_view utf16);

// The message the system gives for an error code, in UTF-8, without the final line break.
std::string error_text(unsigned long code);
// Sets errno to the nearest POSIX meaning of a Windows error code (EIO for the rest).
void set_errno_from(unsigned long code);

}  // namespace kivo::windows
