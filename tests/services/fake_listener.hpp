// The listener as the background services see it, in memory: settings a test sets, a
// main loop and a notifier of its own, and a record of what the services asked of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/bao_loi.hpp"
#include "services/cap_nhat.hpp"
#include "tests/support/fake_main_loop.hpp"

namespace kivo::test {

class FakeListener : public cap_nhat::Listener, public bao_loi::Listener {
 public:
  ki_vo::MainLoop& main_loop() override { return loop; }
  ki_vo::Notifier& notifier() override { return shown; }

  json::Json ch() const override {
    std::lock_guard lock(mutex_);
    return ch_;
  }
  void set(const std::string& key, json::Json value) {
    std::lock_guard lock(mutex_);
    ch_[key] = std::move(value);
  }

  // cap_nhat::Listener
  void dat_co_cap_nhat(cap_nhat::CapNhat found) override {
    std::lock_guard lock(mutex_);
    co_cap_nhat = std::move(found);
  }

  // bao_loi::Listener
  void dat_ch(json::Json ch) override {
    std::lock_guard lock(mutex_);
    ch_ = std::move(ch);
  }
  std::string thiet_bi() const override { return device; }
  bool hoi_co_khong(const std::string& tieu_de, const std::string& chu) override {
    std::lock_guard lock(mutex_);
    questions.emplace_back(tieu_de, chu);
    question_threads.push_back(std::this_thread::get_id());
    return answer;
  }

  std::optional<cap_nhat::CapNhat> co_cap_nhat;
  std::string device = "CPU";
  bool answer = false;
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<std::thread::id> question_threads;
  FakeNotifier shown;

 private:
  mutable std::mutex mutex_;
  json::Json ch_ = json::Json::object();

 public:
  // Last, so that its thread ends before the rest of the listener goes.
  FakeMainLoop loop;
};

}  // namespace kivo::test
