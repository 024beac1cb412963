// The numerical operations the network is built from. Matrix products go through
// linear() and gemm() only, so that another number format can be added behind them.
#pragma once

#include <cstddef>
#include <vector>

namespace engine {

struct Variable;

// A linear layer's weight, [rows = outputs][cols = inputs], as model.bin stores it.
struct Weight {
    int rows = 0;
    int cols = 0;
    std::vector<float> data;
};

// Converts any stored type to the computed one; int8 weights are scaled back per row
// by their weight_scale (value = stored / scale).
Weight make_weight(const Variable& weight, const Variable* scale);

// y[n][w.rows] = x[n][w.cols] · wᵀ + bias (bias may be null).
void linear(const float* x, int n, const Weight& w, const float* bias, float* y);

// Row-major C[m][n] = alpha · op(A)[m][k] · op(B)[k][n] + beta · C.
void gemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc);

// Per row of d values: (x - mean) / sqrt(var + eps) · gamma + beta.
void layer_norm(const float* x, int rows, int d, const float* gamma, const float* beta, float* y);

// GELU in its erf form, in place.
void gelu(float* x, size_t count);

// Softmax of each row of a [rows][cols] array, in place.
void softmax_rows(float* x, size_t rows, size_t cols);

// log-softmax of one row into out (may alias x); returns the log-sum-exp.
double log_softmax(const float* x, size_t n, float* out);

}  // namespace engine
