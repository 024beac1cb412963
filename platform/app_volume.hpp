// The volume of each other application's sound: the playback streams of the default
// output device, each with the process it belongs to. Volumes are linear factors (0.5:
// half the amplitude); 1 is the stream's full volume, and a server that allows more
// (PulseAudio above 100 %) reports and takes more.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::platform {

// The sound system refused or cannot be reached.
struct VolumeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AppStream {
  std::uint64_t id = 0;       // the sound system's handle of the stream (session, sink input)
  std::uint32_t process = 0;  // 0: a stream of no process (the system's own sounds)
  std::string process_name;   // the process's program name as the system lists it
  bool playing = false;       // the stream plays now (not paused, not corked)
  float volume = 1.0f;        // the stream's own volume (its loudest channel)
  bool operator==(const AppStream&) const = default;
};

class AppVolume {
 public:
  virtual ~AppVolume() = default;
  // Every playback stream, this process's own included, in the sound system's order.
  // Throws VolumeError. Callable from any thread; each call may block briefly.
  virtual std::vector<AppStream> streams() = 0;
  // Sets a stream's volume (not below 0, not above what the server allows), keeping the
  // balance between its channels. Throws VolumeError, also when the stream has gone.
  virtual void set_volume(std::uint64_t stream, float volume) = 0;
};

}  // namespace kivo::platform
