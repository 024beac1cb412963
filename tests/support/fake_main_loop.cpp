/*
 * Runs posted actions one at a time on a thread of the loop's own and records notices for tests.
 * post_after() and advance() change the queue or the clock and signal changed_; run() wakes, takes
 * the earliest due action and signals again when it is done, which is what drain() waits for. One
 * mutex per object guards its state.
 */
#include "tests/support/fake_main_loop.hpp"

#include <exception>

namespace kivo::test {

namespace {
constexpr std::chrono::minutes LONGEST_WAIT{1};
}

FakeMainLoop::FakeMainLoop() : thread_([this] { run(); }) {}

FakeMainLoop::~FakeMainLoop() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  thread_.join();
  // Dropped outside the lock: an action's captures may post or wait on destruction.
  std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, Action> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

// Every notify is made under the lock: a waiter that wakes may end the test and destroy
// this object, which must not happen while another thread is still inside notify_all.

void FakeMainLoop::post_after(std::chrono::milliseconds delay, Action action) {
  std::lock_guard lock(mutex_);
  if (ending_) return;
  // The key is due time, then posting number. At clock 0, delays of 50 and 20 ms give (50, 0) and
  // (20, 1), so the second runs first; equal times keep posting order. A negative delay counts as
  // 0.
  queue_.emplace(std::pair{now_ + std::max(delay, std::chrono::milliseconds(0)), posted_++}, std::move(action));
  changed_.notify_all();
}

void FakeMainLoop::advance(std::chrono::milliseconds span) {
  std::lock_guard lock(mutex_);
  // The clock jumps in one step: after advance(100), an action due at 20 that posts another with
  // delay 10 makes it due at 110, not 30.
  now_ += span;
  changed_.notify_all();
}

// The map is sorted, so looking at its first key is enough.
bool FakeMainLoop::idle() const { return !running_ && (queue_.empty() || queue_.begin()->first.first > now_); }

bool FakeMainLoop::drain() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, LONGEST_WAIT, [this] { return idle(); });
}

std::size_t FakeMainLoop::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<std::string> FakeMainLoop::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void FakeMainLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !idle(); });
    // Checked before the queue, so at the end even due actions are left for the destructor to
    // drop.
    if (ending_) return;
    auto first = queue_.begin();
    Action action = std::move(first->second);
    queue_.erase(first);
    // Set before the lock is released: the queue may now be empty, and drain() would otherwise
    // return while the action still runs. The action runs unlocked so that it can post.
    running_ = true;
    lock.unlock();
    std::string error;
    try {
      action();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    action = nullptr;  // its captures go before the loop counts as idle
    lock.lock();
    if (!error.empty()) errors_.push_back(std::move(error));
    running_ = false;
    changed_.notify_all();
  }
}

void FakeNotifier::bao(const std::string& chu, double giay) {
  std::lock_guard lock(mutex_);
  notices_.emplace_back(chu, giay);
  // Pushed under the same lock as the notice, so equal indexes in both lists belong together.
  threads_.push_back(std::this_thread::get_id());
  changed_.notify_all();
}

void FakeNotifier::cap_nhat_tray() {
  std::lock_guard lock(mutex_);
  ++tray_refreshes_;
  changed_.notify_all();
}

bool FakeNotifier::wait_for(std::size_t notices, int tray_refreshes) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, LONGEST_WAIT, [&] {
    return notices_.size() >= notices && tray_refreshes_ >= tray_refreshes;
  });
}

std::vector<std::pair<std::string, double>> FakeNotifier::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<std::thread::id> FakeNotifier::notice_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

int FakeNotifier::tray_refreshes() const {
  std::lock_guard lock(mutex_);
  return tray_refreshes_;
}

}  // namespace kivo::test
