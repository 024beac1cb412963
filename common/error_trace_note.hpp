// Between the error traces' shared part (common/error_trace.cpp) and its system side
// (posix/ and windows/error_trace.cpp, which hold the throw hook and read stacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::error_trace_detail {

inline constexpr int kMaxFrames = 48;
using Destroy = void (*)(void*);

// True while this thread notes a throw: a throw then (bad_alloc) is not noted.
bool& noting();
// Notes the stack of a new exception object, and gives the destructor the runtime must be
// handed for it (one that also drops the note; the object's own when nothing was noted).
Destroy note_throw(void* object, Destroy destroy, void* const* frames, int count);

std::string demangle(const char* name);
std::string hex(std::uintptr_t value);

// The system's side: one frame as "  at …", and where in a noted stack the thrower's
// frames begin (past the hook's own).
std::string frame_text(void* address);
std::size_t first_own_frame(const std::vector<void*>& stack);

}  // namespace kivo::error_trace_detail
