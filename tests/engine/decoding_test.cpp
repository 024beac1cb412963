// Decoding rules, temperature fallback, windows, prompts and bad input, on small random
// models: what each must never get wrong, whatever the weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "engine/engine.hpp"
#include "engine/model/whisper_model.hpp"
#include "test_models.hpp"

using engine_test::random_features;
using engine_test::test_model;

namespace {

// Loaded once and shared by the tests that need a full-size window. The tokenizer flag matters:
// without it the model has no tokenizer, and hints cannot be encoded.
std::shared_ptr<const engine::Model> micro() {
    static const auto m = engine::Model::load(test_model("--shape micro --tokenizer"), {.threads = 2});
    return m;
}

// A short-window model: windows of 1,000 frames keep multi-window tests fast.
std::shared_ptr<const engine::Model> short_window() {
    static const auto m = engine::Model::load(test_model("--shape micro --tokenizer --chunk-seconds 10"), {.threads = 2});
    return m;
}

// A baseline with everything optional turned off: a fixed language avoids detection, the single
// temperature 0 leaves nothing to fall back to, and no threshold applies. Each test then switches
// on just what it examines.
engine::TranscribeOptions plain(int beam = 1) {
    engine::TranscribeOptions o;
    o.language = "en";
    o.beam_size = beam;
    o.temperatures = {0};
    o.compression_ratio_threshold = 0;
    // NAN means off here because 0 is a real threshold for a log-probability; the fallback test
    // below uses it as one.
    o.log_prob_threshold = NAN;
    o.no_speech_threshold = NAN;
    return o;
}

// Timestamps: the first token is one, at most max_initial_timestamp in; they come in
// pairs except right before the end; they never go back.
TEST(TimestampRules, HoldOnEveryDecodedWindow) {
    const auto model = micro();
    const auto& v = model->impl().vocab;
    // Greedy and beam search are both run, as the rules must hold in either.
    for (int beam : {1, 3}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            auto o = plain(beam);
            o.max_new_tokens = 24;
            engine::Transcription t = engine::transcribe_features(model, random_features(80, 3000, seed), o);
            t.all();
            for (const auto& w : t.windows()) {
                const auto& tok = w.tokens;
                ASSERT_FALSE(tok.empty());
                EXPECT_GE(tok[0], v.timestamp_begin) << "beam " << beam << " seed " << seed;
                // A timestamp step is 0.02 s, so 50 steps put the latest allowed first timestamp
                // at 1 s.
                EXPECT_LE(tok[0], v.timestamp_begin + 50);
                int last_ts = -1;
                for (size_t i = 0; i < tok.size(); ++i) {
                    EXPECT_NE(tok[i], v.no_timestamps);
                    // Timestamps have the ids from timestamp_begin upwards, so one comparison
                    // tells them from text.
                    if (tok[i] < v.timestamp_begin) continue;
                    // Equal values are allowed: one segment may end and the next begin at the same
                    // moment.
                    EXPECT_GE(tok[i], last_ts) << "timestamp went back at " << i;
                    last_ts = tok[i];
                    // Three timestamps in a row never occur: after a pair comes text.
                    if (i >= 2) {
                        EXPECT_FALSE(tok[i - 1] >= v.timestamp_begin && tok[i - 2] >= v.timestamp_begin);
                    }
                }
            }
        }
    }
}

// Without timestamps there is no mark inside a window to seek to, so decoding advances by whole
// windows: 2500 frames give windows at 0, 1000 and 2000, the last only half full.
TEST(NoTimestamps, PromptEndsWithTheTokenAndSegmentsSpanTheWindow) {
    const auto model = short_window();
    auto o = plain();
    o.without_timestamps = true;
    o.max_new_tokens = 4;
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 2500, 3), o);
    const auto segments = t.all();
    ASSERT_EQ(t.windows().size(), 3u);
    const int seeks[] = {0, 1000, 2000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.windows()[i].seek, seeks[i]);
        EXPECT_EQ(t.windows()[i].prompt.back(), model->impl().vocab.no_timestamps);
    }
    for (const auto& s : segments) {
        EXPECT_DOUBLE_EQ(s.start, s.seek * 0.01);
        // The end is cut to the audio: the window at 2000 would reach 3000, but its segment ends
        // at 2500 frames, or 25 s.
        EXPECT_NEAR(s.end, std::min(s.seek + 1000, 2500) * 0.01, 1e-9);
    }
}

// With timestamps a window ends at its last complete segment: the next one starts there.
TEST(Windows, SeekFollowsTheLastTimestamp) {
    // The test works out the next seek again from each window's tokens and compares it with where
    // the engine really went.
    const auto model = short_window();
    const auto& v = model->impl().vocab;
    auto o = plain();
    o.max_new_tokens = 30;
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 2500, 11), o);
    const auto segments = t.all();
    const auto& w = t.windows();
    ASSERT_GE(w.size(), 2u);
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        const auto& tok = w[i].tokens;
        // The default is to consume the whole window or what is left of the audio: at seek 1800
        // that is min(1000, 700), which leads to 2500.
        int expected = w[i].seek + std::min(1000, 2500 - w[i].seek);
        int last_pair_end = -1;
        // Two timestamps in a row are the end of one segment and the start of the next. The first
        // of the last such pair is where complete text stops.
        for (size_t k = 1; k < tok.size(); ++k)
            if (tok[k] >= v.timestamp_begin && tok[k - 1] >= v.timestamp_begin) last_pair_end = tok[k - 1];
        // Text followed by one final timestamp means that no further segment was opened, so the
        // window counts as consumed and the default stays.
        const bool single_ending = tok.size() >= 2 && tok[tok.size() - 2] < v.timestamp_begin && tok.back() >= v.timestamp_begin;
        // A timestamp step is two frames: a last pair ending at timestamp_begin + 150 in the
        // window at 1000 moves the seek to 1300. A pair at timestamp_begin itself is left out, as
        // it would not move the seek at all.
        if (last_pair_end >= 0 && !single_ending && last_pair_end > v.timestamp_begin)
            expected = w[i].seek + (last_pair_end - v.timestamp_begin) * 2;
        EXPECT_EQ(w[i + 1].seek, expected) << "window " << i;
        // Each window must move forward, or the decoding would never reach the end of the audio.
        EXPECT_GT(w[i + 1].seek, w[i].seek);
    }
    for (const auto& s : segments) {
        EXPECT_LE(s.start, s.end);
        EXPECT_GE(s.start, s.seek * 0.01 - 1e-9);
        // The 10 is the window length in seconds; no segment may reach past its own window.
        EXPECT_LE(s.end, s.seek * 0.01 + 10 + 1e-9);
    }
}

// Random weights repeat themselves: the compression test sends such a result on to the
// next temperature, and the silence rule keeps the first.
TEST(TemperatureFallback, FollowsTheThresholds) {
    const auto model = micro();
    const auto features = random_features(80, 3000, 5);
    // The limits are chosen to trigger whatever the weights. An average log-probability is below
    // 0, so the limit 0.0 rejects every result, and a probability is always above -1.0, so the
    // silence rule always applies. The last case has both, and silence must win: no retry, and the
    // window is marked as skipped.
    struct Case {
        const char* name;
        float ratio, logprob, no_speech;
        bool expect_fallback, expect_skip;
    } cases[] = {
        {"thresholds off", 0, NAN, NAN, false, false},
        {"repetitive text", 1.0f, NAN, NAN, true, false},
        {"low log-probability", 0, 0.0f, NAN, true, false},
        {"silence keeps the first result and skips it", 0, 0.0f, -1.0f, false, true},
    };
    for (const auto& c : cases) {
        auto o = plain();
        // Temperatures are tried in this order, so a window whose temperature is above 0 shows
        // that the first result was rejected.
        o.temperatures = {0.0f, 0.5f, 1.0f};
        o.max_new_tokens = 12;
        o.compression_ratio_threshold = c.ratio;
        o.log_prob_threshold = c.logprob;
        o.no_speech_threshold = c.no_speech;
        o.without_timestamps = true;
        engine::Transcription t = engine::transcribe_features(model, features, o);
        t.all();
        ASSERT_EQ(t.windows().size(), 1u) << c.name;
        EXPECT_EQ(t.windows()[0].temperature > 0, c.expect_fallback) << c.name;
        EXPECT_EQ(t.windows()[0].skipped, c.expect_skip) << c.name;
    }
}

TEST(Sampling, IsReproducibleBySeed) {
    const auto model = micro();
    const auto features = random_features(80, 3000, 9);
    // Each run starts a new transcription on the same model and features, so equal seeds must give
    // equal tokens without any state carried over from the run before.
    auto run = [&](uint64_t seed) {
        auto o = plain();
        o.temperatures = {1.0f};
        o.best_of = 3;
        o.seed = seed;
        o.max_new_tokens = 10;
        o.without_timestamps = true;
        engine::Transcription t = engine::transcribe_features(model, features, o);
        t.all();
        return t.windows()[0].tokens;
    };
    EXPECT_EQ(run(1), run(1));
    EXPECT_NE(run(1), run(2));
    // At temperature 0 no draw is made: greedy decoding.
    auto greedy = plain();
    greedy.max_new_tokens = 10;
    greedy.without_timestamps = true;
    engine::Transcription t = engine::transcribe_features(model, features, greedy);
    t.all();
    EXPECT_NE(t.windows()[0].tokens, run(1));
}

TEST(Scores, AverageCountsTheEndToken) {
    const auto model = micro();
    auto o = plain(3);
    o.max_new_tokens = 8;
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 3000, 2), o);
    t.all();
    const auto& w = t.windows()[0];
    // The sum includes the end token's log-probability although tokens does not list that token,
    // hence the + 1: 8 tokens with a sum of -18 average -2.
    EXPECT_NEAR(w.avg_logprob, w.sum_logprob / float(w.tokens.size() + 1), 1e-5);
    EXPECT_LT(w.sum_logprob, 0);
    EXPECT_GT(w.no_speech_prob, 0);
    EXPECT_LT(w.no_speech_prob, 1);
}

// Hint phrases and previous text enter through <|startofprev|>, hints first.
TEST(Prompt, CarriesHintsAndPreviousText) {
    const auto model = short_window();
    const auto& v = model->impl().vocab;
    auto o = plain();
    o.without_timestamps = true;
    o.max_new_tokens = 5;
    // The extra spaces are deliberate: the engine must trim the phrase and put a single space
    // before it, as in the text encoded below.
    o.hotwords = "  KiVo, Hà Nội  ";
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 2000, 4), o);
    const auto segments = t.all();
    const auto hint = engine::encode_text(*model, " KiVo, Hà Nội");
    const auto task = engine::make_prompt(*model, "en", "transcribe", true);
    ASSERT_EQ(t.windows().size(), 2u);
    // The expected order is the marker for previous text, then the hints, then the task prompt,
    // which must stay last because generation continues from it.
    std::vector<int> first{v.sot_prev};
    first.insert(first.end(), hint.begin(), hint.end());
    first.insert(first.end(), task.begin(), task.end());
    EXPECT_EQ(t.windows()[0].prompt, first);
    // The second window also sees the first window's text, after the hints.
    std::vector<int> second{v.sot_prev};
    second.insert(second.end(), hint.begin(), hint.end());
    // Segments with seek 0 belong to the first window. Only their tokens are carried over, since
    // the second window's own text does not exist yet when its prompt is built.
    for (const auto& s : segments)
        if (s.seek == 0) second.insert(second.end(), s.tokens.begin(), s.tokens.end());
    second.insert(second.end(), task.begin(), task.end());
    EXPECT_EQ(t.windows()[1].prompt, second);

    // Without conditioning, only the hints remain.
    o.condition_on_previous_text = false;
    engine::Transcription u = engine::transcribe_features(model, random_features(80, 2000, 4), o);
    u.all();
    // With conditioning off, the second window's prompt is the same as the first one's, so no text
    // has leaked from one window to the next.
    EXPECT_EQ(u.windows()[1].prompt, first);
}

// The no-speech probability is read at <|startoftranscript|>, after the hints before it.
TEST(Prompt, NoSpeechIsReadAtTheStartOfTranscript) {
    const auto model = micro();
    const auto& v = model->impl().vocab;
    auto o = plain();
    o.without_timestamps = true;
    o.max_new_tokens = 2;
    o.hotwords = "Hà Nội";
    const auto features = random_features(80, 3000, 12);
    engine::Transcription t = engine::transcribe_features(model, features, o);
    t.all();
    const auto& prompt = t.windows()[0].prompt;
    const auto sot = std::find(prompt.begin(), prompt.end(), v.sot);
    // At least the previous-text marker and one hint token must come before the start token.
    // Otherwise its position would be that of a prompt without hints, and the test would prove
    // nothing.
    ASSERT_GT(sot - prompt.begin(), 1);
    const auto encoded = engine::encode_window(*model, features);
    // The range ends at sot + 1 so that the start token is the last one fed; the logits returned
    // are then those at its position.
    const auto logits = engine::first_step_logits(*model, encoded, std::vector<int>(prompt.begin(), sot + 1));
    // A softmax by hand: subtracting the largest logit keeps exp() from overflowing, since the
    // greatest term becomes exp(0) = 1, and it leaves the ratio unchanged.
    double m = -INFINITY, sum = 0;
    for (float x : logits) m = std::max(m, double(x));
    for (float x : logits) sum += std::exp(double(x) - m);
    EXPECT_NEAR(t.windows()[0].no_speech_prob, std::exp(double(logits[v.no_speech]) - m) / sum, 1e-6);
}

TEST(Prompt, LongHintsAreCutToHalfTheTextPositions) {
    const auto model = micro();
    auto o = plain();
    o.without_timestamps = true;
    o.max_new_tokens = 2;
    // Two hundred different words make far more tokens than the limit admits.
    for (int i = 0; i < 200; ++i) o.hotwords += "word" + std::to_string(i) + " ";
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 3000, 4), o);
    t.all();
    // One marker for previous text, 223 hint tokens and the four tokens of the task prompt make
    // 228. The task prompt must survive the cut whole.
    EXPECT_EQ(t.windows()[0].prompt.size(), 1u + 223u + 4u);
}

TEST(Prompt, HintsWithoutTokenizerAreSkippedWithAWarning) {
    // This test loads its own model because the shared ones have a tokenizer.
    const auto model = engine::Model::load(test_model("--shape micro"));
    ASSERT_FALSE(model->info().has_tokenizer);
    auto o = plain();
    o.hotwords = "KiVo";
    o.max_new_tokens = 3;
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 3000, 4), o);
    t.all();
    ASSERT_EQ(t.info().warnings.size(), 1u);
    EXPECT_NE(t.info().warnings[0].find("tokenizer.json"), std::string::npos);
    // The prompt is the bare task prompt, without even the marker for previous text, as nothing
    // would follow it.
    EXPECT_EQ(t.windows()[0].prompt, engine::make_prompt(*model, "en", "transcribe", false));
    // Asking for the encoding directly is an error, whereas a hint in the options only gives a
    // warning.
    EXPECT_THROW(engine::encode_text(*model, "x"), engine::Error);
}

// Segments are decoded as they are read.
TEST(Segments, AreProducedLazily) {
    const auto model = short_window();
    auto o = plain();
    o.without_timestamps = true;
    o.max_new_tokens = 3;
    engine::Transcription t = engine::transcribe_features(model, random_features(80, 3000, 8), o);
    EXPECT_TRUE(t.windows().empty());
    ASSERT_TRUE(t.next().has_value());
    // One call to next() has decoded one window; the other two of the 3000 frames wait until all()
    // asks for them.
    EXPECT_EQ(t.windows().size(), 1u);
    t.all();
    EXPECT_EQ(t.windows().size(), 3u);
    // Reading past the end is allowed and gives an empty optional again.
    EXPECT_FALSE(t.next().has_value());
}

// An error of decoding comes out of next(), where the caller reads the segments.
TEST(Segments, ErrorsOfDecodingSurfaceWhereTheyAreRead) {
    auto o = plain();
    o.max_length = 2;  // leaves the three prompt tokens no room
    // The optional lets the transcription be built inside the macro's statement and still be used
    // after it.
    std::optional<engine::Transcription> t;
    ASSERT_NO_THROW(t.emplace(engine::transcribe_features(micro(), random_features(80, 200, 1), o)));
    EXPECT_THROW(t->next(), engine::Error);
}

TEST(Language, IsDetectedWhenNotGiven) {
    const auto model = micro();
    auto o = plain();
    o.language.reset();
    o.max_new_tokens = 2;
    const auto features = random_features(80, 3000, 6);
    engine::Transcription t = engine::transcribe_features(model, features, o);
    const auto probs = engine::detect_language_features(*model, features);
    EXPECT_EQ(probs.size(), 99u);
    // Detection has already run when transcribe_features returns, since the language is known here
    // before any segment is read.
    EXPECT_EQ(t.info().language, probs.front().first);
    EXPECT_FLOAT_EQ(t.info().language_probability, probs.front().second);
    double sum = 0;
    for (auto& [code, p] : probs) sum += p;
    // The probabilities are normalised over the languages alone, so they add up to 1.
    EXPECT_NEAR(sum, 1.0, 1e-4);
    t.all();
    // Index 1 is the language token, right after the start token, as there are no hints before it.
    EXPECT_EQ(t.windows()[0].prompt[1], *model->impl().vocab.find("<|" + probs.front().first + "|>"));
    o.language = "xx";
    // An unknown language is refused by the call itself, not by the first next().
    EXPECT_THROW(engine::transcribe_features(model, features, o), engine::Error);
}

// Audio that holds nothing to decode gives no segments; audio that is not numbers fails.
TEST(BadAudio, GivesAnEmptyResultOrAClearError) {
    const auto model = micro();
    auto o = plain();
    o.max_new_tokens = 3;
    // A frame advances by 160 samples, 10 ms at 16 kHz, so 159 samples are the longest audio that
    // still holds no complete frame.
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(159)}) {
        std::vector<float> audio(n, 0.25f);
        engine::Transcription t = engine::transcribe(model, audio, o);
        EXPECT_TRUE(t.all().empty()) << n;
        EXPECT_TRUE(t.windows().empty()) << n;
    }
    std::vector<float> zeros(16000, 0.0f);
    // Plain silence may produce segments or not; it only has to decode without an error.
    EXPECT_NO_THROW(engine::transcribe(model, zeros, o).all());
    o.vad_filter = true;
    engine::Transcription silent = engine::transcribe(model, zeros, o);
    EXPECT_TRUE(silent.all().empty());
    // The voice filter removes all of the silence, which leaves a duration of exactly 0 and
    // nothing to decode.
    EXPECT_EQ(silent.info().duration_after_vad, 0);
    for (float bad : {NAN, INFINITY}) {
        std::vector<float> audio(16000, 0.1f);
        // A single bad sample among 16000 must be enough, both through transcribe and in log_mel
        // itself.
        audio[500] = bad;
        EXPECT_THROW(engine::transcribe(model, audio, o), engine::Error);
        EXPECT_THROW(engine::log_mel(audio, 80), engine::Error);
    }
}

TEST(BadOptions, AreRefused) {
    const auto model = micro();
    const auto features = random_features(80, 100, 1);
    auto check = [&](auto change) {
        // Each check starts from fresh valid options, so the one changed value must be what causes
        // the error.
        auto o = plain();
        change(o);
        EXPECT_THROW(engine::transcribe_features(model, features, o), engine::Error);
    };
    check([](auto& o) { o.beam_size = 0; });
    check([](auto& o) { o.temperatures.clear(); });
    check([](auto& o) { o.temperatures = {-1}; });
    check([](auto& o) { o.patience = 0; });
    check([](auto& o) { o.task = "summarise"; });
    check([](auto& o) { o.max_new_tokens = 0; });
    // The model takes 80 mel bands, so features with 128 do not fit it.
    EXPECT_THROW(engine::transcribe_features(model, random_features(128, 100, 1), plain()), engine::Error);
    // Ids the vocabulary does not have are no tokens to suppress.
    auto o = plain();
    o.suppress_tokens = {-1, 999999, -7};
    o.max_new_tokens = 2;
    // Decoding happens on reading, so without all() the suppression list would not be put to use.
    EXPECT_NO_THROW(engine::transcribe_features(model, features, o).all());
}

// Two models with thread counts of their own, used at once from two threads (the second
// loaded while the first computes), decode as each does alone: neither shares nor
// resizes the other's threads.
TEST(Threads, TwoModelsAtOnceDecodeAsEachAlone) {
    // The seed gives the second model other weights, so a mix-up between the two would show in the
    // tokens.
    const std::string dir_a = test_model("--shape micro"), dir_b = test_model("--shape micro --seed 3");
    const std::vector<unsigned> seeds = {1, 2, 3};
    auto decode = [](const std::shared_ptr<const engine::Model>& m, unsigned seed) {
        auto o = plain(2);
        o.max_new_tokens = 16;
        engine::Transcription t = engine::transcribe_features(m, random_features(80, 3000, seed), o);
        t.all();
        std::vector<int> tokens;
        for (const auto& w : t.windows()) tokens.insert(tokens.end(), w.tokens.begin(), w.tokens.end());
        return tokens;
    };
    const engine::LoadOptions options_b{.compute_type = "int8", .threads = 2};
    const auto a = engine::Model::load(dir_a, {.threads = 3});
    // These are the reference results, decoded one after the other. The inner scope releases b
    // before the thread loads its own copy, so loading falls within the concurrent part.
    std::vector<std::vector<int>> alone_a, alone_b;
    {
        const auto b = engine::Model::load(dir_b, options_b);
        for (unsigned s : seeds) {
            alone_a.push_back(decode(a, s));
            alone_b.push_back(decode(b, s));
        }
    }
    // The flag is atomic because one thread sets it while the other polls it. The vector below
    // needs no lock: only the thread writes it, and it is read after join().
    std::atomic<bool> b_done{false};
    std::vector<std::vector<int>> together_b;
    std::thread other([&] {
        const auto b = engine::Model::load(dir_b, options_b);
        for (unsigned s : seeds) together_b.push_back(decode(b, s));
        b_done = true;
    });
    int rounds = 0;
    // The second condition ensures at least one compared round even if b finishes before the loop
    // starts.
    while (!b_done || rounds == 0) {  // a keeps decoding for as long as b runs
        // EXPECT_EQ and not ASSERT_EQ: an early return would destroy the thread while still
        // joinable, which ends the whole process.
        for (size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(decode(a, seeds[i]), alone_a[i]) << "round " << rounds;
        ++rounds;
    }
    other.join();
    EXPECT_EQ(together_b, alone_b);
    EXPECT_EQ(a->info().threads, 3);
}

}  // namespace

#include "engine/decoding/generate.hpp"

namespace {

// A 2.5-second take with encode_audio_only: the encoder runs over the take rounded up to
// the granularity (400 frames, 200 positions) and the decoder attends over only those;
// a granularity of the whole window gives the ordinary result; no granularity is an error.
TEST(ShortTakes, EncodeOnlyTheFramesThatHoldAudio) {
    const auto model = micro();
    const auto& m = model->impl();
    const engine::Features take = random_features(80, 250, 21);
    auto o = plain();
    o.max_new_tokens = 12;
    o.without_timestamps = true;
    // The ordinary result over the full window, kept for comparison with the whole-window
    // granularity further down.
    const auto full = engine::transcribe_features(model, take, o).all();

    o.encode_audio_only = true;
    // The 250 frames are rounded up to a multiple of 200, which is 400.
    o.encode_granularity_frames = 200;
    engine::Transcription t = engine::transcribe_features(model, take, o);
    t.all();
    ASSERT_EQ(t.windows().size(), 1u);
    // The same input is built by hand. Features are stored band by band, so padding changes the
    // start of each row: band 1 moves from index 250 to 400, and the 150 frames after each row's
    // audio stay zero.
    engine::Features padded{80, 400, std::vector<float>(80 * 400, 0.0f)};
    for (int b = 0; b < 80; ++b)
        std::copy_n(take.data.begin() + b * 250, 250, padded.data.begin() + b * 400);
    const auto encoded = m.encoder.forward(padded.data.data(), 400);
    // The encoder halves the time axis, so 400 frames become 200 positions, the count passed to
    // cross() below.
    ASSERT_EQ(encoded.size(), size_t(200) * m.encoder.width);
    engine::GenerateOptions g;
    g.max_new_tokens = 12;
    // The prompt is taken from the engine's own window, so a difference in tokens points to the
    // encoding or the search and not to the prompt.
    const auto direct = engine::generate(m, m.decoder.cross(encoded, 200), t.windows()[0].prompt, g);
    EXPECT_EQ(t.windows()[0].tokens, direct.tokens);

    // Rounded up to the window length, the 250 frames fill the whole window again, so the option
    // must change nothing.
    o.encode_granularity_frames = model->info().window_frames;
    const auto whole = engine::transcribe_features(model, take, o).all();
    ASSERT_EQ(whole.size(), full.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].tokens, full[i].tokens);

    o.encode_granularity_frames = 0;
    // A granularity of 0 gives nothing to round up to, and it is refused by the call, before any
    // segment is read.
    EXPECT_THROW(engine::transcribe_features(model, take, o), engine::Error);
}

}  // namespace
