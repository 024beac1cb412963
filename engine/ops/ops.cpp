#include "engine/ops/ops.hpp"

#include <algorithm>
#include <cmath>

#include <cblas.h>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"
#include "engine/ops/parallel.hpp"

namespace engine {

Weight make_weight(const Variable& weight, const Variable* scale) {
    // Convolution kernels [out][in][width] are used as [out][in·width] matrices.
    if (weight.shape.size() < 2 || weight.shape[0] == 0) throw Error("a weight must have at least two dimensions");
    Weight w;
    w.rows = int(weight.shape[0]);
    w.cols = int(weight.count() / weight.shape[0]);
    w.data = weight.to_float();
    if (scale) {
        const std::vector<float> s = scale->to_float();
        if (s.size() != size_t(w.rows) && s.size() != 1)
            throw Error("a weight_scale does not match its weight's rows");
        for (int r = 0; r < w.rows; ++r) {
            const float f = s.size() == 1 ? s[0] : s[r];
            if (!(f != 0.0f)) throw Error("a weight_scale holds zero");
            float* row = w.data.data() + size_t(r) * w.cols;
            for (int c = 0; c < w.cols; ++c) row[c] /= f;
        }
    }
    return w;
}

void linear(const float* x, int n, const Weight& w, const float* bias, float* y) {
    if (n <= 0) return;
    if (bias) {
        for (int i = 0; i < n; ++i) std::copy(bias, bias + w.rows, y + size_t(i) * w.rows);
    }
    if (n == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, w.rows, w.cols, 1.0f, w.data.data(), w.cols, x, 1,
                    bias ? 1.0f : 0.0f, y, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, w.rows, w.cols, 1.0f, x, w.cols,
                w.data.data(), w.cols, bias ? 1.0f : 0.0f, y, w.rows);
}

void gemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void layer_norm(const float* x, int rows, int d, const float* gamma, const float* beta, float* y) {
    parallel_for(size_t(rows), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const float* in = x + r * d;
            float* out = y + r * d;
            double mean = 0;
            for (int i = 0; i < d; ++i) mean += in[i];
            mean /= d;
            double var = 0;
            for (int i = 0; i < d; ++i) var += (in[i] - mean) * (in[i] - mean);
            var /= d;
            const float inv = float(1.0 / std::sqrt(var + 1e-5));
            const float m = float(mean);
            for (int i = 0; i < d; ++i) out[i] = (in[i] - m) * inv * gamma[i] + beta[i];
        }
    }, 16);
}

void gelu(float* x, size_t count) {
    parallel_for(count, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
    }, 4096);
}

void softmax_rows(float* x, size_t rows, size_t cols) {
    parallel_for(rows, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            float* row = x + r * cols;
            const float m = *std::max_element(row, row + cols);
            float sum = 0;
            for (size_t i = 0; i < cols; ++i) {
                row[i] = std::exp(row[i] - m);
                sum += row[i];
            }
            const float inv = 1.0f / sum;
            for (size_t i = 0; i < cols; ++i) row[i] *= inv;
        }
    }, 8);
}

double log_softmax(const float* x, size_t n, float* out) {
    const float m = *std::max_element(x, x + n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::exp(double(x[i]) - m);
    const double lse = m + std::log(sum);
    for (size_t i = 0; i < n; ++i) out[i] = float(double(x[i]) - lse);
    return lse;
}

}  // namespace engine
