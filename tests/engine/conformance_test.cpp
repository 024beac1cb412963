// The engine against what CTranslate2 computed on the same model and features
// (tests/data/oracle). Ids must be identical; figures agree within 1e-4 (float32).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/decoding/generate.hpp"
#include "engine/engine.hpp"
#include "engine/model/whisper_model.hpp"
#include "engine/npy.hpp"
#include "test_models.hpp"

namespace {

using engine_test::oracle_dir;

// This bound is absolute for encoder values, logits, scores and language probabilities. For the
// no-speech probability the tests multiply it by the expected value, which makes it relative.
constexpr double kTolerance = 1e-4;

// The static local loads the model on the first call and keeps it for the rest of the process, so
// the tests share one float32 instance and must treat it as read-only.
const std::shared_ptr<const engine::Model>& oracle_model() {
    static const auto model = engine::Model::load(oracle_dir() + "/model", {.threads = 2});
    return model;
}

// The name of an input selects its reference figures. If the file cannot be opened, parse() gets
// no text and throws, so the test fails here and not later on empty values.
nlohmann::json expected(const std::string& input) {
    std::ifstream in(oracle_dir() + "/expected/" + input + "_float32.json");
    return nlohmann::json::parse(in);
}

// The parameter is the name of an input. SetUp runs before each test and rebuilds the whole chain
// from features to encoder output to cross cache, so no test sees state left by another.
class Oracle : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        e = expected(GetParam());
        features = engine_test::read_features_npy(oracle_dir() + "/features/" + GetParam() + ".npy");
        encoded = engine::encode_window(*oracle_model(), features);
        const auto& m = oracle_model()->impl();
        // The encoder output is one flat array of positions times width, and the cross cache needs
        // the number of positions: 200 * width floats divided by width give 200.
        cross = m.decoder.cross(encoded, int(encoded.size() / m.encoder.width));
        prompt = e["prompt_ids"].get<std::vector<int>>();
    }

    // Both searches start from the reference prompt and the cross cache made in SetUp, so they
    // differ in the beam size alone.
    engine::GenerateResult generate(int beam) {
        engine::GenerateOptions g;
        g.beam_size = beam;
        g.max_length = 40;
        return engine::generate(oracle_model()->impl(), cross, prompt, g);
    }

    nlohmann::json e;
    engine::Features features;
    std::vector<float> encoded;
    engine::CrossCache cross;
    std::vector<int> prompt;
};

TEST_P(Oracle, EncoderOutputMatches) {
    const engine::NpyArray want = engine::read_npy(oracle_dir() + "/expected/" + GetParam() + "_float32_encoder.npy");
    // The sizes must agree before the loop, which uses one index for both arrays.
    ASSERT_EQ(want.data.size(), encoded.size());
    double worst = 0;
    for (size_t i = 0; i < encoded.size(); ++i) worst = std::max(worst, std::abs(double(encoded[i]) - want.data[i]));
    EXPECT_LT(worst, kTolerance);
}

TEST_P(Oracle, LanguageProbabilitiesMatch) {
    const auto probs = engine::detect_language_features(*oracle_model(), features);
    const auto& all = e["detect_language_all"];
    ASSERT_EQ(probs.size(), all.size());
    // The engine returns bare codes while the reference keys carry the markers, so "en" is looked
    // up as "<|en|>".
    for (const auto& [code, p] : probs) EXPECT_NEAR(p, all["<|" + code + "|>"].get<double>(), kTolerance) << code;
    // The engine's list must come with the most probable language first, because callers take
    // front() as the detected one.
    EXPECT_EQ("<|" + probs.front().first + "|>", e["detect_language_top10"][0][0].get<std::string>());
}

TEST_P(Oracle, GreedyDecodingMatches) {
    const auto r = generate(1);
    const auto& g = e["generate_beam1"];
    EXPECT_EQ(r.tokens, g["sequences_ids"][0].get<std::vector<int>>());
    EXPECT_NEAR(r.score, g["scores"][0].get<double>(), kTolerance);
    // The tolerance is relative here: an expected 0.001 allows a difference of only 1e-7, where
    // the plain bound would accept even 0 for a very small probability.
    EXPECT_NEAR(r.no_speech_prob, g["no_speech_prob"].get<double>(), kTolerance * g["no_speech_prob"].get<double>());
}

TEST_P(Oracle, BeamSearchMatches) {
    const auto r = generate(5);
    const auto& g = e["generate_beam5"];
    // Only the best of the returned hypotheses, at index 0, is compared.
    EXPECT_EQ(r.tokens, g["sequences_ids"][0].get<std::vector<int>>());
    EXPECT_NEAR(r.score, g["scores"][0].get<double>(), kTolerance);
    EXPECT_NEAR(r.no_speech_prob, g["no_speech_prob"].get<double>(), kTolerance * g["no_speech_prob"].get<double>());
}

// Each greedy step: the logits of the five best tokens and the log-sum-exp after the
// suppression of the model's lists.
TEST_P(Oracle, GreedyStepLogitsMatch) {
    const auto& m = oracle_model()->impl();
    const auto tokens = e["generate_beam1"]["sequences_ids"][0].get<std::vector<int>>();
    const auto& steps = e["generate_beam1"]["steps"];
    // There must be one recorded step per token: the prefix below takes the first s tokens and
    // must not run past their end.
    ASSERT_EQ(steps.size(), tokens.size());
    for (size_t s = 0; s < steps.size(); ++s) {
        // Step s is computed anew from the prompt plus the first s reference tokens; step 2 of a,
        // b, c is fed prompt, a, b. A wrong choice by the engine therefore cannot spread to later
        // steps.
        std::vector<int> p = prompt;
        p.insert(p.end(), tokens.begin(), tokens.begin() + long(s));
        std::vector<float> logits = engine::first_step_logits(*oracle_model(), encoded, p);
        // The recorded logits are those before suppression, so this comparison has to come before
        // the loops that overwrite entries.
        for (const auto& top : steps[s]["top5_id_logit_logprob"])
            EXPECT_NEAR(logits[top[0].get<int>()], top[1].get<double>(), kTolerance) << "step " << s;
        // With the lowest finite float as its logit, a suppressed token adds nothing to the sum of
        // exponentials.
        for (int id : m.suppress_ids) logits[id] = std::numeric_limits<float>::lowest();
        // The second list applies to the first generated token alone; from step 1 on its tokens
        // are allowed again.
        if (s == 0)
            for (int id : m.suppress_ids_begin) logits[id] = std::numeric_limits<float>::lowest();
        std::vector<float> lp(logits.size());
        // log_softmax returns the log-sum-exp and writes the log-probabilities to lp, which serves
        // only as its output buffer here.
        EXPECT_NEAR(engine::log_softmax(logits.data(), logits.size(), lp.data()), steps[s]["logsumexp"].get<double>(),
                    kTolerance) << "step " << s;
    }
}

// Each value is also the stem of the file names: "zeros" reads features/zeros.npy and
// expected/zeros_float32.json.
INSTANTIATE_TEST_SUITE_P(Inputs, Oracle, ::testing::Values("zeros", "random", "speech"));

// The front end made speech.npy from speech_audio16k.npy; the frames past the audio are
// the window's zero padding.
TEST(OracleFrontEnd, LogMelOfTheSpeechMatches) {
    const engine::NpyArray audio = engine::read_npy(oracle_dir() + "/features/speech_audio16k.npy");
    const engine::Features want = engine_test::read_features_npy(oracle_dir() + "/features/speech.npy");
    const engine::Features got = engine::log_mel(audio.data, 80);
    // The engine returns only the frames of the audio, without padding to the window, so its rows
    // are 279 long and those of the reference 3000. Frame 0 of band 1 is at index 279 in one and
    // 3000 in the other.
    ASSERT_EQ(got.frames, 279);
    double worst = 0;
    for (int m = 0; m < 80; ++m)
        for (int f = 0; f < got.frames; ++f)
            worst = std::max(worst, std::abs(double(got.data[size_t(m) * got.frames + f]) - want.data[size_t(m) * 3000 + f]));
    EXPECT_LT(worst, kTolerance);
    // Frame 279 is the first one past the audio, and it must be exactly zero in every band.
    for (int m = 0; m < 80; ++m) EXPECT_EQ(want.data[size_t(m) * 3000 + 279], 0.0f);
}

}  // namespace

namespace {

// The 8-bit path on the same inputs. Its logits differ from float32 by the rounding of
// weights and activations to 8 bits; kInt8LogitTolerance bounds that on this model
// (measured worst about a third of it). Where float32's best token leads the second by
// more than twice the bound, int8 must pick the same token.
constexpr double kInt8LogitTolerance = 0.05;

// This is a second instance beside the float32 one, also loaded once and kept, so either suite can
// run without the other.
const std::shared_ptr<const engine::Model>& oracle_model_int8() {
    static const auto model = engine::Model::load(oracle_dir() + "/model", {.compute_type = "int8", .threads = 2});
    return model;
}

class OracleInt8 : public ::testing::TestWithParam<std::string> {};

// The prefixes come from float32's tokens, not from int8's own choices. Both sides thus see the
// same input at each step, and the difference in logits is due to precision alone.
TEST_P(OracleInt8, LogitsFollowFloat32AlongItsGreedyPath) {
    const nlohmann::json e = expected(GetParam());
    const engine::Features features =
        engine_test::read_features_npy(oracle_dir() + "/features/" + GetParam() + ".npy");
    const auto encoded = engine::encode_window(*oracle_model_int8(), features);
    const auto prompt = e["prompt_ids"].get<std::vector<int>>();
    const auto tokens = e["generate_beam1"]["sequences_ids"][0].get<std::vector<int>>();
    const auto& steps = e["generate_beam1"]["steps"];
    double worst = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        std::vector<int> p = prompt;
        p.insert(p.end(), tokens.begin(), tokens.begin() + long(s));
        const std::vector<float> logits = engine::first_step_logits(*oracle_model_int8(), encoded, p);
        const auto& top = steps[s]["top5_id_logit_logprob"];
        for (const auto& t : top) worst = std::max(worst, std::abs(logits[t[0].get<int>()] - t[1].get<double>()));
        // If each logit moves by less than 0.05, a gap can shrink by less than 0.10. Logits 5.20
        // and 5.08 become 5.15 and 5.13 at worst and keep their order; with a smaller gap the
        // order may change, so it is not checked.
        const double margin = top[0][1].get<double>() - top[1][1].get<double>();
        if (margin > 2 * kInt8LogitTolerance) {
            EXPECT_GT(logits[top[0][0].get<int>()], logits[top[1][0].get<int>()]) << "step " << s;
        }
    }
    EXPECT_LT(worst, kInt8LogitTolerance);
}

// The whole greedy search: the integer sums are exact, so this holds on every CPU
// whichever kernel it runs.
TEST_P(OracleInt8, GreedyTokensEqualFloat32) {
    const nlohmann::json e = expected(GetParam());
    const engine::Features features =
        engine_test::read_features_npy(oracle_dir() + "/features/" + GetParam() + ".npy");
    const auto& m = oracle_model_int8()->impl();
    // The encoder runs in int8 too, so this covers the whole path and not just the decoder.
    const auto encoded = engine::encode_window(*oracle_model_int8(), features);
    const auto cross = m.decoder.cross(encoded, int(encoded.size() / m.encoder.width));
    engine::GenerateOptions g;
    g.beam_size = 1;
    g.max_length = 40;
    const auto r = engine::generate(m, cross, e["prompt_ids"].get<std::vector<int>>(), g);
    // Only the tokens are compared, since the score may differ by the rounding.
    EXPECT_EQ(r.tokens, e["generate_beam1"]["sequences_ids"][0].get<std::vector<int>>());
}

INSTANTIATE_TEST_SUITE_P(Inputs, OracleInt8, ::testing::Values("zeros", "random", "speech"));

}  // namespace
