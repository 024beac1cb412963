#include "platform/fake/fake_keys.hpp"

#include "common/text.hpp"

namespace kivo::platform {
namespace {

constexpr VirtualKey kBackspace = 8, kC = 67, kV = 86;

}  // namespace

void FakeKeys::send(std::span<const KeyInput> inputs) {
  std::vector<KeyEvent> own;
  {
    std::lock_guard lock(mutex_);
    batches_.emplace_back(inputs.begin(), inputs.end());
    for (const KeyInput& input : inputs) {
      apply(input);
      if (input.kind == KeyInput::Kind::key)
        own.push_back({!input.up, key_name(input.vk), -1, input.vk});
    }
  }
  // As on Windows, the watch sees the program's virtual keys (with no hardware scan code)
  // but not its Unicode characters.
  if (watch_)
    for (const KeyEvent& event : own) watch_->deliver(event);
}

void FakeKeys::apply(const KeyInput& input) {
  const bool ctrl = down(162) || down(163);
  const bool shortcut = ctrl || down(164) || down(165) || down(91) || down(92);
  if (input.kind == KeyInput::Kind::unit) {
    if (input.up) return;
    if (const auto c = units_.add(input.unit)) (shortcut ? leaked_ : field_).push_back(*c);
    return;
  }
  if (input.up) {
    down_.erase(input.vk);
    return;
  }
  down_.insert(input.vk);
  if (input.vk == kBackspace && !shortcut) {
    if (!field_.empty()) field_.pop_back();
  } else if (input.vk == kV && ctrl && clipboard_) {
    if (auto text = clipboard_->text()) field_ += to_u32(*text);
    ++pastes_;
    if (after_paste) after_paste();
  } else if (input.vk == kC && ctrl && clipboard_ && !selection_.empty()) {
    clipboard_->put_text(selection_);
  }
}

bool FakeKeys::is_down(VirtualKey vk) {
  std::lock_guard lock(mutex_);
  return down(vk);
}

void FakeKeys::hold(VirtualKey vk) {
  std::lock_guard lock(mutex_);
  down_.insert(vk);
}

void FakeKeys::let_go(VirtualKey vk) {
  std::lock_guard lock(mutex_);
  down_.erase(vk);
}

std::vector<std::vector<KeyInput>> FakeKeys::batches() {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::u32string FakeKeys::field() {
  std::lock_guard lock(mutex_);
  return field_;
}

void FakeKeys::set_field(std::u32string_view text) {
  std::lock_guard lock(mutex_);
  field_ = text;
}

void FakeKeys::set_selection(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  selection_ = utf8;
}

std::u32string FakeKeys::leaked() {
  std::lock_guard lock(mutex_);
  return leaked_;
}

int FakeKeys::pastes() {
  std::lock_guard lock(mutex_);
  return pastes_;
}

}  // namespace kivo::platform
