// One connection to the PulseAudio server (or PipeWire's PulseAudio service), shared by
// the microphone, the sound cues and the application volumes.
//
// libpulse runs its own thread (a threaded main loop); every call into the library
// happens under that loop's lock, and the library's callbacks run on its thread with the
// lock held. A connection that broke (the server went away) is made anew at the next
// call of context(), so the facilities work again once the server is back.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kivo::platform::pulse {

// The server cannot be reached, refused or did not answer; the message says which.
struct PulseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  // Starts libpulse's thread; connects only when context() is first called.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop's lock; every use of the library happens while one is held. Never
  // taken on the loop's own thread (its callbacks already hold the lock).
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The ready context, connecting first when there is none or the last one broke.
  // Under a Lock. Throws PulseError.
  pa_context* context();
  // The context when it is ready now, else nullptr: never connects, never waits.
  pa_context* ready_context();
  // Counts the contexts made: a stream or an upload of an older context is gone with it.
  std::uint64_t generation() const { return generation_; }

  // Waits, under a Lock, until `done` is true, the context breaks or `timeout` passes;
  // throws PulseError in the last two cases, naming `what`. The loop's callbacks wake
  // the wait with signal().
  void wait_for(const std::function<bool()>& done, const char* what,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for an operation to finish and drops it; see wait_for.
  void wait_operation(pa_operation* op, const char* what);
  // Wakes every wait_for; from the loop's callbacks.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Server and source events go to `on_event` (on the loop's thread, lock held), on this
  // context and on every one made later. Under a Lock; an empty function ends them.
  void subscribe(std::function<void()> on_event);

  // The error of the context as a text, for messages.
  std::string error_text();

 private:
  void connect();
  void drop_context();
  void apply_subscription();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint64_t generation_ = 0;
  std::function<void()> on_event_;
};

// The linear factor of a cubic volume and back (PulseAudio's own curve).
double to_linear(pa_volume_t v);
pa_volume_t from_linear(double linear);

}  // namespace kivo::platform::pulse
