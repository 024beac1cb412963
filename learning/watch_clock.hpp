// Time as the edit watchers see it. They wait for a minute or five; tests hand them a
// clock that moves forward when asked to wait, so a whole watch runs at once.
#pragma once

#include <chrono>

namespace kivo::hoc {

class WatchClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WatchClock() = default;
  virtual time_point now() = 0;
  virtual void wait(std::chrono::milliseconds how_long) = 0;
};

// The steady clock and a real sleep.
WatchClock& real_clock();

}  // namespace kivo::hoc
