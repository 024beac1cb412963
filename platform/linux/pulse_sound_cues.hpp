// Sound cues from PulseAudio's sample cache: each cue is uploaded to the server once and
// then played by name, so that playing costs one short message and never waits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/pulse_connection.hpp"
#include "platform/sound_cues.hpp"

namespace kivo::platform::pulse {

// The sound of a WAV file: PCM, 16-bit little-endian samples.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::string_view samples;  // inside the file's bytes
};
// Throws std::invalid_argument when `bytes` is no such file.
Wav parse_wav(std::string_view bytes);

std::unique_ptr<SoundCues> make_sound_cues(std::shared_ptr<Connection> connection);

}  // namespace kivo::platform::pulse
