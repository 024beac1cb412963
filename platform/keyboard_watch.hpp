// A watch on every key of the user's desktop that swallows nothing: each event also
// reaches the focused application.
//
// Events carry the key's name (keys.hpp) and a scan code. Keys that this program sent
// itself (key_sender) carry a negative scan code: no hardware produced them. Callbacks run
// on the watch's own thread, one at a time, in the order of the events; they should return
// quickly and must not call remove_all().
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.hpp"

namespace kivo::platform {

struct KeyEvent {
  bool down = false;
  std::string name;
  int scan_code = 0;
  VirtualKey vk = 0;
};

class KeyboardWatch {
 public:
  virtual ~KeyboardWatch() = default;
  using Hook = std::function<void(const KeyEvent&)>;
  using Action = std::function<void()>;

  // Every key event, down and up.
  virtual void hook(Hook handler) = 0;
  // Each press of one named key ("esc"). Throws std::invalid_argument for an unknown name.
  virtual void on_press(std::string_view key, Action action) = 0;
  // A chord ("alt+shift+z"): the action runs when its last key goes down while the keys
  // before it are held and no other modifier is. Throws std::invalid_argument for a chord
  // that cannot be parsed.
  virtual void add_hotkey(std::string_view chord, Action action) = 0;
  // Removes every hook, watch and chord installed through this object.
  virtual void remove_all() = 0;
};

// What every back end does with its stream of events: the hooks, watches and chords, the
// keys held by the user (this program's own keys do not count), chord matching.
class KeyDispatch {
 public:
  void hook(KeyboardWatch::Hook handler);
  void on_press(std::string_view key, KeyboardWatch::Action action);
  void add_hotkey(std::string_view chord, KeyboardWatch::Action action);
  void remove_all();
  bool empty();
  // One event of the stream; runs the callbacks on the caller's thread.
  void deliver(const KeyEvent& event);

 private:
  struct Press {
    std::vector<VirtualKey> keys;
    KeyboardWatch::Action action;
  };
  struct Chord {
    std::vector<std::vector<VirtualKey>> parts;
    KeyboardWatch::Action action;
  };
  std::mutex mutex_;
  std::vector<KeyboardWatch::Hook> hooks_;
  std::vector<Press> presses_;
  std::vector<Chord> chords_;
  std::vector<VirtualKey> held_;  // the user's keys down now
};

}  // namespace kivo::platform
