#include "engine/decoding/generate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engine/ops/parallel.hpp"

namespace engine {

namespace {

constexpr float kDisabled = std::numeric_limits<float>::lowest();

float softmax_at(const float* logits, int n, int id) {
    const float m = *std::max_element(logits, logits + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(double(logits[i]) - m);
    return float(std::exp(double(logits[id]) - m) / sum);
}

// The rules every step applies to the raw logits of one hypothesis, given what it has
// generated so far (step = its length).
class LogitsRules {
public:
    LogitsRules(const Model::Impl& m, const std::vector<int>& prompt, const GenerateOptions& o) : vocab_(m.vocab) {
        for (int id : o.suppress_tokens) {
            if (id >= 0 && id < vocab_.size()) suppress_.push_back(id);
            else if (id == -1) suppress_.insert(suppress_.end(), m.suppress_ids.begin(), m.suppress_ids.end());
        }
        if (o.suppress_blank) begin_ = m.suppress_ids_begin;
        // Timestamps are generated unless the task tokens end with <|notimestamps|>.
        timestamps_ = prompt.back() != vocab_.no_timestamps && vocab_.timestamp_begin < vocab_.size();
        max_initial_ = vocab_.timestamp_begin + o.max_initial_timestamp_index;
        // Timestamps stop at the end of the window (30 s for Whisper's own models, whose
        // last token is <|30.00|>; earlier for models trained on shorter windows).
        end_ = std::min(vocab_.size(), vocab_.timestamp_begin + m.info.window_frames / 2 + 1);
    }

    void apply(float* logits, const std::vector<int>& seq) const {
        const int V = end_, step = int(seq.size());
        for (int id : suppress_) logits[id] = kDisabled;
        if (step == 0)
            for (int id : begin_) logits[id] = kDisabled;
        if (!timestamps_) return;

        const int ts = vocab_.timestamp_begin, eot = vocab_.eot;
        auto disable = [&](int from, int to) {  // [from, to)
            for (int i = std::max(0, from); i < std::min(to, V); ++i) logits[i] = kDisabled;
        };
        for (int i = end_; i < vocab_.size(); ++i) logits[i] = kDisabled;
        logits[vocab_.no_timestamps] = kDisabled;
        bool check = false;
        if (step == 0) {
            disable(0, ts);                    // the first token is a timestamp
            disable(max_initial_ + 1, V);      // and not a late one
        } else {
            const int last = seq[step - 1];
            if (last >= ts) {
                const int penultimate = step >= 2 ? seq[step - 2] : last;
                if (penultimate >= ts) {
                    disable(ts, V);            // a pair is closed: text or end follows
                } else {
                    disable(0, eot);           // an opened pair: timestamp or end
                    check = true;
                }
            } else {
                check = true;
            }
            for (int t = step - 1; t >= 0; --t)  // timestamps never go back
                if (seq[t] >= ts) {
                    disable(ts, seq[t]);
                    break;
                }
        }
        if (check) {
            // When all timestamps together are likelier than any single text token, take one.
            // log p = float(x - lse) grows with x, so the largest log p is that of the largest x.
            const double lse = log_sum_exp(logits, size_t(V));
            const auto logp = [&](float x) { return float(double(x) - lse); };
            const float max_text = logp(*std::max_element(logits, logits + ts));
            const float m = logp(*std::max_element(logits + ts, logits + V));
            double sum = 0;
            for (int i = ts; i < V; ++i) sum += std::exp(double(logp(logits[i])) - m);
            if (m + std::log(sum) > max_text) disable(0, ts);
        }
    }

private:
    const Vocabulary& vocab_;
    std::vector<int> suppress_, begin_;
    bool timestamps_ = false;
    int max_initial_ = 0;
    int end_ = 0;
};

// A continuation of one hypothesis: its score (the hypothesis's plus the token's log p).
struct Candidate {
    double score;
    int beam;
    int id;
};

bool better(const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : (a.beam != b.beam ? a.beam < b.beam : a.id < b.id);
}

// The k best continuations of one row of logits whose log-sum-exp is lse, best first, as
// if every log p = float(x - lse) were written out and scored base + log p: scores grow
// with x, so a value below the x of the k-th best so far cannot enter, and the row is
// read once, with no log-softmax written.
void best_of_row(const float* x, int n, double lse, double base, int beam, size_t k, std::vector<Candidate>& out) {
    out.clear();
    float floor = -std::numeric_limits<float>::infinity();  // x of the worst kept, once k are kept
    for (int i = 0; i < n; ++i) {
        if (x[i] < floor) continue;
        const Candidate c{double(float(base + float(double(x[i]) - lse))), beam, i};
        if (out.size() == k && !better(c, out.back())) continue;
        if (out.size() == k) out.pop_back();
        out.insert(std::upper_bound(out.begin(), out.end(), c, better), c);
        if (out.size() == k) floor = x[out.back().id];
    }
}

struct Hypothesis {
    std::vector<int> tokens;
    double score = 0;
};

// Hypotheses decoded side by side at most.
int beam_width(const GenerateOptions& o) {
    if (o.beam_size > 1) return o.beam_size;
    return o.temperature > 0 ? o.num_hypotheses : 1;
}

float finalize(double sum, size_t length, float penalty) {
    return float(sum / std::pow(double(std::max<size_t>(length, 1)), penalty));
}

}  // namespace

GenerateResult generate(const Model::Impl& m, const CrossCache& cross, const std::vector<int>& prompt,
                        const GenerateOptions& o, std::vector<float>* first_logits) {
    const Vocabulary& vocab = m.vocab;
    const Decoder& dec = m.decoder;
    const int V = vocab.size();
    if (o.beam_size < 1) throw Error("the beam size must be at least 1");
    if (!(o.patience > 0)) throw Error("the patience must be above 0");
    if (o.num_hypotheses < 1) throw Error("the number of hypotheses must be at least 1");
    auto sot_at = std::find(prompt.begin(), prompt.end(), vocab.sot);
    if (sot_at == prompt.end()) throw Error("the prompt has no <|startoftranscript|>");
    const int sot_index = int(sot_at - prompt.begin());

    // The prompt but its last token fills the cache; the last one is the first input.
    const std::vector<int> head(prompt.begin(), prompt.end() - 1);
    const int start_step = int(head.size());
    int max_steps = std::min(o.max_length / 2, o.max_length - start_step);
    if (o.max_new_tokens) max_steps = *o.max_new_tokens;
    max_steps = std::min(max_steps, dec.positions - start_step);
    if (max_steps < 1) throw Error("the prompt leaves no room for text (" + std::to_string(prompt.size()) + " tokens)");

    GenerateResult result;
    const ThreadPool::Use use(m.pool.get());  // for the choice among the continuations
    const int most = beam_width(o);
    DecoderState state = dec.new_state(start_step + most * max_steps);
    std::vector<float> hidden, logits;
    bool no_speech_pending = true;
    if (!head.empty()) {
        hidden.resize(head.size() * dec.width);
        dec.forward(state, head.data(), int(head.size()), cross, hidden.data());
        if (sot_index < start_step && vocab.no_speech >= 0) {
            logits.resize(V);
            dec.logits(hidden.data() + size_t(sot_index) * dec.width, 1, logits.data());
            result.no_speech_prob = softmax_at(logits.data(), V, vocab.no_speech);
            no_speech_pending = false;
        }
    }

    const LogitsRules rules(m, prompt, o);
    const bool beam = o.beam_size > 1;
    const bool sampling = !beam && o.temperature > 0;
    std::mt19937_64 rng(o.seed);
    std::vector<Hypothesis> finished;
    std::vector<std::vector<Candidate>> best_of;  // per hypothesis, its best continuations

    // Alive hypotheses; beam search starts from one and widens after the first step.
    const int width = beam ? 1 : (sampling ? o.num_hypotheses : 1);
    state.select(std::vector<int>(size_t(width), 0));
    std::vector<Hypothesis> alive(width);
    std::vector<int> inputs(width, prompt.back());
    bool top_beam_finished = false;
    const size_t max_candidates = size_t(std::lround(float(o.beam_size) * o.patience));

    for (int step = 0; step < max_steps && !alive.empty(); ++step) {
        const bool last_step = step + 1 == max_steps;
        const int B = int(alive.size());
        hidden.resize(size_t(B) * dec.width);
        dec.forward(state, inputs.data(), 1, cross, hidden.data());
        logits.resize(size_t(B) * V);
        dec.logits(hidden.data(), B, logits.data());
        if (step == 0) {
            if (first_logits) first_logits->assign(logits.begin(), logits.begin() + V);
            if (no_speech_pending && vocab.no_speech >= 0)
                result.no_speech_prob = softmax_at(logits.data(), V, vocab.no_speech);
        }
        // Each hypothesis's rules, log-sum-exp and best continuations, side by side: the
        // best 2·beam of each (one without a beam), from which the best of all are taken.
        const size_t want = beam ? size_t(2 * o.beam_size) : 1;
        best_of.resize(size_t(B));
        parallel_for(size_t(B), [&](size_t begin, size_t end) {
            for (size_t b = begin; b < end; ++b) {
                float* row = logits.data() + b * V;
                rules.apply(row, alive[b].tokens);
                if (sampling) {
                    log_softmax(row, V, row);
                    continue;
                }
                const double lse = log_sum_exp(row, size_t(V));
                best_of_row(row, V, lse, beam ? alive[b].score : 0.0, int(b), want, best_of[b]);
            }
        });

        if (!beam) {
            std::vector<Hypothesis> next_alive;
            std::vector<int> next_inputs, kept;
            for (int b = 0; b < B; ++b) {
                const float* lp = logits.data() + size_t(b) * V;
                int id;
                float logp;
                if (sampling) {
                    // Draw from softmax(log p / T); the score keeps log p itself.
                    const float top = *std::max_element(lp, lp + V);
                    std::vector<double> cumulative(V);
                    double total = 0;
                    for (int i = 0; i < V; ++i) {
                        total += std::exp((double(lp[i]) - top) / o.temperature);
                        cumulative[i] = total;
                    }
                    const double r = std::uniform_real_distribution<double>(0, total)(rng);
                    id = int(std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin());
                    id = std::min(id, V - 1);
                    logp = lp[id];
                } else {
                    id = best_of[b].front().id;  // the largest log p, the first of equals
                    logp = float(best_of[b].front().score);
                }
                Hypothesis h = std::move(alive[b]);
                h.score += logp;
                if (id != vocab.eot) h.tokens.push_back(id);
                if (id == vocab.eot || last_step) {
                    finished.push_back(std::move(h));
                } else {
                    next_alive.push_back(std::move(h));
                    kept.push_back(b);
                    next_inputs.push_back(id);
                }
            }
            alive = std::move(next_alive);
            if (int(kept.size()) != B) state.select(kept);
            inputs = std::move(next_inputs);
            continue;
        }

        // Beam search: the best 2·beam continuations of all beams (each among its own
        // best 2·beam); finished ones are replaced by the next candidates that go on.
        std::vector<Candidate> top;
        for (const auto& row : best_of) top.insert(top.end(), row.begin(), row.end());
        std::sort(top.begin(), top.end(), better);
        if (top.size() > want) top.resize(want);
        std::vector<int> chosen;
        size_t secondary = size_t(o.beam_size);
        for (size_t k = 0; k < size_t(o.beam_size) && k < top.size(); ++k) {
            size_t next = k;
            const Candidate& c = top[k];
            if (c.id == vocab.eot || last_step) {
                if (k == 0) top_beam_finished = true;
                Hypothesis h{alive[c.beam].tokens, c.score};
                if (c.id != vocab.eot) h.tokens.push_back(c.id);
                finished.push_back(std::move(h));
                for (size_t j = secondary; j < top.size(); ++j)
                    if (top[j].id != vocab.eot) {
                        next = j;
                        secondary = j + 1;
                        break;
                    }
            }
            chosen.push_back(int(next));
        }
        bool done = last_step;
        if (!done) {
            if (o.length_penalty == 0) done = top_beam_finished && finished.size() >= size_t(o.num_hypotheses);
            else done = finished.size() >= max_candidates;
        }
        if (done) break;

        // The next beams: each names the hypothesis it continues, whose cached rows it shares.
        std::vector<Hypothesis> next_alive;
        std::vector<int> next_inputs, parents;
        for (int k : chosen) {
            const Candidate& c = top[k];
            Hypothesis h{alive[c.beam].tokens, c.score};
            h.tokens.push_back(c.id);
            next_alive.push_back(std::move(h));
            parents.push_back(c.beam);
            next_inputs.push_back(c.id);
        }
        alive = std::move(next_alive);
        state.select(parents);
        inputs = std::move(next_inputs);
    }

    if (finished.empty()) throw Error("decoding produced no hypothesis");
    size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < finished.size(); ++i) {
        const float s = finalize(finished[i].score, finished[i].tokens.size(), o.length_penalty);
        if (i == 0 || s > best_score) {
            best = i;
            best_score = s;
        }
    }
    result.tokens = std::move(finished[best].tokens);
    result.sum_logprob = finished[best].score;
    result.score = best_score;
    result.avg_logprob = float(result.sum_logprob / double(result.tokens.size() + 1));
    return result;
}

std::vector<std::pair<int, float>> language_probabilities(const Model::Impl& m, const CrossCache& cross) {
    if (m.lang_ids.empty()) throw Error("the model has no language tokens");
    const Decoder& dec = m.decoder;
    DecoderState s = dec.new_state(1);
    std::vector<float> hidden(dec.width), logits(m.vocab.size());
    const int sot = m.vocab.sot;
    dec.forward(s, &sot, 1, cross, hidden.data());
    dec.logits(hidden.data(), 1, logits.data());
    const size_t n = m.lang_ids.size();
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = logits[m.lang_ids[i]];
    const float top = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (float v : values) sum += std::exp(double(v) - top);
    std::vector<std::pair<int, float>> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(m.lang_ids[i], float(std::exp(double(values[i]) - top) / sum));
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace engine
