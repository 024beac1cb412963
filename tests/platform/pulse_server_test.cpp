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
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_sound_cues.hpp"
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

// A WAV file's bytes, as the cues are given to upload().
std::string wav_bytes(test::PulseSession& session, const std::vector<float>& samples) {
  return read_file(session.write_wav("cue.wav", samples));
}

bool has_sample(test::PulseSession& session, const std::string& name) {
  return session.pactl({"list", "samples", "short"}).second.find(name) != std::string::npos;
}

TEST_F(PulseServerTest, CuesPlayFromTheServersCacheAsStreamsOfNoOtherApplication) {
  SoundCues& cues = platform->sounds();
  cues.upload("bat", wav_bytes(session, tone(440, 2, 0.5)));
  EXPECT_TRUE(has_sample(session, "kivo-bat"));
  EXPECT_THROW(cues.upload("hong", "RIFF....WAVEjunk"), std::invalid_argument);
  cues.play("khong-co");  // an unknown cue plays nothing and says nothing

  // The cue goes to the default output; its monitor is heard as the microphone here.
  session.pactl({"set-default-source", "speakers.monitor"});
  Capture heard;
  auto stream = platform->microphone().open(std::nullopt, heard.handler());
  ASSERT_TRUE(eventually([&] { return heard.blocks() > 0; }));
  cues.play("bat");
  expect_tone(heard.hear(tone_rms), tone_rms);

  // While it plays, it is no stream of another application, so ducking leaves it alone.
  std::vector<AppStream> playing;
  ASSERT_TRUE(eventually([&] { return !(playing = platform->volume().streams()).empty(); }));
  for (const AppStream& s : playing)
    EXPECT_TRUE(s.process == 0 || s.process == std::uint32_t(::getpid())) << s.process << " " << s.process_name;
}

TEST_F(PulseServerTest, OtherApplicationsVolumesAreReadAndSetOnTheServersScale) {
  // 0.5 of full amplitude is 0.794 on the server's cubic scale.
  const std::string half = std::to_string(pulse::from_linear(0.5));
  test::Process player({"paplay", "--raw", "--volume=" + half, "/dev/zero"});
  test::Process elsewhere({"paplay", "--raw", "-d", "fakemic", "/dev/zero"});  // not the default output
  AppVolume& volume = platform->volume();
  std::vector<AppStream> found;
  ASSERT_TRUE(eventually([&] {
    found = volume.streams();
    return !found.empty();
  }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].process, std::uint32_t(player.pid()));
  EXPECT_FALSE(found[0].process_name.empty());
  EXPECT_TRUE(found[0].playing);
  EXPECT_NEAR(found[0].volume, 0.5f, 1e-4f);

  // Its two channels out of balance: setting the volume keeps the balance.
  session.pactl({"set-sink-input-volume", std::to_string(found[0].id), half,
                 std::to_string(pulse::from_linear(0.25))});
  volume.set_volume(found[0].id, 0.1f);
  const std::string listed = session.pactl({"list", "sink-inputs"}).second;
  const std::string expected = "front-left: " + std::to_string(pulse::from_linear(0.1)) + " /";
  const std::string expected_right = "front-right: " + std::to_string(pulse::from_linear(0.05)) + " /";
  EXPECT_NE(listed.find(expected), std::string::npos) << listed;
  EXPECT_NE(listed.find(expected_right), std::string::npos) << listed;
  EXPECT_NEAR(volume.streams().at(0).volume, 0.1f, 1e-4f);

  const auto gone = found[0].id;
  player.stop();
  EXPECT_TRUE(eventually([&] { return volume.streams().empty(); }));
  EXPECT_THROW(volume.set_volume(gone, 0.5f), VolumeError);
}

TEST_F(PulseServerTest, WhileTheServerIsGoneEveryCallSaysSoAndAllWorksAgainWhenItIsBack) {
  Microphone& mic = platform->microphone();
  SoundCues& cues = platform->sounds();
  AppVolume& volume = platform->volume();
  cues.upload("bat", wav_bytes(session, tone(880, 0.07, 0.12)));
  std::atomic<int> changes{0};
  mic.watch_default([&] { ++changes; });
  Capture before;
  auto stream = mic.open(std::nullopt, before.handler());
  ASSERT_TRUE(eventually([&] { return before.blocks() > 0; }));

  session.stop();
  EXPECT_TRUE(eventually([&] { return !stream->active(); }));
  EXPECT_THROW(mic.devices(), MicrophoneError);
  EXPECT_THROW(mic.default_device(), MicrophoneError);
  EXPECT_THROW(mic.open(std::nullopt, Capture().handler()), MicrophoneError);
  EXPECT_THROW(volume.streams(), VolumeError);
  EXPECT_THROW(cues.upload("tat", wav_bytes(session, tone(620, 0.07, 0.12))), PlatformUnavailable);
  try {
    volume.streams();
  } catch (const VolumeError& e) {
    EXPECT_NE(std::string(e.what()).find("máy chủ âm thanh"), std::string::npos) << e.what();
  }
  cues.play("bat");  // neither waits nor throws

  session.start();
  EXPECT_TRUE(eventually([&] {
    try {
      return mic.default_device() == "fakemic.monitor";
    } catch (const MicrophoneError&) {
      return false;
    }
  }));
  EXPECT_TRUE(volume.streams().empty());
  // The server came back without our cues: playing one uploads them again, the one the
  // server could not take while it was gone too.
  EXPECT_TRUE(eventually([&] {
    cues.play("bat");
    return has_sample(session, "kivo-bat") && has_sample(session, "kivo-tat");
  }));
  Capture after;
  auto again = mic.open(std::nullopt, after.handler());
  auto player = play_tone("fakemic");
  expect_tone(after.hear(tone_rms), tone_rms);
  // The watch is on the new server's events too.
  const int seen = changes.load();
  session.add_sink("spare", "Spare");
  session.pactl({"set-default-source", "spare.monitor"});
  EXPECT_TRUE(eventually([&] { return changes.load() > seen; }));
  mic.watch_default({});
}

}  // namespace
}  // namespace kivo::platform
