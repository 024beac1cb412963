// What the controller's tests share: a bounded wait, and the controller's main loop in
// tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "controller/vong_lap_tk.hpp"
#include "tests/support/fake_main_loop.hpp"

namespace kivo::ki_vo {

// Waits, with a generous bound, until `dieu_kien` holds.
template <class F>
bool cho_den(F dieu_kien) {
  const auto het = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!dieu_kien()) {
    if (std::chrono::steady_clock::now() > het) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The fake loop runs the actions on its own thread by a clock the test moves; chay()
// returns once the root is "destroyed".
class VongLapThu : public VongLap {
 public:
  void post_after(std::chrono::milliseconds delay, Action action) override {
    loop.post_after(delay, std::move(action));
  }
  void chay() override {
    dang_chay = true;  // start-up has done every step before the loop
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
  }
  void dong() override {
    loop.post([this] {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  test::FakeMainLoop loop;
  std::atomic<bool> dang_chay{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace kivo::ki_vo
