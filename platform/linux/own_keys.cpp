#include "platform/linux/own_keys.hpp"

namespace kivo::platform::x11 {

OwnKeys& OwnKeys::process() {
  static OwnKeys keys;
  return keys;
}

void OwnKeys::record(int keycode, bool down, Clock::time_point when) {
  std::lock_guard lock(mutex_);
  while (!sent_.empty() && when - sent_.front().when > kOwnKeyWindow) sent_.pop_front();
  sent_.push_back({keycode, down, when});
}

bool OwnKeys::claim(int keycode, bool down, Clock::time_point when) {
  std::lock_guard lock(mutex_);
  while (!sent_.empty() && when - sent_.front().when > kOwnKeyWindow) sent_.pop_front();
  for (auto it = sent_.begin(); it != sent_.end(); ++it) {
    if (it->when > when) break;
    if (it->keycode == keycode && it->down == down) {
      sent_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kivo::platform::x11
