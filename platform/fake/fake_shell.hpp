// A shell that only writes down what it was asked to open.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kivo::platform {

class FakeShell : public Shell {
 public:
  void open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    if (fail) throw std::runtime_error("fake shell cannot open " + target);
    opened.push_back(target);
  }
  std::vector<std::string> opens() {
    std::lock_guard lock(mutex_);
    return opened;
  }

  std::vector<std::string> opened;
  bool fail = false;

 private:
  std::mutex mutex_;
};

}  // namespace kivo::platform
