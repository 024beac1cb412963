#include "platform/fake/fake_microphone.hpp"

#include <algorithm>

namespace kivo::platform {

class FakeMicrophone::Stream : public InputStream {
 public:
  Stream(FakeMicrophone& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  ~Stream() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.streams_.erase(this);
  }
  bool active() override {
    std::lock_guard lock(owner_.mutex_);
    return !broken;
  }
  std::string device_name() override { return name_; }

  bool broken = false;  // under the owner's lock

 private:
  FakeMicrophone& owner_;
  std::string name_;
};

std::vector<InputDevice> FakeMicrophone::devices(bool refresh) {
  std::lock_guard lock(mutex_);
  if (refresh) ++refreshes;
  if (fail_list) throw MicrophoneError("fake device list unavailable");
  return device_list;
}

std::unique_ptr<InputStream> FakeMicrophone::open(std::optional<int> index, BlockHandler on_block) {
  std::lock_guard lock(mutex_);
  if (fail_open) throw MicrophoneError("fake microphone cannot be opened");
  const int wanted = index.value_or(default_index);
  const auto it = std::find_if(device_list.begin(), device_list.end(),
                               [&](const InputDevice& d) { return d.index == wanted; });
  if (it == device_list.end()) throw MicrophoneError("no input device " + std::to_string(wanted));
  auto stream = std::make_unique<Stream>(*this, it->name);
  streams_[stream.get()] = std::move(on_block);
  last_opened = it->name;
  return stream;
}

std::optional<std::string> FakeMicrophone::default_device() {
  std::lock_guard lock(mutex_);
  return default_id_;
}

void FakeMicrophone::watch_default(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(changed);
}

void FakeMicrophone::feed(std::span<const float> block) {
  std::lock_guard lock(mutex_);
  for (auto& [stream, handler] : streams_)
    if (!stream->broken && handler) handler(block);
}

void FakeMicrophone::set_default(std::optional<std::string> id) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mutex_);
    default_id_ = std::move(id);
    watcher = watcher_;
  }
  if (watcher) watcher();
}

void FakeMicrophone::break_streams() {
  std::lock_guard lock(mutex_);
  for (auto& entry : streams_) entry.first->broken = true;
}

int FakeMicrophone::open_streams() {
  std::lock_guard lock(mutex_);
  return int(streams_.size());
}

}  // namespace kivo::platform
