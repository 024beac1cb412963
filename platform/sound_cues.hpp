// Short sounds played from memory: cues are given once, then played by name without
// waiting for them to end.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

class SoundCues {
 public:
  virtual ~SoundCues() = default;
  // Keeps the sound `wav` (the bytes of a WAV file: PCM, 16-bit) under `name`, replacing
  // what the name held. Throws PlatformUnavailable when no sound system can be reached,
  // std::invalid_argument when the bytes are no WAV file it can play.
  virtual void upload(std::string_view name, std::string wav) = 0;
  // Starts the cue and returns at once; the sound plays on the sound system's side. An
  // unknown name, or a sound system that went away, plays nothing and never throws.
  // Callable from any thread.
  virtual void play(std::string_view name) = 0;
};

}  // namespace kivo::platform
