// The voice-activity filter on recorded speech set in quiet room noise.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/engine.hpp"
#include "engine/npy.hpp"
#include "engine/vad.hpp"
#include "test_models.hpp"

namespace {

constexpr int kRate = 16000;

// An espeak-ng sentence, without the silence espeak leaves after it.
const std::vector<float>& speech() {
    static const auto s = [] {
        auto v = engine::read_npy(engine_test::oracle_dir() + "/features/speech_audio16k.npy").data;
        while (!v.empty() && std::abs(v.back()) < 0.02f) v.pop_back();
        return v;
    }();
    return s;
}

// Noise at about -60 dBFS, as a quiet room through a laptop microphone.
std::vector<float> noise(double seconds, unsigned seed, float level = 0.001f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, level);
    std::vector<float> v(size_t(seconds * kRate));
    for (auto& x : v) x = d(rng);
    return v;
}

// Pieces laid end to end; returns where each piece starts, in seconds.
std::vector<double> lay(std::vector<float>& out, const std::vector<std::vector<float>>& pieces) {
    std::vector<double> starts;
    for (const auto& p : pieces) {
        starts.push_back(double(out.size()) / kRate);
        out.insert(out.end(), p.begin(), p.end());
    }
    return starts;
}

std::vector<float> with_room(std::vector<float> s, unsigned seed) {
    const auto n = noise(double(s.size()) / kRate, seed);
    for (size_t i = 0; i < s.size(); ++i) s[i] += n[i];
    return s;
}

TEST(Vad, FindsSpeechInNoiseWithItsPadding) {
    for (float gain : {1.0f, 0.05f}) {  // a loud and a distant speaker
        SCOPED_TRACE(gain);
        std::vector<float> quiet = speech();
        for (auto& x : quiet) x *= gain;
        std::vector<float> audio;
        const auto at = lay(audio, {noise(1.5, 1), with_room(quiet, 2), noise(1.5, 3)});
        engine::VadOptions o;
        o.min_silence_ms = 500;
        const auto chunks = engine::detect_speech(audio, o);
        ASSERT_EQ(chunks.size(), 1u);
        const double start = double(chunks[0].start) / kRate, end = double(chunks[0].end) / kRate;
        const double speech_end = at[1] + double(speech().size()) / kRate;
        EXPECT_GT(start, at[1] - 0.45);   // the padding, little more
        EXPECT_LT(start, at[1] + 0.05);   // espeak starts speaking at once
        EXPECT_GT(end, speech_end - 0.15);
        EXPECT_LT(end, speech_end + 0.45);
    }
}

// The minimum silence decides whether a pause splits the speech.
TEST(Vad, PausesShorterThanTheMinimumSilenceStayInside) {
    struct Case { double pause; int min_silence_ms; size_t chunks; } cases[] = {
        {0.3, 500, 1}, {1.5, 500, 2}, {1.5, 2000, 1}, {3.0, 2000, 2},
    };
    for (const auto& c : cases) {
        std::vector<float> audio;
        lay(audio, {noise(1, 1), with_room(speech(), 2), noise(c.pause, 3), with_room(speech(), 4), noise(1, 5)});
        engine::VadOptions o;
        o.min_silence_ms = c.min_silence_ms;
        EXPECT_EQ(engine::detect_speech(audio, o).size(), c.chunks) << c.pause << " s pause, " << c.min_silence_ms << " ms";
    }
}

// A long sustained vowel (no pause at all) stays speech from end to end.
TEST(Vad, SustainedVoiceIsNotTakenForTheNoiseFloor) {
    std::vector<float> vowel(size_t(6.0 * kRate));
    for (size_t i = 0; i < vowel.size(); ++i) {
        const double t = double(i) / kRate, f0 = 140 + 10 * std::sin(2 * M_PI * 5 * t);
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
        vowel[i] = float(0.1 * v);
    }
    std::vector<float> audio;
    const auto at = lay(audio, {noise(1, 1), with_room(vowel, 2), noise(1, 3)});
    engine::VadOptions o;
    o.min_silence_ms = 500;
    const auto chunks = engine::detect_speech(audio, o);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_LT(double(chunks[0].start) / kRate, at[1] + 0.05);
    EXPECT_GT(double(chunks[0].end) / kRate, at[2] - 0.05);
}

TEST(Vad, NoiseAloneIsNotSpeech) {
    std::vector<float> audio;
    // Room noise, then a fan coming on 26 dB louder, then digital silence.
    lay(audio, {noise(2, 1), noise(2, 2, 0.02f), std::vector<float>(16000, 0.0f)});
    EXPECT_TRUE(engine::detect_speech(audio, {}).empty());
    EXPECT_TRUE(engine::detect_speech({}, {}).empty());
    // A muted start does not make the room's noise stand out, even a rumbling one.
    std::vector<float> rumble = noise(3, 4, 0.01f);
    for (size_t i = 1; i < rumble.size(); ++i) rumble[i] += 0.9f * rumble[i - 1];
    std::vector<float> muted(32000, 0.0f);
    lay(muted, {rumble});
    EXPECT_TRUE(engine::detect_speech(muted, {}).empty());
}

TEST(Vad, ShortBurstsAreDropped) {
    std::vector<float> click(800);  // 50 ms of a loud buzz
    for (size_t i = 0; i < click.size(); ++i) click[i] = 0.3f * std::sin(2 * M_PI * 220 * double(i) / kRate);
    std::vector<float> audio;
    lay(audio, {noise(1, 1), with_room(click, 2), noise(1, 3)});
    EXPECT_TRUE(engine::detect_speech(audio, {}).empty());
}

TEST(SpeechTimeMap, MapsJoinedTimesBack) {
    const engine::SpeechTimeMap map({{16000, 32000}, {48000, 64000}}, kRate);
    EXPECT_DOUBLE_EQ(map.original(0.0), 1.0);
    EXPECT_DOUBLE_EQ(map.original(0.5), 1.5);
    EXPECT_DOUBLE_EQ(map.original(1.0), 3.0);        // a start on the joint: the later chunk
    EXPECT_DOUBLE_EQ(map.original(1.0, true), 2.0);  // an end on the joint: the earlier one
    EXPECT_DOUBLE_EQ(map.original(1.25), 3.25);
}

// Speech far into a recording comes back with times of the original audio.
TEST(VadTranscription, SegmentsKeepOriginalTimes) {
    const auto model = engine::Model::load(engine_test::test_model("--shape micro --tokenizer"));
    std::vector<float> audio;
    const auto at = lay(audio, {noise(40, 1), with_room(speech(), 2), noise(5, 3)});
    engine::TranscribeOptions o;
    o.language = "en";
    o.beam_size = 1;
    o.temperatures = {0};
    o.no_speech_threshold = NAN;
    o.without_timestamps = true;
    o.max_new_tokens = 4;
    o.vad_filter = true;
    o.vad.min_silence_ms = 500;
    engine::Transcription t = engine::transcribe(model, audio, o);
    const auto segments = t.all();
    EXPECT_NEAR(t.info().duration, 45 + double(speech().size()) / kRate, 0.01);
    EXPECT_LT(t.info().duration_after_vad, 4.0);
    ASSERT_EQ(t.windows().size(), 1u);
    for (const auto& s : segments) {
        EXPECT_GT(s.start, at[1] - 0.5);
        EXPECT_LT(s.end, at[2] + 0.5);
    }
}

}  // namespace
