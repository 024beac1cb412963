// The key events this process sent through XTest, kept for a moment so that the keyboard
// watch can tell them apart from the user's keys. The source device alone does not tell:
// remote-desktop tools deliver the user's real keys through XTest too. An XTest event is
// ours only when it matches (same key code, same direction) an event recorded here just
// before it was sent, within kOwnKeyWindow; each record matches one event.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>

namespace kivo::platform::x11 {

inline constexpr std::chrono::milliseconds kOwnKeyWindow{250};

class OwnKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // The registry of this process (the key sender writes, the watch claims).
  static OwnKeys& process();

  void record(int keycode, bool down, Clock::time_point when = Clock::now());
  // Whether an XTest event seen at `when` is one this process sent; uses the record up.
  bool claim(int keycode, bool down, Clock::time_point when = Clock::now());

 private:
  struct Sent {
    int keycode;
    bool down;
    Clock::time_point when;
  };
  std::mutex mutex_;
  std::deque<Sent> sent_;
};

}  // namespace kivo::platform::x11
