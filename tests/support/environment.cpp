#include "tests/support/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "common/windows/wide.hpp"
#endif

namespace kivo::test {

void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
  // The system's copy (children, and libraries that ask the system) and the C runtime's
  // copy (getenv) are two: both change.
  const std::wstring wide_name = windows::to_wide(name);
  const std::wstring wide_value = value ? windows::to_wide(value) : std::wstring();
  SetEnvironmentVariableW(wide_name.c_str(), value && *value ? wide_value.c_str() : nullptr);
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
#else
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
#endif
}

void ScopedEnv::set(const std::string& name, const char* value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set_env(name, value ? value->c_str() : nullptr);
}

}  // namespace kivo::test
