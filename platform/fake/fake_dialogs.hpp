// Message boxes answered by the test: each box is recorded, and the answers given come
// from `answers` in order (true when it runs out).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"

namespace kivo::platform {

class FakeDialogs : public Dialogs {
 public:
  struct Box {
    std::string kind;  // "inform", "yes_no", "ok_cancel"
    std::string caption;
    std::string text;
    bool operator==(const Box&) const = default;
  };

  void inform(std::string_view caption, std::string_view text) override { answer("inform", caption, text); }
  bool ask_yes_no(std::string_view caption, std::string_view text) override {
    return answer("yes_no", caption, text);
  }
  bool warn_ok_cancel(std::string_view caption, std::string_view text) override {
    return answer("ok_cancel", caption, text);
  }

  std::vector<Box> shown;
  std::deque<bool> answers;

 private:
  bool answer(const char* kind, std::string_view caption, std::string_view text) {
    std::lock_guard lock(mutex_);
    shown.push_back({kind, std::string(caption), std::string(text)});
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::mutex mutex_;
};

}  // namespace kivo::platform
