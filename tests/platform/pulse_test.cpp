// The PulseAudio back end's pieces that need no server: cutting the server's pieces of
// audio into the handler's blocks, and reading the cues' WAV files.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/pulse_microphone.hpp"
#include "platform/linux/pulse_sound_cues.hpp"

namespace kivo::platform::pulse {
namespace {

TEST(PulseBlocks, PiecesOfAnySizeComeOutAsWholeBlocksInOrder) {
  std::vector<float> got;
  std::vector<std::size_t> sizes;
  const Microphone::BlockHandler handler = [&](std::span<const float> b) {
    sizes.push_back(b.size());
    got.insert(got.end(), b.begin(), b.end());
  };
  BlockCutter cutter(handler);
  std::vector<float> sent(3 * MIC_BLOCK + 123);
  std::iota(sent.begin(), sent.end(), 1.0f);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sent.data());
  // Pieces as the server may cut them: less than a block, across two, a split sample, and
  // more than a whole block at once.
  const std::size_t pieces[] = {1000, 3000, 2, 5, 4 * MIC_BLOCK + 17};
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    cutter.take(bytes + at, n);
    at += n;
  }
  cutter.take(bytes + at, sent.size() * sizeof(float) - at);
  ASSERT_EQ(sizes, std::vector<std::size_t>(3, MIC_BLOCK));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));

  // A hole (samples the server lost) keeps the time: it comes as silence. The 123
  // samples left over above start the next block.
  cutter.take(nullptr, (MIC_BLOCK - 123) * sizeof(float));
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(got[3 * MIC_BLOCK], sent[3 * MIC_BLOCK]);
  EXPECT_EQ(got[3 * MIC_BLOCK + 122], sent.back());
  EXPECT_EQ(got[3 * MIC_BLOCK + 123], 0.0f);
  EXPECT_EQ(got.back(), 0.0f);
}

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A WAV file with the given format fields, an optional extra chunk before "data".
std::string wav(int format, int channels, int rate, int bits, const std::string& samples,
                const std::string& extra = "") {
  const std::string fmt = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                          le(channels * bits / 8, 2) + le(bits, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + extra + "data" +
                           le(static_cast<std::uint32_t>(samples.size()), 4) + samples;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

TEST(PulseCues, WavFilesAreReadOrRefused) {
  const std::string samples = le(3932, 2) + le(0xfffe, 2) + le(7, 2);
  const std::string file = wav(1, 1, 16000, 16, samples, "LIST" + le(3, 4) + std::string("abc\0", 4));
  const Wav mono = parse_wav(file);  // its samples are a view into the file's bytes
  EXPECT_EQ(mono.rate, 16000);
  EXPECT_EQ(mono.channels, 1);
  EXPECT_EQ(mono.samples, samples);  // the odd-sized chunk before it is skipped with its pad byte
  // A stereo file keeps whole frames only.
  const std::string stereo = wav(1, 2, 44100, 16, samples);
  EXPECT_EQ(parse_wav(stereo).samples, samples.substr(0, 4));

  const std::string refused[] = {
      "", "RIFF1234WAVE", "not a wav file at all",
      wav(3, 1, 16000, 32, samples),  // float samples
      wav(1, 1, 16000, 8, samples),   // 8-bit
      wav(1, 0, 16000, 16, samples),
      wav(1, 1, 16000, 16, ""),
      wav(1, 1, 16000, 16, samples).substr(0, 40),  // cut inside the data
  };
  for (const std::string& bytes : refused) EXPECT_THROW(parse_wav(bytes), std::invalid_argument) << bytes.size();
}

}  // namespace
}  // namespace kivo::platform::pulse
