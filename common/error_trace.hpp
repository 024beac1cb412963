// Text of an exception for the event log: its type, its message and the exceptions
// nested in it, one per line.
#pragma once

#include <exception>
#include <string>

namespace kivo {

std::string describe_exception(std::exception_ptr err);

}  // namespace kivo
