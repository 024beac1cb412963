// kivo-whisper as other tools run it: JSON on stdout, one line on stderr when it fails.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/npy.hpp"
#include "test_models.hpp"

namespace {

struct CliRun {
    int status;
    std::string out, err;
};

CliRun run(const std::string& arguments) {
    const std::string dir = engine_test::temp_folder("cli");
    const std::string command = std::string(KIVO_BINARY_DIR) + "/program/kivo-whisper " + arguments + " 2>" + dir + "/err";
    FILE* p = popen(command.c_str(), "r");
    CliRun r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    r.status = WEXITSTATUS(pclose(p));
    std::ifstream e(dir + "/err");
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return r;
}

std::string features_file(const std::vector<size_t>& shape, const std::string& name) {
    const auto f = engine_test::random_features(80, 400, 3);
    const std::string path = engine_test::temp_folder("cli-features-" + name) + "/f.npy";
    engine::write_npy(path, shape, f.data.data());
    return path;
}

TEST(Cli, PrintsTheTranscriptionAsJson) {
    const std::string model = engine_test::test_model("--shape micro --tokenizer");
    const std::string common = " --model " + model + " --beam 2 --temperatures 0 --max-new-tokens 5 --encoder-stats";
    const CliRun a = run("--features " + features_file({80, 400}, "a") + common + " --detect-language");
    ASSERT_EQ(a.status, 0) << a.err;
    const auto j = nlohmann::json::parse(a.out);
    for (const char* key : {"language", "language_probability", "language_probs", "windows", "segments", "encoder"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["language_probs"].size(), 99u);
    EXPECT_EQ(j["encoder"]["shape"], nlohmann::json::parse("[1, 1500, 64]"));
    ASSERT_EQ(j["windows"].size(), 1u);
    for (const char* key : {"seek", "prompt", "tokens", "no_speech_prob", "avg_logprob", "sum_logprob", "temperature"})
        EXPECT_TRUE(j["windows"][0].contains(key)) << key;
    // [1, mels, frames] is the same array as [mels, frames].
    const CliRun b = run("--features " + features_file({1, 80, 400}, "b") + common + " --detect-language");
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(nlohmann::json::parse(b.out)["windows"], j["windows"]);
}

// A 16-bit PCM WAV file of a tone.
std::string wav_file(int rate, int channels, const std::string& name) {
    const int frames = rate / 2;
    std::string data;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const int16_t v = int16_t(8000 * std::sin(0.05 * i));
            data.append(reinterpret_cast<const char*>(&v), 2);
        }
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::string header = "RIFF" + u32(uint32_t(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) +
                               u16(uint16_t(channels)) + u32(uint32_t(rate)) + u32(uint32_t(rate * channels * 2)) +
                               u16(uint16_t(channels * 2)) + u16(16) + "data" + u32(uint32_t(data.size()));
    const std::string path = engine_test::temp_folder("cli-wav-" + name) + "/a.wav";
    std::ofstream(path, std::ios::binary) << header << data;
    return path;
}

TEST(Cli, TranscribesAWavFile) {
    const std::string model = engine_test::test_model("--shape micro");
    const std::string common = " --model " + model + " --language en --beam 1 --temperatures 0 --max-new-tokens 3";
    const CliRun stereo = run("--audio " + wav_file(16000, 2, "stereo") + common);
    ASSERT_EQ(stereo.status, 0) << stereo.err;
    const auto j = nlohmann::json::parse(stereo.out);
    EXPECT_EQ(j["language"], "en");
    EXPECT_NEAR(j["duration"].get<double>(), 0.5, 1e-9);
    const CliRun other_rate = run("--audio " + wav_file(44100, 1, "44k") + common);
    EXPECT_NE(other_rate.status, 0);
    EXPECT_NE(other_rate.err.find("44100 Hz"), std::string::npos) << other_rate.err;
}

TEST(Cli, FailuresAreOneLineAndANonZeroExit) {
    const std::string model = engine_test::test_model("--shape micro");
    const std::string wrong_mels = engine_test::temp_folder("cli-mels") + "/f.npy";
    const auto f = engine_test::random_features(64, 10, 1);
    engine::write_npy(wrong_mels, {64, 10}, f.data.data());
    const std::string cases[] = {
        "--model /nonexistent --features x.npy",
        "--model " + model + " --features /nonexistent.npy",
        "--model " + model + " --features " + wrong_mels,
        "--model " + model + " --audio /nonexistent.wav",
        "--model " + model + " --features " + wrong_mels + " --beam x",
        "--model " + model,
        "--model " + model + " --features " + wrong_mels + " --device cuda",
        "--bogus",
    };
    for (const auto& c : cases) {
        const CliRun r = run(c);
        EXPECT_NE(r.status, 0) << c;
        EXPECT_TRUE(r.out.empty()) << c;
        EXPECT_EQ(r.err.rfind("kivo-whisper: ", 0), 0u) << c << ": " << r.err;
    }

    // 44 bytes of FLAC whose header claims 12 billion frames at 16 kHz and holds none.
    std::string flac = "fLaC";
    flac += std::string("\x80\x00\x00\x22\x10\x00\x10\x00", 8) + std::string(6, '\0');
    const uint64_t info = (uint64_t(16000) << 44) | (uint64_t(15) << 36) | 12000000000ULL;
    for (int i = 7; i >= 0; --i) flac += char((info >> (8 * i)) & 0xFF);
    flac += std::string(16, '\0') + std::string("\xFF\xF8", 2);
    const std::string path = engine_test::temp_folder("cli-flac") + "/claims.flac";
    std::ofstream(path, std::ios::binary) << flac;
    const CliRun r = run("--model " + model + " --audio " + path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("none of the 12000000000 frames"), std::string::npos) << r.err;
}

}  // namespace
