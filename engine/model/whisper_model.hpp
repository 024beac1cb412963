// Everything a loaded model folder holds, as the rest of the engine uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/layers/network.hpp"
#include "engine/model/tokenizer.hpp"
#include "engine/model/vocabulary.hpp"
#include "engine/ops/parallel.hpp"

namespace engine {

struct Model::Impl {
    ModelInfo info;
    Vocabulary vocab;
    std::optional<Tokenizer> tokenizer;
    std::vector<int> lang_ids;            // language tokens, as config.json lists them
    std::vector<int> suppress_ids;        // suppressed at every step ("-1" in the options)
    std::vector<int> suppress_ids_begin;  // suppressed at the first generated step
    std::vector<std::vector<int>> alignment_heads;
    Encoder encoder;
    Decoder decoder;
    std::vector<float> mel_filters;       // [n_mels][n_fft / 2 + 1]
    // The threads of this model's computations, its own: models loaded with other
    // thread counts, used from other threads, neither share nor resize it.
    std::unique_ptr<ThreadPool> pool;

    std::optional<int> language_token(const std::string& code) const;
};

}  // namespace engine
