#include "common/error_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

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

using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction runtime_throw() {
  static const auto real = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) {
    std::fputs("KiVo: the C++ runtime's __cxa_throw was not found\n", stderr);
    std::abort();
  }
  return real;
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

// std::throw_with_nested throws a library wrapper type; the reader wants the type that
// was named at the throw.
std::string shown_type(std::string type) {
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (type.starts_with(wrapper) && type.ends_with('>')) return type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
  return type;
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
// The runtime's throw, replaced under its own symbol name. The function has a name of its
// own in C++: the compilers disagree on how __cxa_throw is declared (GCC knows it as a
// built-in taking void*, clang holds to cxxabi.h's std::type_info*), and a definition
// under that name compiles with one of them only.
extern "C" [[noreturn]] void kivo_throw_hook(void* object, void* type, void (*destroy)(void*)) __asm__("__cxa_throw");

extern "C" void kivo_throw_hook(void* object, void* type, void (*destroy)(void*)) {
  using namespace kivo;
  void (*destructor)(void*) = destroy;
  if (!recording) {
    recording = true;  // an exception thrown while noting (bad_alloc) is not noted
    try {
      Thrown note;
      note.count = backtrace(note.frames, kMaxFrames);
      note.destroy = destroy;
      std::lock_guard lock(registry().mutex);
      registry().thrown[object] = note;
      destructor = destroy_thrown;
    } catch (...) {
    }
    recording = false;
  }
  runtime_throw()(object, type, destructor);
  __builtin_unreachable();
}
