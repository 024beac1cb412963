// The listener's main loop over Tk: a hidden root that owns every window, on the thread
// that built it, and the actions other threads post to it.
#pragma once

#include <chrono>
#include <mutex>
#include <cstdint>
#include <map>
#include <utility>

#include "controller/main_loop.hpp"

struct Tcl_Interp;

namespace kivo::ki_vo {

// A main loop that the controller runs and ends: Tk's in the program, a test's own
// in tests.
class VongLap : public MainLoop {
 public:
  // Runs the loop on the thread that built it until the root is destroyed; actions still
  // waiting then are dropped.
  virtual void chay() = 0;
  // Posts the root's destruction, which ends chay(). Callable from any thread.
  virtual void dong() = 0;
};

class VongLapTk : public VongLap {
 public:
  // Starts Tcl and Tk on the calling thread, which becomes the main loop's thread, with
  // the root withdrawn at once (it is never shown). Throws std::runtime_error when Tk
  // cannot start (no display, say).
  VongLapTk();
  // On the loop's thread. Drops the actions still waiting, then the interpreter.
  ~VongLapTk() override;
  VongLapTk(const VongLapTk&) = delete;
  VongLapTk& operator=(const VongLapTk&) = delete;

  // The action waits in the loop's own queue, ordered by when it is due and then by
  // posting; a Tcl thread event wakes the loop's thread, which runs what is due and keeps
  // one Tcl timer for the next. An exception that escapes the action is logged as an
  // error and ends that action only.
  void post_after(std::chrono::milliseconds delay, Action action) override;
  void chay() override;
  void dong() override;

  // The interpreter whose root "." owns the windows; the loop's thread only.
  Tcl_Interp* interp() const { return interp_; }

 private:
  friend struct CauTcl;  // the Tcl callbacks, in the .cpp
  // On the loop's thread: runs every action that is due, then sets the timer.
  void _bom();

  using Khoa = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  Tcl_Interp* interp_ = nullptr;
  void* thread_ = nullptr;   // the loop's Tcl_ThreadId
  void* hen_gio_ = nullptr;  // the Tcl timer of the next action; the loop's thread only
  bool dang_bom_ = false;    // an action is running; the loop's thread only
  std::mutex mutex_;
  bool het_ = false;         // the loop has ended or is going: posts are dropped
  std::uint64_t so_ = 0;
  std::map<Khoa, Action> cho_;  // posted and not run yet
};

}  // namespace kivo::ki_vo
