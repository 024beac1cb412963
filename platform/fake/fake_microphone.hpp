// An in-memory microphone: the test sets the device list and the default device, and
// feeds blocks into the open streams as the audio thread would.
#pragma once

#include <map>
#include <mutex>

#include "platform/microphone.hpp"

namespace kivo::platform {

class FakeMicrophone : public Microphone {
 public:
  std::vector<InputDevice> devices(bool refresh = false) override;
  std::unique_ptr<InputStream> open(std::optional<int> index, BlockHandler on_block) override;
  std::optional<std::string> default_device() override;
  void watch_default(std::function<void()> changed) override;

  // The test's side. feed() hands a block to every open stream on the caller's thread,
  // under the fake's lock: like the audio thread's callback, a handler must not call back.
  void feed(std::span<const float> block);
  // Makes `id` the default device (absent: none) and tells the watcher.
  void set_default(std::optional<std::string> id);
  // Open streams stop being active, as when the device is unplugged.
  void break_streams();
  int open_streams();

  // Set up by the test before use (under no lock: set them before the code runs).
  std::vector<InputDevice> device_list = {{0, "Fake Microphone"}};
  int default_index = 0;         // the device opened for "default"
  bool fail_open = false;        // open() throws MicrophoneError
  bool fail_list = false;        // devices() throws MicrophoneError
  int refreshes = 0;             // devices(true) calls
  std::optional<std::string> last_opened;  // the device name of the latest open()

 private:
  class Stream;
  std::mutex mutex_;
  std::map<Stream*, BlockHandler> streams_;
  std::optional<std::string> default_id_ = "fake-default";
  std::function<void()> watcher_;
};

}  // namespace kivo::platform
