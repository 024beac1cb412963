// An in-memory keyboard and focused text field. Every batch sent is kept; keys go down
// and up in a key state that a test can also press itself; the field applies Backspaces
// and typed characters as an application would, pastes on Ctrl+V (Ctrl+Shift+V) from the
// fake clipboard and copies its selection on Ctrl+C (Ctrl+Shift+C). A character typed
// while Ctrl, Alt or Windows is down is a shortcut, not text: it lands in `leaked`.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include "platform/fake/fake_clipboard.hpp"
#include "platform/keyboard_watch.hpp"
#include "platform/keys.hpp"

namespace kivo::platform {

class FakeKeys : public KeySender {
 public:
  explicit FakeKeys(FakeClipboard* clipboard = nullptr, KeyDispatch* watch = nullptr)
      : clipboard_(clipboard), watch_(watch) {}

  void send(std::span<const KeyInput> inputs) override;
  bool is_down(VirtualKey vk) override;

  // The user's fingers.
  void hold(VirtualKey vk);
  void let_go(VirtualKey vk);

  std::vector<std::vector<KeyInput>> batches();
  std::u32string field();
  void set_field(std::u32string_view text);
  void set_selection(std::string_view utf8);  // what Ctrl+C copies ("" copies nothing)
  std::u32string leaked();
  int pastes();
  // Runs after a paste reached the field (a test may change the clipboard there).
  std::function<void()> after_paste;

 private:
  void apply(const KeyInput& input);
  bool down(VirtualKey vk) const { return down_.contains(vk); }

  FakeClipboard* clipboard_;
  KeyDispatch* watch_;
  std::recursive_mutex mutex_;
  std::vector<std::vector<KeyInput>> batches_;
  std::set<VirtualKey> down_;
  std::u32string field_;
  std::u32string leaked_;
  std::string selection_;
  Utf16Joiner units_;
  int pastes_ = 0;
};

}  // namespace kivo::platform
