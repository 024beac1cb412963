// A web view without a page: run() waits on the caller's thread as a window would, the
// test posts the page's messages with post(), and reads back the scripts evaluated.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/web_view.hpp"

namespace kivo::platform {

class FakeWebView : public WebView {
 public:
  void run(const WebWindow& w, std::string_view h, MessageHandler on_message) override {
    std::unique_lock lock(mutex_);
    window = w;
    handler = std::string(h);
    handler_ = std::move(on_message);
    closed_ = false;
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_; });
    running_ = false;
    handler_ = nullptr;
  }
  void evaluate(std::string script) override {
    std::lock_guard lock(mutex_);
    if (running_) scripts.push_back(std::move(script));
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until run() shows the window.
  void wait_running() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_; });
  }
  // A message from the page's script, handled on the caller's thread; false while no
  // window runs.
  bool post(std::string message) {
    MessageHandler h;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      h = handler_;
    }
    h(std::move(message));
    return true;
  }
  std::vector<std::string> evaluated() {
    std::lock_guard lock(mutex_);
    return scripts;
  }

  std::optional<WebWindow> window;  // the latest window run() showed
  std::string handler;
  std::vector<std::string> scripts;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  MessageHandler handler_;
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace kivo::platform
