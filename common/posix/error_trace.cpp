// The POSIX side of the error traces: the stack is taken with backtrace() and each frame
// named through dladdr; the runtime's throw is replaced under its own symbol name and
// found again with dlsym.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/error_trace_note.hpp"

namespace kivo::error_trace_detail {

// "  at kivo::f(int)+0x1c (libfoo.so+0x2f4c)": the module offset is what addr2line wants.
std::string frame_text(void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return "  at ?? (" + hex(reinterpret_cast<std::uintptr_t>(address)) + ")";
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string out = "  at ";
  if (info.dli_sname)
    out += demangle(info.dli_sname) + "+" + hex(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  else
    out += "??";
  std::string module = info.dli_fname ? info.dli_fname : "?";
  if (const auto slash = module.rfind('/'); slash != std::string::npos) module = module.substr(slash + 1);
  return out + " (" + module + "+" + hex(at - reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + ")";
}

// The stack begins inside the throw hook (and, with sanitizers, inside their wrapper of
// backtrace()); the reader wants it to begin at the thrower.
std::size_t first_own_frame(const std::vector<void*>& stack) {
  for (std::size_t i = 0; i < stack.size() && i < 4; ++i) {
    Dl_info info{};
    if (dladdr(stack[i], &info) && info.dli_sname && std::string_view(info.dli_sname) == "__cxa_throw") return i + 1;
  }
  return 0;
}

namespace {

using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction runtime_throw() {
  static const auto real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) {
    std::fputs("KiVo: the C++ runtime's __cxa_throw was not found\n", stderr);
    std::abort();
  }
  return real;
}

}  // namespace

}  // namespace kivo::error_trace_detail

// Every throw passes through here first: the stack is noted against the new exception
// object, whose destructor is wrapped so that the note goes with it.
// The runtime's throw, replaced under its own symbol name. The function has a name of its
// own in C++: the compilers disagree on how __cxa_throw is declared (GCC knows it as a
// built-in taking void*, clang holds to cxxabi.h's std::type_info*), and a definition
// under that name compiles with one of them only.
extern "C" [[noreturn]] void kivo_throw_hook(void* object, void* type, void (*destroy)(void*)) __asm__("__cxa_throw");

extern "C" void kivo_throw_hook(void* object, void* type, void (*destroy)(void*)) {
  using namespace kivo::error_trace_detail;
  Destroy destructor = destroy;
  if (!noting()) {
    noting() = true;
    void* frames[kMaxFrames];
    destructor = note_throw(object, destroy, frames, backtrace(frames, kMaxFrames));
    noting() = false;
  }
  runtime_throw()(object, type, destructor);
  __builtin_unreachable();
}
