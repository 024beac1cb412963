// Beam search against an exhaustive search, on a vocabulary cut down (by suppression) to
// two tokens and the end of text: every complete hypothesis is scored by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "engine/decoding/generate.hpp"
#include "engine/engine.hpp"
#include "engine/model/whisper_model.hpp"
#include "test_models.hpp"

namespace {

struct Window {
    std::shared_ptr<const engine::Model> model;
    std::vector<float> encoded;
    engine::CrossCache cross;
    std::vector<int> prompt;
    int eot;
};

Window window(unsigned seed) {
    Window s;
    s.model = engine::Model::load(engine_test::test_model("--shape micro"));
    const auto& m = s.model->impl();
    s.encoded = engine::encode_window(*s.model, engine_test::random_features(80, 3000, seed));
    s.cross = m.decoder.cross(s.encoded, int(s.encoded.size() / m.encoder.width));
    s.prompt = engine::make_prompt(*s.model, "en", "transcribe", true);
    s.eot = m.vocab.eot;
    return s;
}

// The two text tokens whose first logits are nearest the end of text's, one above and
// one below, so that hypotheses do end early.
std::vector<int> rivals_of_the_end(const Window& s) {
    const auto logits = engine::first_step_logits(*s.model, s.encoded, s.prompt);
    std::vector<int> ids(s.eot);
    std::iota(ids.begin(), ids.end(), 0);
    std::sort(ids.begin(), ids.end(), [&](int a, int b) { return logits[a] < logits[b]; });
    const auto at = std::lower_bound(ids.begin(), ids.end(), s.eot, [&](int id, int) { return logits[id] < logits[s.eot]; });
    return {*(at - 1), *at};
}

engine::GenerateOptions only(const std::vector<int>& allowed, int vocab) {
    engine::GenerateOptions g;
    g.suppress_blank = false;
    g.suppress_tokens.clear();
    for (int id = 0; id < vocab; ++id)
        if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) g.suppress_tokens.push_back(id);
    return g;
}

// Length penalty 1 favours the full length here; 0 (raw sums, with the early stop once
// the best beam ends) favours hypotheses that end early.
TEST(BeamSearch, FindsTheBestHypothesisOfAnExhaustiveSearch) {
    const int steps = 3;
    for (float penalty : {1.0f, 0.0f}) {
        size_t shortest = 99;
        for (unsigned seed : {1u, 2u, 3u}) {
            const Window s = window(seed);
            const auto text = rivals_of_the_end(s);
            std::vector<int> allowed = text;
            allowed.push_back(s.eot);

            // Every complete hypothesis: ended by end of text, or cut at the last step.
            double best = -INFINITY;
            std::vector<int> best_tokens;
            std::function<void(std::vector<int>, double)> walk = [&](std::vector<int> prefix, double sum) {
                std::vector<int> p = s.prompt;
                p.insert(p.end(), prefix.begin(), prefix.end());
                const auto logits = engine::first_step_logits(*s.model, s.encoded, p);
                double top = -INFINITY, total = 0;
                for (int id : allowed) top = std::max(top, double(logits[id]));
                for (int id : allowed) total += std::exp(double(logits[id]) - top);
                for (int id : allowed) {
                    const double lp = double(logits[id]) - top - std::log(total);
                    std::vector<int> next = prefix;
                    if (id != s.eot) next.push_back(id);
                    if (id == s.eot || int(prefix.size()) + 1 == steps) {
                        const double score = (sum + lp) / std::pow(double(std::max<size_t>(next.size(), 1)), penalty);
                        if (score > best) {
                            best = score;
                            best_tokens = next;
                        }
                    } else {
                        walk(next, sum + lp);
                    }
                }
            };
            walk({}, 0.0);

            engine::GenerateOptions g = only(allowed, s.model->info().vocab_size);
            g.beam_size = 4;        // holds every live prefix of this alphabet
            g.patience = 10;        // never stops before the last step
            g.max_new_tokens = steps;
            g.length_penalty = penalty;
            const auto r = engine::generate(s.model->impl(), s.cross, s.prompt, g);
            EXPECT_EQ(r.tokens, best_tokens) << "seed " << seed << " penalty " << penalty;
            EXPECT_NEAR(r.score, best, 1e-4) << "seed " << seed << " penalty " << penalty;
            shortest = std::min(shortest, best_tokens.size());
        }
        if (penalty == 0) {
            EXPECT_LT(shortest, size_t(steps)) << "no hypothesis ended early: the test lost its point";
        }
    }
}

// A result that is only the end of text is scored over one token, not divided by zero.
TEST(Greedy, AnImmediateEndHasFiniteScores) {
    const Window s = window(1);
    const int below = rivals_of_the_end(s)[0];  // less likely than the end of text
    engine::GenerateOptions g = only({below, s.eot}, s.model->info().vocab_size);
    g.max_new_tokens = 5;
    const auto r = engine::generate(s.model->impl(), s.cross, s.prompt, g);
    EXPECT_TRUE(r.tokens.empty());
    ASSERT_TRUE(std::isfinite(r.score));
    EXPECT_LT(r.sum_logprob, 0);
    EXPECT_GT(r.sum_logprob, std::log(0.5) - 1e-6);  // the likelier of two
    EXPECT_FLOAT_EQ(r.avg_logprob, float(r.sum_logprob));
    EXPECT_FLOAT_EQ(r.score, float(r.sum_logprob));
}

}  // namespace
