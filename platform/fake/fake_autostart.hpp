// A log-on entry kept in memory.
#pragma once

#include <optional>
#include <stdexcept>

#include "platform/autostart.hpp"

namespace kivo::platform {

class FakeAutostart : public Autostart {
 public:
  bool exists() override { return entry.has_value(); }
  void write(const AutostartEntry& e) override {
    if (fail) throw std::runtime_error("fake log-on entry cannot be written");
    entry = e;
  }
  void remove() override { entry.reset(); }

  std::optional<AutostartEntry> entry;
  bool fail = false;
};

}  // namespace kivo::platform
