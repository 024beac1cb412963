/*
 * Runs each body on a named thread inside a catch-all, which passes an escaping exception to one
 * process-wide hook, or to the log while none is set.
 */
#include "common/thread.hpp"

#include <pthread.h>

#include <mutex>

#include "common/log.hpp"

namespace kivo::thread {

namespace {

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may end during exit
  return *m;
}

ErrorHook& hook() {
  static auto* h = new ErrorHook;
  return *h;
}

void report(const std::string& name, std::exception_ptr error) {
  ErrorHook current;
  {
    // Copied under the lock but called after its release, so a hook may itself call set_error_hook
    // without deadlocking.
    std::lock_guard lock(hook_mutex());
    current = hook();
  }
  try {
    if (current)
      current(name, error);
    else
      log::error("Lỗi trong luồng nền: " + name, error);
  } catch (...) {
    // Nothing sensible is left to do with an error about an error.
  }
}

}  // namespace

std::thread start(std::string name, std::function<void()> body) {
  // Linux rejects thread names over 15 bytes plus the NUL instead of cutting them, hence the
  // substr.
  return std::thread([name = std::move(name), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      report(name, std::current_exception());
    }
  });
}

void start_detached(std::string name, std::function<void()> body) {
  start(std::move(name), std::move(body)).detach();
}

void set_error_hook(ErrorHook new_hook) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(new_hook);
}

}  // namespace kivo::thread
