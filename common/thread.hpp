// Background threads of the program. An exception that escapes a thread started here
// ends that thread only: it is handed to the error hook (by default an ERROR record in
// the event log with the exception's trace) and the rest of the process goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace kivo::thread {

// Starts `body` on a new thread named `name` (the first 15 bytes show in ps and gdb).
std::thread start(std::string name, std::function<void()> body);
// The same, detached: for threads that live as long as the process or end by themselves.
void start_detached(std::string name, std::function<void()> body);

// What happens to an exception that escaped a thread's body. The error reporter installs
// its own; an empty hook brings the default back. A hook that throws is ignored.
using ErrorHook = std::function<void(const std::string& thread_name, std::exception_ptr error)>;
void set_error_hook(ErrorHook hook);

}  // namespace kivo::thread
