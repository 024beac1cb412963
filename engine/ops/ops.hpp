// The numerical operations the network is built from. Matrix products go through
// linear() and gemm() only, so that another number format can be added behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

struct Variable;

// A linear layer's weight, [rows = outputs][cols = inputs], as model.bin stores it.
// Either float32 (data) or 8-bit integers (q), never both: a quantised model keeps no
// float copy of its weights.
struct Weight {
    int rows = 0;
    int cols = 0;
    std::vector<float> data;
    // int8: rows of `stride` bytes (cols padded with zeros to a multiple of 64, so that
    // the kernels need no tail), value = q / scale[row], in groups of four rows (the last
    // group padded with zero rows): each group's 64 bytes of columns c..c+63 of its first
    // row, then of its second, third and fourth, then columns c+64.., so that a product
    // streams its weights in one sequential read.
    int stride = 0;
    // Or, where `slabs` is set (a product of many inputs, on the VNNI kernel), in slabs of
    // 64 rows (the last padded with zero rows): each slab's columns c..c+3 of its 64 rows,
    // then columns c+4..c+7, and so on, so that one vector holds four columns of 16 rows
    // and the sums need no adding across lanes.
    bool slabs = false;
    std::vector<int8_t> q;
    std::vector<float> scale, inv_scale;
    std::vector<int32_t> row_sum;  // Σ q of each row: the correction for unsigned activations

    bool quantised() const { return !q.empty(); }
    // Row r as float32 (a table lookup, e.g. a token's embedding).
    void row(int r, float* out) const;
};

// Converts any stored type to the computed one; int8 weights are scaled back per row
// by their weight_scale (value = stored / scale). With int8 set the result is 8-bit:
// int8 weights are taken as stored, others quantised per row (scale = 127 / max |w|).
// many_inputs: the weight's products take hundreds of inputs at once (the encoder's), for
// which an 8-bit weight is kept in slabs where the VNNI kernel is in use.
Weight make_weight(const Variable& weight, const Variable* scale, bool int8 = false, bool many_inputs = false);

// The integer kernel linear() uses for quantised weights on this CPU:
// "avx512vnni", "avx2" or "portable", the best the CPU has unless the environment
// variable KIVO_INT8_KERNEL names a lesser one.
const char* int8_kernel();
// For tests: restricts the kernel to at most the named one ("portable", "avx2"); an
// empty name restores the choice made at start.
void limit_int8_kernel(const char* name);

// For tests: "avx2" keeps the float32 kernel of cross-attention off
// AVX-512 (they give the same bits either way); an empty name restores the choice.
void limit_float_kernel(const char* name);

// How float32 products of many inputs are split over threads: "runs" of input groups in
// one call each, where this machine's OpenBLAS gives them the bits of one call over all
// inputs, else "groups", one call per group.
const char* float_split();
// For tests: "groups" forces one call per group; an empty name restores the choice.
void limit_float_split(const char* name);

// y[n][w.rows] = x[n][w.cols] · wᵀ + bias (bias may be null). For a quantised weight
// each row of x is quantised to 8 bits on the fly (scale = 127 / max |x|).
void linear(const float* x, int n, const Weight& w, const float* bias, float* y);

// Row-major C[m][n] = alpha · op(A)[m][k] · op(B)[k][n] + beta · C.
void gemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc);

// Attention of decoding queries over one head of the encoder output, without sgemm's
// packing of the keys on every call: out[r][0, dh) = Σ_p softmax_p(scale · q[r]·k[p]) · v[p]
// for r < rows. keys_t holds the keys in panels of kKeyPanel positions, each panel
// [dh][kKeyPanel] (the last one padded with zeros); values are [positions][ldv]. Every
// score is summed over the dimensions in order, every output over the positions in
// order, so each result is the same however the rows are grouped, with or without
// AVX-512. scratch holds rows · positions floats.
// 64 positions: a panel's row of keys for one dimension is four AVX-512 vectors read in
// one stream (panels of 16, read four at a time, were four streams and slower).
constexpr int kKeyPanel = 64;
void attend(const float* q, int ldq, int rows, const float* keys_t, const float* values, int ldv, int positions,
            int dh, float scale, float* scratch, float* out, int ldo);
// The same with keys and values in half precision, each widened to float32 as it is read.
void attend(const float* q, int ldq, int rows, const uint16_t* keys_t, const uint16_t* values, int ldv, int positions,
            int dh, float scale, float* scratch, float* out, int ldo);
// x rounded to half precision (to nearest, ties to even).
void to_half(const float* x, size_t n, uint16_t* out);
// keys [positions][ldk] (dh of each row) into the panels attend takes.
void key_panels(const float* keys, int ldk, int positions, int dh, float* panels);

// Self-attention of the encoder, every position over every other, for all heads:
// qkv holds T rows of `ld` floats, the queries of head h at h·dh, its keys at
// (heads + h)·dh and its values at (2·heads + h)·dh; out[t][h·dh, (h + 1)·dh) gets head h's
// result for position t (rows ldo apart). Split over the threads by heads and blocks of
// positions; each result is computed alone, in the same order on any number of threads.
void self_attention(const float* qkv, int ld, int T, int heads, int dh, float scale, float* out, int ldo);

// Attention of one query q[0, dh) over the rows of keys and values the list names:
// out = Σ_t softmax_t(scale · q·k[rows[t]]) · v[rows[t]], with k and v `ld` floats a row.
// w holds count floats.
void attend_rows(const float* q, const float* k, const float* v, int ld, const int* rows, int count, int dh,
                 float scale, float* w, float* out);

// Per row of d values: (x - mean) / sqrt(var + eps) · gamma + beta.
void layer_norm(const float* x, int rows, int d, const float* gamma, const float* beta, float* y);

// GELU in its erf form, in place.
void gelu(float* x, size_t count);

// Softmax of each row of a [rows][cols] array, in place.
void softmax_rows(float* x, size_t rows, size_t cols);

// log Σ exp x, as log_softmax subtracts it.
double log_sum_exp(const float* x, size_t n);

// log-softmax of one row into out (may alias x); returns the log-sum-exp.
double log_softmax(const float* x, size_t n, float* out);

}  // namespace engine
