/*
 * Loads the encoder and decoder weights from a model file and runs both networks. The encoder
 * turns one window of features into hidden rows; the decoder turns those once into cross-attention
 * keys and values, which each later decoding step reads. A step appends tokens to a DecoderState,
 * which holds the self-attention cache, and yields hidden rows that a separate call maps to
 * vocabulary scores. Between steps the hypotheses can be reordered without moving cached data.
 * Loading must come first, as it sets the sizes and tables that the other methods index with.
 */
#include "engine/layers/network.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"
#include "engine/ops/parallel.hpp"

namespace engine {

namespace {

std::string shape_text(const std::vector<uint32_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The rank counts too: [512] does not match [512, 1].
void expect_shape(const std::string& name, const Variable& v, std::vector<uint32_t> shape) {
    if (v.shape != shape)
        throw Error("model.bin: " + name + " has shape " + shape_text(v.shape) + ", expected " + shape_text(shape));
}

std::vector<float> load_vector(const ModelFile& f, const std::string& name, uint32_t size) {
    const Variable& v = f.get(name);
    expect_shape(name, v, {size});
    return v.to_float();
}

Norm load_norm(const ModelFile& f, const std::string& prefix, int d) {
    return {load_vector(f, prefix + "/gamma", d), load_vector(f, prefix + "/beta", d)};
}

// A linear layer [rows][cols] (cols may be in·width for a convolution) with optional bias.
Dense load_dense(const ModelFile& f, const std::string& prefix, std::vector<uint32_t> shape, bool int8,
                 bool bias_required = true, bool many_inputs = false) {
    const std::string name = prefix + "/weight";
    const Variable& w = f.get(name);
    expect_shape(name, w, shape);
    Dense d;
    // The scale variable is optional, so the lookup may hand over null.
    d.weight = make_weight(w, f.find(name + "_scale"), int8, many_inputs);
    // Released only after make_weight has read it. Callers that need the shape of this variable
    // must read it before calling load_dense.
    f.release(w);
    if (const Variable* b = f.find(prefix + "/bias")) {
        // One bias value per output, and outputs are the first dimension of the weight.
        expect_shape(prefix + "/bias", *b, {shape[0]});
        d.bias = b->to_float();
    } else if (bias_required) {
        throw Error("model.bin has no variable " + prefix + "/bias");
    }
    return d;
}

// Probes layer_0, layer_1 and so on until a name is missing, so layers after a gap in the
// numbering are not counted.
int count_layers(const ModelFile& f, const std::string& side) {
    int n = 0;
    while (f.find(side + "/layer_" + std::to_string(n) + "/ffn/linear_0/weight")) ++n;
    if (n == 0) throw Error("model.bin has no " + side + " layers");
    return n;
}

int scalar_int(const ModelFile& f, const std::string& name) {
    const Variable& v = f.get(name);
    if (v.count() != 1) throw Error("model.bin: " + name + " is not a scalar");
    return int(v.scalar());
}

// x[rows][d] += y[rows][d]
void add_into(float* x, const float* y, size_t count) {
    for (size_t i = 0; i < count; ++i) x[i] += y[i];
}

}  // namespace

// Width, mel count and head count come from the file itself, and the remaining shapes are checked
// against them. The layers are loaded with many_inputs set, because forward pushes all positions
// of a window through each of them at once.
void Encoder::load(const ModelFile& f, int mels, bool int8) {
    const Variable& c1 = f.get("encoder/conv1/weight");
    // The kernel size must be 3, because forward gathers exactly three neighbouring frames by
    // hand.
    if (c1.shape.size() != 3 || c1.shape[2] != 3)
        throw Error("model.bin: encoder/conv1/weight has shape " + shape_text(c1.shape) + ", expected [width, mels, 3]");
    width = int(c1.shape[0]);
    n_mels = int(c1.shape[1]);
    if (n_mels != mels)
        throw Error("the model's encoder takes " + std::to_string(n_mels) + " mel bins, preprocessor_config.json says " +
                    std::to_string(mels));
    const uint32_t d = width;
    heads = scalar_int(f, "encoder/num_heads");
    // The test for heads <= 0 comes first so that the remainder never divides by zero.
    if (heads <= 0 || width % heads != 0) throw Error("model.bin: encoder/num_heads does not divide the width");
    // The three-dimensional kernel is used as a matrix of width rows and mels * 3 columns. An
    // input row in forward must therefore keep the three taps of a channel side by side.
    conv1 = load_dense(f, "encoder/conv1", {d, uint32_t(n_mels), 3}, int8, true, true);
    conv2 = load_dense(f, "encoder/conv2", {d, d, 3}, int8, true, true);
    const Variable& pos = f.get("encoder/position_encodings/encodings");
    if (pos.shape.size() != 2 || pos.shape[1] != d)
        throw Error("model.bin: encoder/position_encodings/encodings has shape " + shape_text(pos.shape));
    positions = int(pos.shape[0]);
    position_table = pos.to_float();
    const int n = count_layers(f, "encoder");
    layers.resize(n);
    for (int i = 0; i < n; ++i) {
        const std::string p = "encoder/layer_" + std::to_string(i);
        auto& l = layers[i];
        l.attention_norm = load_norm(f, p + "/self_attention/layer_norm", d);
        l.qkv = load_dense(f, p + "/self_attention/linear_0", {3 * d, d}, int8, true, true);
        l.attention_out = load_dense(f, p + "/self_attention/linear_1", {d, d}, int8, true, true);
        l.ffn_norm = load_norm(f, p + "/ffn/layer_norm", d);
        const Variable& fc1 = f.get(p + "/ffn/linear_0/weight");
        // The inner width is read off the weight. An empty shape gives 0 here and then fails the
        // shape check in load_dense with a clear error.
        const uint32_t ff = fc1.shape.empty() ? 0 : fc1.shape[0];
        l.ffn_in = load_dense(f, p + "/ffn/linear_0", {ff, d}, int8, true, true);
        l.ffn_out = load_dense(f, p + "/ffn/linear_1", {d, ff}, int8, true, true);
    }
    final_norm = load_norm(f, "encoder/layer_norm", d);
}

// Takes x as [n_mels][frames] and returns [T][width]. frames may be fewer than a full window, in
// which case only the first T rows of the position table are used.
std::vector<float> Encoder::forward(const float* x, int frames) const {
    const ThreadPool::Use use(pool);
    const int d = width, dh = width / heads;
    const int T = (frames - 1) / 2 + 1;  // kernel 3, padding 1, stride 2
    // Zero frames need their own test: (0 - 1) / 2 + 1 is 1 in integer arithmetic, so T alone
    // would pass. For 3000 frames T is 2999 / 2 + 1 = 1500.
    if (frames <= 0 || T > positions)
        throw Error("the window has " + std::to_string(frames) + " frames, the encoder takes at most " +
                    std::to_string(positions * 2));

    // Convolutions as products: each output frame sees three neighbouring input frames.
    std::vector<float> col(size_t(frames) * n_mels * 3, 0.0f);
    parallel_for(size_t(frames), [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t)
            for (int c = 0; c < n_mels; ++c)
                for (int k = 0; k < 3; ++k) {
                    const long s = long(t) + k - 1;
                    // Neighbours beyond either end keep the zero from the initial fill, which is
                    // the convolution's padding. The copy also turns mel-major input into one row
                    // per frame.
                    if (s >= 0 && s < frames) col[(t * n_mels + c) * 3 + k] = x[size_t(c) * frames + s];
                }
    }, 64);
    std::vector<float> h1(size_t(frames) * d);
    conv1.apply(col.data(), frames, h1.data());
    gelu(h1.data(), h1.size());

    // Filled with zeros again, because the loop below skips neighbours outside the input and would
    // otherwise leave old values there.
    col.assign(size_t(T) * d * 3, 0.0f);
    parallel_for(size_t(T), [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t)
            for (int k = 0; k < 3; ++k) {
                // Stride 2: output frame 5 reads input frames 9, 10 and 11.
                const long s = 2 * long(t) + k - 1;
                if (s < 0 || s >= frames) continue;
                const float* src = h1.data() + size_t(s) * d;
                float* dst = col.data() + t * d * 3 + k;
                // Channel c of tap k lands at c * 3 + k, the order in which the kernel is stored.
                for (int c = 0; c < d; ++c) dst[size_t(c) * 3] = src[c];
            }
    }, 64);
    std::vector<float> hidden(size_t(T) * d);
    conv2.apply(col.data(), T, hidden.data());
    col = {};
    h1 = {};
    gelu(hidden.data(), hidden.size());
    add_into(hidden.data(), position_table.data(), size_t(T) * d);

    std::vector<float> normed(size_t(T) * d), qkv(size_t(T) * 3 * d), context(size_t(T) * d), proj(size_t(T) * d);
    // Made once: a new vector each layer cost its pages' faults and zeroing (12 MB for base).
    std::vector<float> inner;
    const float scale = 1.0f / std::sqrt(float(dh));
    for (const auto& l : layers) {
        // The normalised copy goes to its own buffer, so hidden stays unnormalised and the
        // attention result is added to it as a residual. The feed-forward half below works the
        // same way.
        layer_norm(hidden.data(), T, d, l.attention_norm.gamma.data(), l.attention_norm.beta.data(), normed.data());
        l.qkv.apply(normed.data(), T, qkv.data());
        // Each qkv row holds query, key and value one after the other, each of width d, hence the
        // row stride of 3 * d.
        self_attention(qkv.data(), 3 * d, T, heads, dh, scale, context.data(), d);
        l.attention_out.apply(context.data(), T, proj.data());
        add_into(hidden.data(), proj.data(), proj.size());

        layer_norm(hidden.data(), T, d, l.ffn_norm.gamma.data(), l.ffn_norm.beta.data(), normed.data());
        inner.resize(size_t(T) * l.ffn_in.out());
        l.ffn_in.apply(normed.data(), T, inner.data());
        gelu(inner.data(), inner.size());
        l.ffn_out.apply(inner.data(), T, proj.data());
        add_into(hidden.data(), proj.data(), proj.size());
    }
    layer_norm(hidden.data(), T, d, final_norm.gamma.data(), final_norm.beta.data(), normed.data());
    return normed;
}

void Decoder::load(const ModelFile& f, bool int8) {
    // An int8 model also keeps its cross-attention keys and values in 16-bit form, which halves
    // that cache compared with float.
    half_cross = int8;
    const Variable& emb = f.get("decoder/embeddings/weight");
    // Shape and sizes are taken here, before load_dense below releases this variable.
    if (emb.shape.size() != 2) throw Error("model.bin: decoder/embeddings/weight has shape " + shape_text(emb.shape));
    vocab = int(emb.shape[0]);
    width = int(emb.shape[1]);
    const uint32_t d = width;
    heads = scalar_int(f, "decoder/num_heads");
    if (heads <= 0 || width % heads != 0) throw Error("model.bin: decoder/num_heads does not divide the width");
    // Both flags are optional. A missing one passes, and a value that contradicts what forward
    // computes, GELU and normalisation ahead of each sublayer, stops the load.
    if (const Variable* act = f.find("decoder/activation"); act && int(act->scalar()) != 3)
        throw Error("model.bin: decoder/activation " + std::to_string(int(act->scalar())) + " is not GELU");
    if (const Variable* pre = f.find("decoder/pre_norm"); pre && int(pre->scalar()) != 1)
        throw Error("model.bin: the decoder is not pre-norm");
    // Without the flag, CTranslate2 scales embeddings by sqrt(width).
    const Variable* scale = f.find("decoder/scale_embeddings");
    // A flag of zero gives 1. A nonzero flag gives the same factor as a missing one, about 22.6
    // for width 512.
    embedding_scale = (scale && scale->scalar() == 0) ? 1.0f : std::sqrt(float(width));
    embeddings = load_dense(f, "decoder/embeddings", {uint32_t(vocab), d}, int8, false);
    const std::string proj = "decoder/projection/weight";
    auto alias = f.aliases.find(proj);
    // The output matrix is shared with the embeddings when the file stores no projection and any
    // alias for it points at the embeddings. An alias to another variable makes the projection
    // load as its own matrix.
    tied = !f.variables.count(proj) && (alias == f.aliases.end() || alias->second == "decoder/embeddings/weight");
    if (!tied) projection = load_dense(f, "decoder/projection", {uint32_t(vocab), d}, int8, false);
    else if (const Variable* b = f.find("decoder/projection/bias")) {
        // A tied model can still have its own output bias. It is kept in projection, whose weight
        // stays unset, and logits reads it from there.
        expect_shape("decoder/projection/bias", *b, {uint32_t(vocab)});
        projection.bias = b->to_float();
    }
    const Variable& pos = f.get("decoder/position_encodings/encodings");
    if (pos.shape.size() != 2 || pos.shape[1] != d)
        throw Error("model.bin: decoder/position_encodings/encodings has shape " + shape_text(pos.shape));
    positions = int(pos.shape[0]);
    position_table = pos.to_float();
    const int n = count_layers(f, "decoder");
    layers.resize(n);
    for (int i = 0; i < n; ++i) {
        const std::string p = "decoder/layer_" + std::to_string(i);
        auto& l = layers[i];
        l.self_norm = load_norm(f, p + "/self_attention/layer_norm", d);
        // The layers fed with decoder tokens leave many_inputs off, as a step usually brings only
        // a few rows.
        l.self_qkv = load_dense(f, p + "/self_attention/linear_0", {3 * d, d}, int8);
        l.self_out = load_dense(f, p + "/self_attention/linear_1", {d, d}, int8);
        l.cross_norm = load_norm(f, p + "/attention/layer_norm", d);
        l.cross_q = load_dense(f, p + "/attention/linear_0", {d, d}, int8);
        // Applied to the encoder output only: hundreds of inputs at once.
        l.cross_kv = load_dense(f, p + "/attention/linear_1", {2 * d, d}, int8, true, true);
        l.cross_out = load_dense(f, p + "/attention/linear_2", {d, d}, int8);
        l.ffn_norm = load_norm(f, p + "/ffn/layer_norm", d);
        const Variable& fc1 = f.get(p + "/ffn/linear_0/weight");
        const uint32_t ff = fc1.shape.empty() ? 0 : fc1.shape[0];
        l.ffn_in = load_dense(f, p + "/ffn/linear_0", {ff, d}, int8);
        l.ffn_out = load_dense(f, p + "/ffn/linear_1", {d, ff}, int8);
    }
    final_norm = load_norm(f, "decoder/layer_norm", d);
}

// Computes each layer's keys and values once per window so that forward can reuse them for all
// steps and hypotheses. A layer's buffer holds the keys of all heads, padded to whole panels,
// followed by the values of all heads, unpadded. With a panel of 16, for example, 1500 positions
// would take 94 panels, or 1504 key slots per head.
CrossCache Decoder::cross(const std::vector<float>& encoder_output, int n) const {
    if (encoder_output.size() != size_t(n) * width)
        throw Error("the encoder output does not match the decoder's width");
    const ThreadPool::Use use(pool);
    CrossCache c;
    c.positions = n;
    c.panels = (n + kKeyPanel - 1) / kKeyPanel;
    const size_t padded = size_t(c.panels) * kKeyPanel;
    if (half_cross) c.kv_half.resize(layers.size());
    else c.kv.resize(layers.size());
    const size_t dh = size_t(width / heads);
    std::vector<float> rows(size_t(n) * 2 * width);  // [positions][keys, values]
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i].cross_kv.apply(encoder_output.data(), n, rows.data());
        const size_t size = size_t(heads) * (padded + n) * dh;
        if (half_cross) c.kv_half[i].assign(size, 0);
        else c.kv[i].assign(size, 0.0f);
        // One part per head for keys and one per head for values. Each writes its own range of the
        // buffer, so the parts can run in any order without locks.
        parallel_for(size_t(2 * heads), [&](size_t begin, size_t end) {
            thread_local std::vector<float> part_keys;
            for (size_t part = begin; part < end; ++part) {  // keys of head 0, 1, …, then values
                if (part < size_t(heads)) {
                    const size_t at = part * padded * dh;
                    // key_panels writes floats, so the 16-bit case builds the panel in a
                    // per-thread buffer and converts it afterwards; the float case writes straight
                    // into the cache.
                    float* to = half_cross ? (part_keys.resize(padded * dh), part_keys.data()) : c.kv[i].data() + at;
                    key_panels(rows.data() + part * dh, 2 * width, n, int(dh), to);
                    if (half_cross) to_half(to, padded * dh, c.kv_half[i].data() + at);
                } else {
                    const size_t at = heads * padded * dh + (part - heads) * n * dh;
                    for (size_t t = 0; t < size_t(n); ++t) {
                        // The offset part * dh also suits values: with 8 heads of 64, part 8
                        // starts at 512, just past the keys of the row.
                        const float* from = rows.data() + t * 2 * width + part * dh;
                        if (half_cross) to_half(from, dh, c.kv_half[i].data() + at + t * dh);
                        else std::copy_n(from, dh, c.kv[i].data() + at + t * dh);
                    }
                }
            }
        });
    }
    return c;
}

// The lists in tokens hold row numbers of the key and value cache, not token ids. Copying them is
// enough to reorder, repeat or drop hypotheses: {0, 0, 2} continues hypothesis 0 twice, keeps 2
// and drops 1, while shared history stays stored once. Rows of dropped hypotheses remain in the
// cache. An index out of range throws.
void DecoderState::select(const std::vector<int>& from) {
    std::vector<std::vector<int>> next;
    next.reserve(from.size());
    for (int b : from) next.push_back(tokens.at(size_t(b)));
    tokens = std::move(next);
}

// Starts with one hypothesis that has no history. capacity counts cache rows, that is tokens
// summed over all hypotheses; it only reserves memory, and forward grows the cache beyond it when
// needed. A negative value counts as 0.
DecoderState Decoder::new_state(int capacity) const {
    DecoderState s;
    s.k.resize(layers.size());
    s.v.resize(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        s.k[i].reserve(size_t(std::max(capacity, 0)) * width);
        s.v[i].reserve(size_t(std::max(capacity, 0)) * width);
    }
    s.tokens.resize(1);
    return s;
}

// Takes n new tokens for each hypothesis, laid out hypothesis by hypothesis, and writes one hidden
// row of width d per token to out. A prompt can go in as one call with a large n, later steps with
// n = 1.
void Decoder::forward(DecoderState& state, const int* tokens, int n, const CrossCache& cross, float* out) const {
    const ThreadPool::Use use(pool);
    const int d = width, dh = width / heads, B = state.hypotheses(), rows = B * n;
    const float scale = 1.0f / std::sqrt(float(dh));
    // This check and the token check below run before the state changes, so an error from either
    // leaves the cache as it was.
    for (int b = 0; b < B; ++b)
        if (state.length(b) + n > positions)
            throw Error("the text reaches past the decoder's " + std::to_string(positions) + " positions");

    std::vector<float> x(size_t(rows) * d), normed(size_t(rows) * d), qkv(size_t(rows) * 3 * d),
        context(size_t(rows) * d), proj(size_t(rows) * d), e(static_cast<size_t>(d));
    for (int b = 0; b < B; ++b)
        for (int j = 0; j < n; ++j) {
            const int token = tokens[b * n + j];
            if (token < 0 || token >= vocab) throw Error("token id " + std::to_string(token) + " is outside the vocabulary");
            embeddings.weight.row(token, e.data());
            // Positions continue from the hypothesis's own length: with 4 tokens cached, the first
            // new one takes row 4. This must happen before the new rows are appended to the state.
            const float* p = position_table.data() + size_t(state.length(b) + j) * d;
            float* row = x.data() + size_t(b * n + j) * d;
            for (int c = 0; c < d; ++c) row[c] = e[c] * embedding_scale + p[c];
        }
    // The new tokens' rows: [first, first + rows), hypothesis by hypothesis.
    const int first = state.rows;
    std::vector<int> past(static_cast<size_t>(B));
    for (int b = 0; b < B; ++b) {
        past[b] = state.length(b);
        // With 10 rows cached, two hypotheses and n = 3, hypothesis 0 gets rows 10 to 12 and
        // hypothesis 1 rows 13 to 15. The count in past is taken first, because the causal limit
        // below needs the length before the append.
        for (int j = 0; j < n; ++j) state.tokens[b].push_back(first + b * n + j);
    }
    state.rows += rows;
    int longest = 0;
    for (int b = 0; b < B; ++b) longest = std::max(longest, state.length(b));

    for (size_t li = 0; li < layers.size(); ++li) {
        const auto& l = layers[li];
        // Masked self-attention: the new tokens see the cache and the new tokens before them.
        layer_norm(x.data(), rows, d, l.self_norm.gamma.data(), l.self_norm.beta.data(), normed.data());
        l.self_qkv.apply(normed.data(), rows, qkv.data());
        std::vector<float>& K = state.k[li];
        std::vector<float>& V = state.v[li];
        // Growing keeps the earlier rows. All new keys and values are stored before attention
        // starts, since later tokens of the same call attend to the earlier ones.
        K.resize(size_t(state.rows) * d);
        V.resize(size_t(state.rows) * d);
        for (int r = 0; r < rows; ++r) {
            const float* q = qkv.data() + size_t(r) * 3 * d;
            std::copy(q + d, q + 2 * d, K.data() + size_t(first + r) * d);
            std::copy(q + 2 * d, q + 3 * d, V.data() + size_t(first + r) * d);
        }
        parallel_for(size_t(B) * heads, [&](size_t begin, size_t end) {
            thread_local std::vector<float> w;
            w.resize(size_t(longest));
            for (size_t item = begin; item < end; ++item) {
                // With 8 heads, item 19 is hypothesis 2, head 3.
                const int b = int(item) / heads, h = int(item) % heads;
                // After a select the rows of a hypothesis need not be contiguous, so attention
                // follows this list. With 4 tokens cached, token j = 0 uses its first 5 entries:
                // the four old rows and its own.
                const int* seen = state.tokens[b].data();
                for (int j = 0; j < n; ++j)  // causal: the tokens before and itself
                    attend_rows(qkv.data() + size_t(b * n + j) * 3 * d + h * dh, K.data() + h * dh, V.data() + h * dh,
                                d, seen, past[b] + j + 1, dh, scale, w.data(),
                                context.data() + size_t(b * n + j) * d + h * dh);
            }
        }, block_for(size_t(n) * longest * dh * 2 * sizeof(float), 1, kSplitBytes));
        l.self_out.apply(context.data(), rows, proj.data());
        add_into(x.data(), proj.data(), proj.size());

        // Cross-attention over the window's encoder output, shared by all hypotheses.
        layer_norm(x.data(), rows, d, l.cross_norm.gamma.data(), l.cross_norm.beta.data(), normed.data());
        // proj carries the queries until attention has finished; cross_out then overwrites it with
        // its result.
        l.cross_q.apply(normed.data(), rows, proj.data());
        const int P = cross.positions;
        // Decided by what the cache holds, so the branch below matches the way the cache was
        // filled.
        const bool half = !cross.kv_half.empty();
        parallel_for(size_t(heads), [&](size_t begin, size_t end) {
            thread_local std::vector<float> weights;
            weights.resize(size_t(rows) * P);
            const size_t padded = size_t(cross.panels) * kKeyPanel;
            for (size_t h = begin; h < end; ++h) {
                // Must mirror the layout written by cross. With 8 heads of 64, 1500 positions and
                // 1504 padded slots, head 1 has its keys at 96256 and its values at (8 * 1504 +
                // 1500) * 64 = 866048.
                const size_t keys = h * padded * dh, values = (heads * padded + h * P) * dh;
                if (half) {
                    const uint16_t* kv = cross.kv_half[li].data();
                    attend(proj.data() + h * dh, d, rows, kv + keys, kv + values, dh, P, dh, scale, weights.data(),
                           context.data() + h * dh, d);
                } else {
                    const float* kv = cross.kv[li].data();
                    attend(proj.data() + h * dh, d, rows, kv + keys, kv + values, dh, P, dh, scale, weights.data(),
                           context.data() + h * dh, d);
                }
            }
        }, block_for(size_t(P) * dh * 2 * (half ? 2 : sizeof(float)), 1, kSplitBytes));
        l.cross_out.apply(context.data(), rows, proj.data());
        add_into(x.data(), proj.data(), proj.size());

        layer_norm(x.data(), rows, d, l.ffn_norm.gamma.data(), l.ffn_norm.beta.data(), normed.data());
        std::vector<float> inner(size_t(rows) * l.ffn_in.out());
        l.ffn_in.apply(normed.data(), rows, inner.data());
        gelu(inner.data(), inner.size());
        l.ffn_out.apply(inner.data(), rows, proj.data());
        add_into(x.data(), proj.data(), proj.size());
    }
    layer_norm(x.data(), rows, d, final_norm.gamma.data(), final_norm.beta.data(), out);
}

// Kept apart from forward so that a caller can score just the rows it needs, for instance only the
// last token of a prompt. Each row yields one raw score per vocabulary entry, and the bias comes
// from projection whether or not the weights are tied.
void Decoder::logits(const float* hidden, int rows, float* out) const {
    const ThreadPool::Use use(pool);
    const Dense& w = tied ? embeddings : projection;
    linear(hidden, rows, w.weight, projection.bias.empty() ? nullptr : projection.bias.data(), out);
}

}  // namespace engine
