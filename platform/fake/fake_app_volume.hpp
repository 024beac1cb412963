// Playback streams held in memory: the test lists the applications that play, and reads
// back the volumes that were set.
#pragma once

#include <algorithm>
#include <mutex>

#include "platform/app_volume.hpp"

namespace kivo::platform {

class FakeAppVolume : public AppVolume {
 public:
  std::vector<AppStream> streams() override {
    std::lock_guard lock(mutex_);
    if (fail) throw VolumeError("fake sound server unavailable");
    return list;
  }
  void set_volume(std::uint64_t stream, float volume) override {
    std::lock_guard lock(mutex_);
    if (fail) throw VolumeError("fake sound server unavailable");
    auto it = std::find_if(list.begin(), list.end(), [&](const AppStream& s) { return s.id == stream; });
    if (it == list.end()) throw VolumeError("no stream " + std::to_string(stream));
    it->volume = std::clamp(volume, 0.0f, 4.0f);  // as a server that allows 400 %
    ++sets;
  }
  float volume_of(std::uint64_t stream) {
    std::lock_guard lock(mutex_);
    for (const AppStream& s : list)
      if (s.id == stream) return s.volume;
    return -1.0f;
  }

  std::vector<AppStream> list;  // set up by the test
  bool fail = false;
  int sets = 0;

 private:
  std::mutex mutex_;
};

}  // namespace kivo::platform
