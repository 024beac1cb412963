// The microphone: the input devices, one always-open input stream per opening, and the
// system's default input device with a notice when it changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::platform {

// The stream cannot be opened or started (no device, device busy, server gone).
struct MicrophoneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An input device as the audio system lists it; `index` names it to open(): its place in
// the audio library's whole list (PortAudio), or the sound server's own number for it
// (PulseAudio, whose numbers stay with a device while it is there). `name` is the one
// people see in the system's sound settings.
struct InputDevice {
  int index = 0;
  std::string name;
  bool operator==(const InputDevice&) const = default;
};

// What every stream delivers: 16,000 frames a second, one channel, 32-bit float
// samples, in blocks of 800 frames (50 ms).
inline constexpr int MIC_RATE = 16000;
inline constexpr int MIC_BLOCK = 800;

// An open input stream; closed when the object goes (never from inside its callback).
class InputStream {
 public:
  virtual ~InputStream() = default;
  // False once the stream has stopped by itself (device unplugged, driver error).
  virtual bool active() = 0;
  // The name of the device the stream reads.
  virtual std::string device_name() = 0;
};

class Microphone {
 public:
  // Called on the audio library's own thread with each block. It must return quickly and
  // must neither lock nor allocate: the next block is due 50 ms later.
  using BlockHandler = std::function<void(std::span<const float> block)>;

  virtual ~Microphone() = default;

  // The devices that have an input channel, on the system's usual audio interface, in the
  // library's order (on PulseAudio its sources, leaving out the monitors of its outputs).
  // `refresh` first lets the library look for devices added or removed since it started.
  // Throws MicrophoneError when the list cannot be had.
  virtual std::vector<InputDevice> devices(bool refresh = false) = 0;
  // Opens and starts a stream on the device `index` of devices(), or on the system's
  // default input device when absent. Throws MicrophoneError.
  virtual std::unique_ptr<InputStream> open(std::optional<int> index, BlockHandler on_block) = 0;

  // The id of the system's default input device (a text only compared for equality);
  // absent when there is none. Throws MicrophoneError when the system cannot be asked.
  virtual std::optional<std::string> default_device() = 0;
  // `changed` is called, on a thread of the facility's own, whenever the default input
  // device changes; one watcher at a time, an empty function ends the watch. Throws
  // PlatformUnavailable when the system offers no such notice (callers then poll
  // default_device()).
  virtual void watch_default(std::function<void()> changed) = 0;
};

}  // namespace kivo::platform
