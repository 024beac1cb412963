// The Windows side of the error traces: the stack is taken with RtlCaptureStackBackTrace
// and each frame named by its module and offset (MinGW's debug information is DWARF,
// which the system's symbol reader cannot read: addr2line on the module gives the line).
// The runtime's throw is reached through the linker's --wrap, a static program having no
// second copy of it to find.
#include <windows.h>

#include <string>

#include "common/error_trace_note.hpp"

namespace kivo::error_trace_detail {

// "  at KiVo.exe+0x2f4c": the module offset is what addr2line wants.
std::string frame_text(void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return "  at ?? (" + hex(reinterpret_cast<std::uintptr_t>(address)) + ")";
  wchar_t name[MAX_PATH] = L"?";
  const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
  std::wstring file(name, n ? n : 1);
  if (const auto slash = file.find_last_of(L"\\/"); slash != std::wstring::npos) file = file.substr(slash + 1);
  std::string shown;
  for (const wchar_t c : file) shown += c < 0x80 ? char(c) : '?';
  return "  at " + shown + "+" + hex(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module));
}

// The stack is taken inside the throw hook, whose own frame is skipped when taken.
std::size_t first_own_frame(const std::vector<void*>&) { return 0; }

}  // namespace kivo::error_trace_detail

// Every throw passes through here first: the stack is noted against the new exception
// object, whose destructor is wrapped so that the note goes with it.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*));

extern "C" void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using namespace kivo::error_trace_detail;
  Destroy destructor = destroy;
  if (!noting()) {
    noting() = true;
    void* frames[kMaxFrames];
    destructor = note_throw(object, destroy, frames, RtlCaptureStackBackTrace(1, kMaxFrames, frames, nullptr));
    noting() = false;
  }
  __real___cxa_throw(object, type, destructor);
}
