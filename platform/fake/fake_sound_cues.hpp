// Sound cues that are only counted: the test sees what was uploaded and what was played.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/sound_cues.hpp"

namespace kivo::platform {

class FakeSoundCues : public SoundCues {
 public:
  void upload(std::string_view name, std::string wav) override {
    std::lock_guard lock(mutex_);
    uploaded[std::string(name)] = std::move(wav);
  }
  void play(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (uploaded.count(std::string(name))) played.emplace_back(name);
  }
  std::vector<std::string> plays() {
    std::lock_guard lock(mutex_);
    return played;
  }

  std::map<std::string, std::string> uploaded;
  std::vector<std::string> played;  // names of known cues, in order

 private:
  std::mutex mutex_;
};

}  // namespace kivo::platform
