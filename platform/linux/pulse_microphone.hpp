// The microphone through PulseAudio: the sources of the sound server under the names the
// user knows from the desktop's sound settings ("Blue Yeti Stereo"), a record stream in
// 800-frame blocks, and the default source with a notice when it changes.
#pragma once

#include <memory>

#include "platform/linux/pulse_connection.hpp"
#include "platform/microphone.hpp"

namespace kivo::platform::pulse {

std::unique_ptr<Microphone> make_microphone(std::shared_ptr<Connection> connection);

// Cuts the bytes the server hands over, in pieces of any size, into blocks of
// MIC_BLOCK samples for the handler. It holds one block and allocates nothing.
class BlockCutter {
 public:
  explicit BlockCutter(const Microphone::BlockHandler& handler) : handler_(handler) {}
  // `data` nullptr: a hole in the stream (lost samples), given as silence.
  void take(const void* data, std::size_t bytes);

 private:
  const Microphone::BlockHandler& handler_;
  float block_[MIC_BLOCK] = {};
  std::size_t filled_ = 0;  // bytes of block_
};

}  // namespace kivo::platform::pulse
