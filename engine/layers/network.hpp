// Whisper's encoder and decoder, computed with the operations of ops/.
#pragma once

#include <vector>

#include "engine/ops/ops.hpp"

namespace engine {

struct ModelFile;
class ThreadPool;

struct Norm {
    std::vector<float> gamma, beta;
};

struct Dense {
    Weight weight;
    std::vector<float> bias;  // empty when the layer has none
    void apply(const float* x, int n, float* y) const { linear(x, n, weight, bias.empty() ? nullptr : bias.data(), y); }
    int out() const { return weight.rows; }
};

struct EncoderLayer {
    Norm attention_norm;
    Dense qkv, attention_out;
    Norm ffn_norm;
    Dense ffn_in, ffn_out;
};

class Encoder {
public:
    // int8: the weights of every product are kept and computed as 8-bit integers.
    void load(const ModelFile& file, int n_mels, bool int8 = false);
    // features [n_mels][frames] -> output [positions][width], positions = (frames + 1) / 2.
    std::vector<float> forward(const float* features, int frames) const;

    int width = 0, heads = 0, n_mels = 0, positions = 0;  // positions: rows of the table
    std::vector<EncoderLayer> layers;
    const ThreadPool* pool = nullptr;  // the model's threads

private:
    Dense conv1, conv2;
    std::vector<float> position_table;
    Norm final_norm;
};

struct DecoderLayer {
    Norm self_norm;
    Dense self_qkv, self_out;
    Norm cross_norm;
    Dense cross_q, cross_kv, cross_out;
    Norm ffn_norm;
    Dense ffn_in, ffn_out;
};

// Keys and values of the encoder output for every decoder layer, computed once a window.
struct CrossCache {
    int positions = 0;
    int panels = 0;  // ceil(positions / kKeyPanel)
    // Per layer the keys of each head in panels of kKeyPanel positions, [heads][panels]
    // [width / heads][kKeyPanel] (see attend), then its values, [heads][positions]
    // [width / heads]: a decoding step streams each head's in one piece.
    std::vector<std::vector<float>> kv;
    // The same in half precision instead, for a model computed in 8 bits (see
    // Decoder::half_cross); kv is then empty.
    std::vector<std::vector<uint16_t>> kv_half;
};

// The self-attention keys and values of a set of hypotheses. Each token's keys and values
// are stored once, as one row of each layer's arrays, and each hypothesis lists the rows
// of the tokens it has seen: hypotheses that continue one another share those rows, so
// that reordering a beam copies lists of row numbers, never keys and values.
struct DecoderState {
    std::vector<std::vector<float>> k, v;  // per layer [rows][width]
    std::vector<std::vector<int>> tokens;  // per hypothesis, the row of each token seen
    int rows = 0;                          // rows stored

    int hypotheses() const { return int(tokens.size()); }
    int length(int b) const { return int(tokens[b].size()); }
    // The hypotheses become copies of the listed ones, in that order (repeats allowed).
    void select(const std::vector<int>& from);
};

class Decoder {
public:
    void load(const ModelFile& file, bool int8 = false);
    CrossCache cross(const std::vector<float>& encoder_output, int positions) const;
    // One hypothesis with no tokens; room is made for `capacity` rows at once.
    DecoderState new_state(int capacity = 0) const;
    // Feeds n tokens to each hypothesis (tokens[b·n + j] to hypothesis b) and writes the
    // final normed hidden vectors, [hypotheses·n][width].
    void forward(DecoderState& state, const int* tokens, int n, const CrossCache& cross, float* hidden) const;
    // Output projection: [rows][vocab].
    void logits(const float* hidden, int rows, float* out) const;

    int width = 0, heads = 0, vocab = 0, positions = 0;
    std::vector<DecoderLayer> layers;
    const ThreadPool* pool = nullptr;  // the model's threads
    // Cross-attention keys and values kept in half precision: set for 8-bit models, where
    // a decoding step is bound by reading them and the weights, and their rounding (about
    // 2^-12 of each value) is small beside that of the 8-bit products that made them.
    bool half_cross = false;

private:
    Dense embeddings;           // token table, also the tied output projection
    Dense projection;           // used only when not tied
    bool tied = true;
    float embedding_scale = 1;
    std::vector<float> position_table;
    Norm final_norm;
};

}  // namespace engine
