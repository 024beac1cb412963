// Decoding of one window: greedy, sampling and beam search with Whisper's token rules.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model/whisper_model.hpp"

namespace engine {

struct GenerateOptions {
    int beam_size = 1;
    float patience = 1;
    float length_penalty = 1;
    int num_hypotheses = 1;       // independent samples when temperature > 0
    float temperature = 0;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens = {-1};
    int max_length = 448;
    std::optional<int> max_new_tokens;
    int max_initial_timestamp_index = 50;
    uint64_t seed = 0;
};

struct GenerateResult {
    std::vector<int> tokens;   // without end-of-text
    double sum_logprob = 0;    // of every chosen token, end-of-text included
    float score = 0;           // sum / length^length_penalty, length at least 1
    float avg_logprob = 0;     // sum / (length + 1)
    float no_speech_prob = 0;
};

// prompt: [<|startofprev|> previous text…] <|startoftranscript|> language task [<|notimestamps|>].
// first_logits, when given, receives the raw logits of the first generated step.
GenerateResult generate(const Model::Impl& model, const CrossCache& cross, const std::vector<int>& prompt,
                        const GenerateOptions& options, std::vector<float>* first_logits = nullptr);

// Softmax over the language tokens of the logits that follow <|startoftranscript|> alone,
// best first.
std::vector<std::pair<int, float>> language_probabilities(const Model::Impl& model, const CrossCache& cross);

}  // namespace engine
