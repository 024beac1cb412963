#include "common/error_trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kivo {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void describe(std::exception_ptr err, std::string& out, int depth) {
  if (!err || depth > 16) return;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (!out.empty()) out += "\nCaused by: ";
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe(std::current_exception(), out, depth + 1);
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
  describe(err, out, 0);
  return out;
}

}  // namespace kivo
