// Text of an exception for the event log: its type, its message and the exceptions
// nested in it, one per line, then the call stack where each of them was thrown.
//
// The stack is recorded at the throw itself (this library stands in front of the C++
// runtime's __cxa_throw), so it shows where the error arose, not where it was caught.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kivo {

std::string describe_exception(std::exception_ptr err);

// The exception type named by the first line of a describe_exception() text, such as
// "std::runtime_error"; empty for an empty text.
std::string trace_type_name(std::string_view trace);

}  // namespace kivo
