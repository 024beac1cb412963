#include "platform/keyboard_watch.hpp"

#include <algorithm>
#include <stdexcept>

namespace kivo::platform {
namespace {

bool is_modifier(VirtualKey vk) { return (vk >= 160 && vk <= 165) || vk == 91 || vk == 92; }

bool contains(const std::vector<VirtualKey>& keys, VirtualKey vk) {
  return std::find(keys.begin(), keys.end(), vk) != keys.end();
}

}  // namespace

void KeyDispatch::hook(KeyboardWatch::Hook handler) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(handler));
}

void KeyDispatch::on_press(std::string_view key, KeyboardWatch::Action action) {
  std::vector<VirtualKey> keys = keys_named(key);
  if (keys.empty()) throw std::invalid_argument("không hiểu phím \"" + std::string(key) + "\"");
  std::lock_guard lock(mutex_);
  presses_.push_back({std::move(keys), std::move(action)});
}

void KeyDispatch::add_hotkey(std::string_view chord, KeyboardWatch::Action action) {
  auto parts = parse_chord(chord);
  std::lock_guard lock(mutex_);
  chords_.push_back({std::move(parts), std::move(action)});
}

void KeyDispatch::remove_all() {
  std::lock_guard lock(mutex_);
  hooks_.clear();
  presses_.clear();
  chords_.clear();
}

bool KeyDispatch::empty() {
  std::lock_guard lock(mutex_);
  return hooks_.empty() && presses_.empty() && chords_.empty();
}

void KeyDispatch::deliver(const KeyEvent& event) {
  std::vector<KeyboardWatch::Hook> hooks;
  std::vector<KeyboardWatch::Action> actions;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
    // The program's own keys are reported to hooks, which tell them by their scan code,
    // but they are not the user's: they neither count as held nor fire watches or chords.
    const bool own = event.scan_code < 0;
    if (!own && !event.down) std::erase(held_, event.vk);
    if (!own && event.down && !contains(held_, event.vk)) {
      held_.push_back(event.vk);
      for (const Press& press : presses_)
        if (contains(press.keys, event.vk)) actions.push_back(press.action);
      for (const Chord& chord : chords_) {
        if (!contains(chord.parts.back(), event.vk)) continue;
        bool before_held = true;
        for (std::size_t i = 0; i + 1 < chord.parts.size(); ++i) {
          bool any = false;
          for (VirtualKey vk : chord.parts[i]) any = any || contains(held_, vk);
          before_held = before_held && any;
        }
        bool other_modifier = false;
        for (VirtualKey vk : held_) {
          if (!is_modifier(vk)) continue;
          bool in_chord = false;
          for (const auto& part : chord.parts) in_chord = in_chord || contains(part, vk);
          other_modifier = other_modifier || !in_chord;
        }
        if (before_held && !other_modifier) actions.push_back(chord.action);
      }
    }
  }
  for (const auto& hook : hooks) hook(event);
  for (const auto& action : actions) action();
}

}  // namespace kivo::platform
