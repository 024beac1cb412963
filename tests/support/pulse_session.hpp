// A private PulseAudio server for integration tests and benchmarks, in a runtime folder
// and home of its own (so that parallel runs and the machine's own sound never meet):
//   sink "speakers" - the default output, where other applications play;
//   sink "fakemic"  - whose monitor is the default source: what is played into it is
//                     what the microphone hears.
// A 10 ms capture keeps each null sink rendering in small blocks (an idle null sink
// renders in 2-second ones, which makes a new capture's first block come late), and
// norewinds=1 keeps the monitor from losing the start of each stream. The server and the
// helpers are stopped by their process ids, also when a test fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/x_session.hpp"  // Process, run

namespace kivo::test {

class PulseSession {
 public:
  // Starts the server and points this process at it (XDG_RUNTIME_DIR, HOME; PULSE_SERVER
  // unset). Throws when it does not come up.
  PulseSession();
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // The server going away (stopped by its process id) and coming back with the same sinks.
  void stop();
  void start();

  // pactl with these arguments against the server: its exit status and output.
  std::pair<int, std::string> pactl(const std::vector<std::string>& args);
  // A null sink named `name` whose monitor keeps rendering; its module's number.
  int add_sink(const std::string& name, const std::string& description);
  // Writes a WAV file of 16-bit mono samples.
  std::filesystem::path write_wav(const std::string& name, const std::vector<float>& samples, int rate = 16000);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Process server_;
  std::vector<Process> keep_alive_;
};

// Waits for `done` with generous bounds (a loaded machine is slow); true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace kivo::test
