// The sound facilities of the Linux back end against a real PulseAudio server of the
// test's own (tests/support/pulse_session): a tone played into the fake microphone's
// sink reaches the stream's blocks, a source that goes is noticed, cues play from the
// server's cache, other applications' volumes are read and set, and a server that goes
// away and comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "platform/platform.hpp"
#include "tests/support/pulse_session.hpp"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using test::eventually;

std::vector<float> tone(double hz, double seconds, double amplitude, int rate = 16000) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return out;
}

float rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / double(s.size())));
}

// What one stream delivered, kept the way the listener keeps it: the handler copies into
// room made beforehand and takes no lock.
class Capture {
 public:
  Capture() : samples_(30 * MIC_RATE) {}
  Microphone::BlockHandler handler() {
    return [this](std::span<const float> block) {
      if (block.size() != MIC_BLOCK) odd_block_ = true;
      const std::size_t at = blocks_.load() * MIC_BLOCK;
      if (at + block.size() > samples_.size()) return;
      std::copy(block.begin(), block.end(), samples_.begin() + long(at));
      blocks_.fetch_add(1);
    };
  }
  std::size_t blocks() const { return blocks_.load(); }
  bool odd_block() const { return odd_block_.load(); }
  // The loudest block from `from` on, by RMS.
  std::span<const float> loudest(std::size_t from = 0) const {
    std::span<const float> best;
    float best_rms = -1;
    for (std::size_t b = from; b < blocks(); ++b)
      if (const float r = rms(block(b)); r > best_rms) best_rms = r, best = block(b);
    return best;
  }
  // Waits until the test tone (RMS near `expected_rms`) has played for a while after
  // block `from`, and gives a block from its middle (the first ones hold its onset);
  // empty when it never came.
  std::span<const float> hear(float expected_rms, std::size_t from = 0) const {
    std::optional<std::size_t> onset;
    eventually([&] {
      for (std::size_t b = from; !onset && b < blocks(); ++b)
        if (rms(block(b)) > 0.5f * expected_rms) onset = b;
      return onset && blocks() > *onset + 4;
    });
    return onset && blocks() > *onset + 4 ? block(*onset + 3) : std::span<const float>();
  }
  std::span<const float> block(std::size_t b) const { return {samples_.data() + b * MIC_BLOCK, MIC_BLOCK}; }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> blocks_{0};
  std::atomic<bool> odd_block_{false};
};

// Sign changes in a block: a pure tone of f Hz has about 2 f per second of them.
int crossings(std::span<const float> s) {
  int n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
  return n;
}

// The tone is in a block when its loudness and its pitch (440 Hz: 44 sign changes in
// 50 ms) are those that were played.
void expect_tone(std::span<const float> block, float expected_rms) {
  ASSERT_EQ(block.size(), std::size_t(MIC_BLOCK)) << "no tone heard";
  EXPECT_NEAR(rms(block), expected_rms, 0.25f * expected_rms);
  EXPECT_NEAR(crossings(block), 44, 3);
}

class PulseServerTest : public ::testing::Test {
 protected:
  PulseServerTest() : platform(make_platform()) {}

  // paplay playing `seconds` of 440 Hz into `sink`.
  test::Process play_tone(const std::string& sink, double seconds = 3) {
    const auto wav = session.write_wav("tone.wav", tone(440, seconds, 0.5));
    return test::Process({"paplay", "-d", sink, wav.string()});
  }

  test::PulseSession session;
  std::unique_ptr<Platform> platform;
  const float tone_rms = 0.5f / std::numbers::sqrt2_v<float>;
};

TEST_F(PulseServerTest, WhatIsPlayedIntoTheFakeMicrophoneReachesTheBlocks) {
  session.pactl({"load-module", "module-remap-source", "master=fakemic.monitor", "source_name=yeti",
                 "source_properties=\"device.description='Blue Yeti Stereo'\""});
  Microphone& mic = platform->microphone();
  // Sources by the names of the sound settings; the monitors of outputs are no microphones.
  const std::vector<InputDevice> devices = mic.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Blue Yeti Stereo");
  EXPECT_EQ(mic.default_device(), "fakemic.monitor");

  Capture by_default, by_name;
  auto stream = mic.open(std::nullopt, by_default.handler());
  auto named = mic.open(devices[0].index, by_name.handler());
  EXPECT_EQ(stream->device_name(), "Monitor of FakeMic");
  EXPECT_EQ(named->device_name(), "Blue Yeti Stereo");
  EXPECT_TRUE(stream->active());
  ASSERT_TRUE(eventually([&] { return by_default.blocks() >= 4 && by_name.blocks() >= 4; }));
  EXPECT_LT(rms(by_default.loudest()), 1e-4f);  // silence before anything plays

  auto player = play_tone("fakemic");
  expect_tone(by_default.hear(tone_rms), tone_rms);
  expect_tone(by_name.hear(tone_rms), tone_rms);
  EXPECT_FALSE(by_default.odd_block());
  EXPECT_FALSE(by_name.odd_block());

  EXPECT_THROW(mic.open(987654, Capture().handler()), MicrophoneError);
}

TEST_F(PulseServerTest, ASourceThatGoesEndsItsStreamAndTheWatchSeesTheNewDefault) {
  const int spare = session.add_sink("spare", "Spare");
  (void)spare;
  auto [status, modules] = session.pactl({"list", "modules", "short"});
  ASSERT_EQ(status, 0);
  std::string fakemic_module;
  for (const std::string& line : kivo::split_lines(modules))
    if (line.find("sink_name=fakemic ") != std::string::npos) fakemic_module = line.substr(0, line.find('\t'));
  ASSERT_FALSE(fakemic_module.empty()) << modules;

  Microphone& mic = platform->microphone();
  std::atomic<int> changes{0};
  mic.watch_default([&] { ++changes; });
  Capture first;
  auto stream = mic.open(std::nullopt, first.handler());
  ASSERT_TRUE(eventually([&] { return first.blocks() > 0; }));

  ASSERT_EQ(session.pactl({"unload-module", fakemic_module}).first, 0);
  EXPECT_TRUE(eventually([&] { return !stream->active(); }));
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
  const std::optional<std::string> now = mic.default_device();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, "fakemic.monitor");

  // Opened anew, the stream reads the new default.
  Capture second;
  auto again = mic.open(std::nullopt, second.handler());
  EXPECT_TRUE(again->active());
  auto player = play_tone(now->substr(0, now->find(".monitor")));
  expect_tone(second.hear(tone_rms), tone_rms);

  // A change made in the sound settings is seen too; an empty watcher ends the watch.
  const int before = changes.load();
  session.pactl({"set-default-source", *now == "spare.monitor" ? "speakers.monitor" : "spare.monitor"});
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
  mic.watch_default({});
}

}  // namespace
}  // namespace kivo::platform
