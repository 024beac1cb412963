// Collects the event-log records of INFO and WARNING level while it lives (ERROR records
// belong to the error reporter's tests).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace kivo::test {

class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_observer(log::Level::info, [this](log::Level level, const std::string& m, const std::string&) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::string(log::level_name(level)) + " " + m);
    });
  }
  ~LogCapture() { log::remove_observer(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message", in order.
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace kivo::test
