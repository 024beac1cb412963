// How the listener's threads reach its windows. Only the main loop's thread creates,
// changes, shows or hides a window (the floating bar, dialogs, fallback windows); every
// other thread posts the action to the main loop, which runs it when it is free. The
// services, the model loader and the worker see the controller only through these two
// interfaces, so they are headers alone (kivo_main_loop) and link nothing of it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kivo::ki_vo {

// The main loop: Tk's event loop in the program, a queue run by a thread in tests.
class MainLoop {
 public:
  using Action = std::function<void()>;

  virtual ~MainLoop() = default;
  // Runs `action` on the main loop's thread once `delay` has passed (0: as soon as the
  // loop is free). Callable from any thread, the loop's own included. Actions run one at
  // a time, by when they are due; actions due at the same time run in the order they
  // were posted. An exception that escapes an action ends that action only. Actions that
  // are still waiting when the loop ends are dropped without running.
  virtual void post_after(std::chrono::milliseconds delay, Action action) = 0;
  void post(Action action) { post_after(std::chrono::milliseconds(0), std::move(action)); }
};

// Runs `fn` on the main loop and waits on the calling thread for its result (or its
// exception). A loop that drops it, by ending first, makes this throw std::future_error.
// Never call it on the main loop's own thread: it would wait for itself.
template <class F>
auto run_and_wait(MainLoop& loop, F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // Owned by the action alone, so that the promise is broken, not lost, when the loop
  // drops the action.
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  loop.post([done = std::move(done), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

// What the parts below the controller show the user.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `chu` on the floating bar for `giay` seconds. Main loop only: another thread
  // posts it there (post_notice).
  virtual void bao(const std::string& chu, double giay) = 0;
  // Rebuilds the tray's title and menu. Callable from any thread: the tray is not a
  // window of the main loop.
  virtual void cap_nhat_tray() = 0;
};

// Posts a notice to the main loop from any thread, shown after `delay`.
inline void post_notice(MainLoop& loop, Notifier& notifier, std::string chu, double giay,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  loop.post_after(delay, [&notifier, chu = std::move(chu), giay] { notifier.bao(chu, giay); });
}

}  // namespace kivo::ki_vo
