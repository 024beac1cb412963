// The main loop and the notifier of tests. The loop is a queue of actions run in order by
// a thread of its own, as Tk's loop runs them in the program; its clock stands still
// until the test moves it, so a delayed action runs when the test says and no test
// waits on the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller/main_loop.hpp"

namespace kivo::test {

class FakeMainLoop : public ki_vo::MainLoop {
 public:
  FakeMainLoop();
  // Ends the loop's thread after the action it runs; actions not run yet are dropped.
  ~FakeMainLoop() override;
  FakeMainLoop(const FakeMainLoop&) = delete;
  FakeMainLoop& operator=(const FakeMainLoop&) = delete;

  void post_after(std::chrono::milliseconds delay, Action action) override;

  // Moves the loop's clock on by `span`; the actions that fall due run.
  void advance(std::chrono::milliseconds span);
  // Waits until no action that is due waits or runs. False when that has not happened
  // within a minute (an action that keeps posting itself, say), so the test fails
  // instead of hanging.
  bool drain();

  std::thread::id thread_id() const { return thread_.get_id(); }
  // Actions posted and not run yet, due or not.
  std::size_t pending() const;
  // The messages of the exceptions that escaped actions, in order.
  std::vector<std::string> errors() const;

 private:
  void run();
  bool idle() const;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // By due time, then by the order of posting.
  std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, Action> queue_;
  std::chrono::milliseconds now_{0};
  std::uint64_t posted_ = 0;
  bool running_ = false;
  bool ending_ = false;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Records what the listener was asked to show, and on which thread each notice came.
class FakeNotifier : public ki_vo::Notifier {
 public:
  void bao(const std::string& chu, double giay) override;
  void cap_nhat_tray() override;

  // Waits until at least this many notices and tray refreshes have come; false when they
  // have not within a minute.
  bool wait_for(std::size_t notices, int tray_refreshes = 0) const;

  std::vector<std::pair<std::string, double>> notices() const;
  std::vector<std::thread::id> notice_threads() const;
  int tray_refreshes() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, double>> notices_;
  std::vector<std::thread::id> threads_;
  int tray_refreshes_ = 0;
};

}  // namespace kivo::test
