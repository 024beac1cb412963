// Environment variables for tests, set the same way on every system: what the program
// reads through getenv() and what a child process inherits both change.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kivo::test {

// Sets `name` to `value`; a null value removes the variable. (Windows has no empty
// variables: an empty value removes it there.)
void set_env(const std::string& name, const char* value);

// Variables set for one test, with their old values put back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const char* value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kivo::test
