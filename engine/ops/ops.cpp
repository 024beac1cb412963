#include "engine/ops/ops.hpp"

#include <algorithm>
#include <cmath>

#include <cblas.h>
#include <immintrin.h>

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

namespace {

// y[i][0, r1 - r0) (rows ldy apart) = x[i] · w[r0, r1)ᵀ + bias[r0, r1), on this thread.
void product(const float* x, int n, const Weight& w, int r0, int r1, const float* bias, float* y, int ldy) {
    const int rows = r1 - r0;
    const float* wr = w.data.data() + size_t(r0) * w.cols;
    if (bias)
        for (int i = 0; i < n; ++i) std::copy(bias + r0, bias + r1, y + size_t(i) * ldy);
    const float beta = bias ? 1.0f : 0.0f;
    if (n == 1) cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, w.cols, 1.0f, wr, w.cols, x, 1, beta, y, 1);
    else cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, rows, w.cols, 1.0f, x, w.cols, wr, w.cols, beta, y, ldy);
}

}  // namespace

void linear(const float* x, int n, const Weight& w, const float* bias, float* y) {
    if (n <= 0) return;
    // Many inputs (the encoder): blocks of inputs. Few (a decoding step): blocks of the
    // weight's rows, so that every thread streams its own part of the weights.
    if (n >= 64 * compute_threads()) {
        parallel_for(size_t(n), [&](size_t b, size_t e) {
            product(x + b * w.cols, int(e - b), w, 0, w.rows, bias, y + b * w.rows, w.rows);
        }, block_for(size_t(w.rows) * w.cols, 32));
    } else {
        parallel_for(size_t(w.rows), [&](size_t b, size_t e) {
            product(x, n, w, int(b), int(e), bias, y + b, w.rows);
        }, block_for(size_t(n) * w.cols, 128));
    }
}

void gemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc) {
    if (m == 1 && !trans_a) {
        // One row (a decoding step): a matrix-vector product skips sgemm's packing.
        if (trans_b) cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, beta, c, 1);
        else cblas_sgemv(CblasRowMajor, CblasTrans, k, n, alpha, b, ldb, a, 1, beta, c, 1);
        return;
    }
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

namespace {

// exp and erf eight at a time: most of the encoder's time outside the matrix products
// goes into the softmax of attention and the GELU of the feed-forward layers. Both are
// accurate to a few units in the last place of a float (exp: Cephes' polynomial after
// range reduction by ln 2; erf: Abramowitz and Stegun 7.1.26, absolute error < 1.5e-7).
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

__attribute__((target("avx2,fma"))) void softmax_row_avx2(float* row, size_t n) {
    __m256 mx = _mm256_set1_ps(-INFINITY);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(row + i));
    float m = -INFINITY;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx);
    for (float v : lanes) m = std::max(m, v);
    for (size_t k = i; k < n; ++k) m = std::max(m, row[k]);
    const __m256 vm = _mm256_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), vm));
        _mm256_storeu_ps(row + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float v : lanes) total += v;
    for (size_t k = i; k < n; ++k) {
        row[k] = std::exp(row[k] - m);
        total += row[k];
    }
    const __m256 inv = _mm256_set1_ps(float(1.0 / total));
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (size_t k = i; k < n; ++k) row[k] *= float(1.0 / total);
}

__attribute__((target("avx2,fma"))) void gelu_avx2(float* x, size_t n) {
    size_t i = 0;
    const __m256 sign_mask = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
        const __m256 a = _mm256_andnot_ps(sign_mask, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), one));
        __m256 p = _mm256_set1_ps(1.061405429f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
        p = _mm256_mul_ps(p, t);
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
        __m256 erf = _mm256_fnmadd_ps(p, e, one);
        erf = _mm256_or_ps(erf, _mm256_and_ps(sign_mask, z));  // erf is odd
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erf)));
    }
    for (; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

}  // namespace

void gelu(float* x, size_t count) {
    parallel_for(count, [&](size_t begin, size_t end) {
        if (kHasAvx2) {
            gelu_avx2(x + begin, end - begin);
            return;
        }
        for (size_t i = begin; i < end; ++i)
            x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
    }, 4096);
}

void softmax_rows(float* x, size_t rows, size_t cols) {
    parallel_for(rows, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            float* row = x + r * cols;
            if (kHasAvx2) {
                softmax_row_avx2(row, cols);
                continue;
            }
            const float m = *std::max_element(row, row + cols);
            double sum = 0;
            for (size_t i = 0; i < cols; ++i) {
                row[i] = std::exp(row[i] - m);
                sum += row[i];
            }
            const float inv = float(1.0 / sum);
            for (size_t i = 0; i < cols; ++i) row[i] *= inv;
        }
    }, 8);
}

namespace {

__attribute__((target("avx2,fma"))) double sum_exp_avx2(const float* x, size_t n, float m) {
    // Float lanes over short runs, a double across them: the sum of a whole vocabulary
    // keeps a double's accuracy.
    const __m256 vm = _mm256_set1_ps(m);
    alignas(32) float lanes[8];
    double sum = 0;
    size_t i = 0;
    while (i + 8 <= n) {
        __m256 acc = _mm256_setzero_ps();
        for (size_t k = 0; k < 64 && i + 8 <= n; ++k, i += 8)
            acc = _mm256_add_ps(acc, exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm)));
        _mm256_store_ps(lanes, acc);
        for (float v : lanes) sum += v;
    }
    for (; i < n; ++i) sum += std::exp(double(x[i]) - m);
    return sum;
}

}  // namespace

double log_softmax(const float* x, size_t n, float* out) {
    const float m = *std::max_element(x, x + n);
    double sum = 0;
    if (kHasAvx2) sum = sum_exp_avx2(x, n, m);
    else
        for (size_t i = 0; i < n; ++i) sum += std::exp(double(x[i]) - m);
    const double lse = m + std::log(sum);
    for (size_t i = 0; i < n; ++i) out[i] = float(double(x[i]) - lse);
    return lse;
}

}  // namespace engine
