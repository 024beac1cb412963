// Opening a file or a web address with the application the desktop associates with it.
#pragma once

#include <string>

namespace kivo::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Starts the desktop's handler for `target` (a path or an address such as
  // "https://…") and returns without waiting for it. Throws std::runtime_error when the
  // handler cannot be started. Callable from any thread.
  virtual void open(const std::string& target) = 0;
};

}  // namespace kivo::platform
