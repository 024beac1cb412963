// The Windows side of the error traces: the stack is taken with RtlCaptureStackBackTrace
// and each frame named by its module and offset (MinGW's debug information is DWARF,
// which the system's symbol reader cannot read: addr2line on the module gives the line).
// The runtime's throw is reached through the linker's --wrap, a static program having no
// second copy of it to find.
#include "common/error_trace.hpp"

#include <windows.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kivo {

namespace {

constexpr int kMaxFrames = 48;

// The stack of every exception object alive, keyed by the object's address; an entry
// goes when its object is destroyed.
struct Thrown {
  void* frames[kMaxFrames];
  int count = 0;
  void (*destroy)(void*) = nullptr;  // the object's own destructor
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, Thrown> thrown;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: exceptions may fly during exit
  return *r;
}

thread_local bool recording = false;

void destroy_thrown(void* object) {
  void (*destroy)(void*) = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    const auto it = registry().thrown.find(object);
    if (it != registry().thrown.end()) {
      destroy = it->second.destroy;
      registry().thrown.erase(it);
    }
  }
  if (destroy) destroy(object);
}

std::vector<void*> stack_of(const void* object) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().thrown.find(object);
  if (it == registry().thrown.end()) return {};
  return std::vector<void*>(it->second.frames, it->second.frames + it->second.count);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(value));
  return text;
}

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

// std::throw_with_nested throws a library wrapper type; the reader wants the type that
// was named at the throw.
std::string shown_type(std::string type) {
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (type.starts_with(wrapper) && type.ends_with('>')) return type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
  return type;
}

// The stack is taken inside the throw hook, whose own frame is skipped when taken.
std::size_t first_own_frame(const std::vector<void*>&) { return 0; }

struct Level {
  std::string type;
  std::vector<void*> stack;
};

void describe(std::exception_ptr err, std::string& out, std::vector<Level>& levels, int depth) {
  if (!err || depth > 16) return;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (!out.empty()) out += "\nCaused by: ";
    const std::string type = shown_type(demangle(typeid(e).name()));
    out += type + ": " + e.what();
    // A handler's reference is the thrown object itself; its most derived address is
    // the one recorded at the throw.
    levels.push_back({type, stack_of(dynamic_cast<const void*>(&e))});
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe(std::current_exception(), out, levels, depth + 1);
    }
  } catch (...) {
    if (!out.empty()) out += "\nCaused by: ";
    const std::type_info* t = abi::__cxa_current_exception_type();
    out += t ? demangle(t->name()) : std::string("unknown exception");
  }
}

}  // namespace

std::string describe_exception(std::exception_ptr err) {
  std::string out;
  std::vector<Level> levels;
  describe(err, out, levels, 0);
  for (const Level& level : levels) {
    if (level.stack.empty()) continue;
    out += "\nStack where " + level.type + " was thrown:";
    for (std::size_t i = first_own_frame(level.stack); i < level.stack.size(); ++i)
      out += "\n" + frame_text(level.stack[i]);
  }
  return out;
}

std::string trace_type_name(std::string_view trace) {
  const std::string_view first = trace.substr(0, trace.find_first_of("\r\n"));
  return std::string(first.substr(0, first.find(": ")));
}

}  // namespace kivo

// Every throw passes through here first: the stack is noted against the new exception
// object, whose destructor is wrapped so that the note goes with it.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*));

extern "C" void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using namespace kivo;
  void (*destructor)(void*) = destroy;
  if (!recording) {
    recording = true;  // an exception thrown while noting (bad_alloc) is not noted
    try {
      Thrown note;
      note.count = RtlCaptureStackBackTrace(1, kMaxFrames, note.frames, nullptr);
      note.destroy = destroy;
      std::lock_guard lock(registry().mutex);
      registry().thrown[object] = note;
      destructor = destroy_thrown;
    } catch (...) {
    }
    recording = false;
  }
  __real___cxa_throw(object, type, destructor);
}
