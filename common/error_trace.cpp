// The error traces: each throw's stack is noted against its exception object (by the
// throw hook of the system's side, posix/ or windows/error_trace.cpp), and a caught
// exception is described with its causes and the stacks they were thrown from.
#include "common/error_trace.hpp"
#include "common/error_trace_note.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kivo {

namespace error_trace_detail {
namespace {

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

}  // namespace

bool& noting() {
  thread_local bool on = false;
  return on;
}

Destroy note_throw(void* object, Destroy destroy, void* const* frames, int count) {
  try {
    Thrown note;
    note.count = count < 0 ? 0 : (count > kMaxFrames ? kMaxFrames : count);
    for (int i = 0; i < note.count; ++i) note.frames[i] = frames[i];
    note.destroy = destroy;
    std::lock_guard lock(registry().mutex);
    registry().thrown[object] = note;
    return destroy_thrown;
  } catch (...) {
    return destroy;
  }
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

}  // namespace error_trace_detail

namespace {

using namespace error_trace_detail;

// std::throw_with_nested throws a library wrapper type; the reader wants the type that
// was named at the throw.
std::string shown_type(std::string type) {
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (type.starts_with(wrapper) && type.ends_with('>')) return type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
  return type;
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
