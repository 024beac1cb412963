#include "engine/ops/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cblas.h>
#include <cpuid.h>
#include <immintrin.h>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"
#include "engine/ops/parallel.hpp"

namespace engine {

namespace {

constexpr int kInt8Align = 64;  // bytes of one 512-bit register

int packed_rows(int rows) { return (rows + 3) / 4 * 4; }
// Inputs from which a float32 product goes to sgemm (the encoder, a long prompt) rather
// than to the kernels below (a decoding step, a beam). Fixed, not by thread count, so that
// each result comes from the same kernel on any number of threads.
constexpr int kFewInputs = 16;
// sgemm sums a result in an order that depends on where it falls in the call: the inputs
// left over at the edge of the kernel's unroll over inputs go through other code (the
// unroll differs from one OpenBLAS target to the next: 12 on Haswell and Zen), and small
// calls take another path altogether. So a product of many inputs is split only between
// groups of kGroupInputs, a multiple of every unroll of OpenBLAS's targets, into calls of
// at least kCallWork multiply-adds, beyond its small-matrix path (at most 100³): each
// input then falls in the same place of the kernel as in one call over all inputs.
// Whether that holds for the OpenBLAS in use is checked once (runs_agree); where it does
// not, each group is a call of its own on any number of threads, a few per cent slower.
constexpr int kGroupInputs = 48;
constexpr size_t kCallWork = size_t(1) << 21;

const bool kAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

__attribute__((target("avx2,fma"))) float abs_max_avx2(const float* x, int n) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float r = 0;
    for (float v : lanes) r = std::max(r, v);
    for (; i < n; ++i) r = std::max(r, std::abs(x[i]));
    return r;
}

__attribute__((target("avx2,fma"))) inline __m256i round8(const float* x, __m256 s) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x), s);
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(127.0f), _mm256_max_ps(_mm256_set1_ps(-127.0f), v)));
}

// round(x · s) clamped to [-127, 127], rounding half to even as nearbyint does.
__attribute__((target("avx2,fma"))) void round_avx2(const float* x, int n, float s, int8_t* q) {
    const __m256 vs = _mm256_set1_ps(s);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i ab = _mm256_packs_epi32(round8(x + i, vs), round8(x + i + 8, vs));
        const __m256i cd = _mm256_packs_epi32(round8(x + i + 16, vs), round8(x + i + 24, vs));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), bytes);
    }
    for (; i < n; ++i) q[i] = int8_t(std::clamp(std::nearbyint(x[i] * s), -127.0f, 127.0f));
}

float abs_max(const float* x, int n) {
    if (kAvx2) return abs_max_avx2(x, n);
    float r = 0;
    for (int i = 0; i < n; ++i) r = std::max(r, std::abs(x[i]));
    return r;
}

void round_to_int8(const float* x, int n, float s, int8_t* q) {
    if (kAvx2) return round_avx2(x, n, s, q);
    for (int i = 0; i < n; ++i) q[i] = int8_t(std::clamp(std::nearbyint(x[i] * s), -127.0f, 127.0f));
}

// Checked element by element: a maximum skips NaN (every comparison with it is false).
void expect_finite(const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) throw Error("a weight holds a value that is not finite");
}

std::vector<float> row_scales(const Variable* scale, int rows) {
    std::vector<float> s = scale->to_float();
    if (s.size() != size_t(rows) && s.size() != 1) throw Error("a weight_scale does not match its weight's rows");
    for (float f : s)
        if (!(f != 0.0f) || !std::isfinite(f)) throw Error("a weight_scale holds zero or a value that is not finite");
    if (s.size() == 1) s.assign(size_t(rows), s[0]);
    return s;
}

}  // namespace

namespace {
bool vnni_in_use();
constexpr int kSlab = 64;  // rows of a slab (see Weight::slabs)
}  // namespace

Weight make_weight(const Variable& weight, const Variable* scale, bool int8, bool many_inputs) {
    // Convolution kernels [out][in][width] are used as [out][in·width] matrices.
    if (weight.shape.size() < 2 || weight.shape[0] == 0) throw Error("a weight must have at least two dimensions");
    Weight w;
    w.rows = int(weight.shape[0]);
    w.cols = int(weight.count() / weight.shape[0]);
    if (scale && weight.dtype != DType::int8) throw Error("a weight_scale belongs to a weight that is not int8");
    if (!int8) {
        w.data = weight.to_float();
        expect_finite(w.data.data(), w.data.size());
        if (scale) {
            const std::vector<float> s = row_scales(scale, w.rows);
            for (int r = 0; r < w.rows; ++r) {
                float* row = w.data.data() + size_t(r) * w.cols;
                for (int c = 0; c < w.cols; ++c) row[c] /= s[r];
            }
        }
        return w;
    }
    w.stride = (w.cols + kInt8Align - 1) / kInt8Align * kInt8Align;
    w.slabs = many_inputs && vnni_in_use();
    w.q.assign(size_t(w.slabs ? (w.rows + kSlab - 1) / kSlab * kSlab : packed_rows(w.rows)) * w.stride, 0);
    w.row_sum.assign(size_t(w.rows), 0);
    w.scale.resize(size_t(w.rows));
    // A row at a time, so that no float copy of the whole weight is ever made.
    std::vector<int8_t> q(size_t(w.cols));
    std::vector<float> row(size_t(w.cols));
    std::vector<float> stored;
    if (weight.dtype == DType::int8) stored = scale ? row_scales(scale, w.rows) : std::vector<float>(size_t(w.rows), 1.0f);
    for (int r = 0; r < w.rows; ++r) {
        if (weight.dtype == DType::int8) {
            // Stored quantised: taken as it is (an int8 weight without scale has scale 1).
            w.scale[r] = stored[r];
            std::memcpy(q.data(), weight.bytes + size_t(r) * w.cols, size_t(w.cols));
        } else {
            weight.to_float(size_t(r) * w.cols, size_t(w.cols), row.data());
            expect_finite(row.data(), size_t(w.cols));
            const float amax = abs_max(row.data(), w.cols);
            const float s = amax > 0 ? 127.0f / amax : 1.0f;
            w.scale[r] = s;
            round_to_int8(row.data(), w.cols, s, q.data());
        }
        int32_t sum = 0;
        for (int c = 0; c < w.cols; ++c) sum += q[c];
        w.row_sum[r] = sum;
        if (w.slabs) {
            int8_t* slab = w.q.data() + size_t(r / kSlab) * kSlab * w.stride + (r % kSlab) * 4;
            for (int c = 0; c < w.cols; c += 4)
                std::memcpy(slab + size_t(c) * kSlab, q.data() + c, size_t(std::min(4, w.cols - c)));
            continue;
        }
        int8_t* group = w.q.data() + size_t(r / 4) * 4 * w.stride + (r % 4) * kInt8Align;
        for (int c = 0; c < w.cols; c += kInt8Align)
            std::memcpy(group + size_t(c) * 4, q.data() + c, size_t(std::min(kInt8Align, w.cols - c)));
    }
    w.inv_scale.resize(size_t(w.rows));
    for (int r = 0; r < w.rows; ++r) w.inv_scale[r] = 1.0f / w.scale[r];
    return w;
}

void Weight::row(int r, float* out) const {
    if (!quantised()) {
        std::copy_n(data.data() + size_t(r) * cols, cols, out);
        return;
    }
    const float inv = 1.0f / scale[r];
    if (slabs) {
        const int8_t* slab = q.data() + size_t(r / kSlab) * kSlab * stride + (r % kSlab) * 4;
        for (int c = 0; c < cols; ++c) out[c] = float(slab[size_t(c / 4) * 4 * kSlab + c % 4]) * inv;
        return;
    }
    const int8_t* group = q.data() + size_t(r / 4) * 4 * stride + (r % 4) * kInt8Align;
    for (int c = 0; c < cols; ++c) out[c] = float(group[(c / kInt8Align) * 4 * kInt8Align + c % kInt8Align]) * inv;
}

namespace {

// ---- 8-bit products --------------------------------------------------------------------
//
// Activations are quantised per row to [-127, 127] and stored with 128 added, as unsigned
// bytes: the integer dot-product instructions multiply unsigned by signed bytes. The sum
// then holds 128 · Σ w too much, which row_sum takes off. All sums are exact in 32 bits
// (at most 255 · 127 · cols).

// acc[i][j] = Σ_k x[i][k] · w[j][k] for mr rows of x (`stride` bytes each, ldx apart) and
// the four weight rows of one group (see Weight::q): in each 64 bytes of the group, 64
// columns of its first row, then of its second, third and fourth, so that the block reads
// its weights in one sequential stream. (Four rows side by side, each `stride` bytes on,
// ran at half the memory bandwidth here: the prefetchers follow one stream better than four.)
using Int8Block = void (*)(const uint8_t* x, size_t ldx, const int8_t* w, int stride, int32_t* acc, int mr);

void block_portable(const uint8_t* x, size_t ldx, const int8_t* w, int stride, int32_t* acc, int mr) {
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < 4; ++j) {
            const uint8_t* a = x + i * ldx;
            int32_t sum = 0;
            for (int k = 0; k < stride; ++k)
                sum += int32_t(a[k]) * int32_t(w[(k / kInt8Align) * 4 * kInt8Align + j * kInt8Align + k % kInt8Align]);
            acc[i * 4 + j] = sum;
        }
}

// AVX2: bytes widened to 16 bits and multiplied pairwise into 32 bits (vpmaddwd), which
// cannot saturate, unlike vpmaddubsw's 16-bit pair sums.
template <int MR>
__attribute__((target("avx2"))) void block_avx2_t(const uint8_t* x, size_t ldx, const int8_t* w, int stride,
                                                  int32_t* acc) {
    __m256i s[MR][4];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < 4; ++j) s[i][j] = _mm256_setzero_si256();
    for (int k = 0; k < stride; k += 16) {
        const int8_t* wk = w + (k / kInt8Align) * 4 * kInt8Align + k % kInt8Align;
        __m256i a[MR], b[4];
        for (int i = 0; i < MR; ++i)
            a[i] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i * ldx + k)));
        for (int j = 0; j < 4; ++j)
            b[j] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wk + j * kInt8Align)));
        for (int i = 0; i < MR; ++i)
            for (int j = 0; j < 4; ++j) s[i][j] = _mm256_add_epi32(s[i][j], _mm256_madd_epi16(a[i], b[j]));
    }
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < 4; ++j) {
            __m128i v = _mm_add_epi32(_mm256_castsi256_si128(s[i][j]), _mm256_extracti128_si256(s[i][j], 1));
            v = _mm_hadd_epi32(v, v);
            v = _mm_hadd_epi32(v, v);
            acc[i * 4 + j] = _mm_cvtsi128_si32(v);
        }
}

void block_avx2(const uint8_t* x, size_t ldx, const int8_t* w, int stride, int32_t* acc, int mr) {
    switch (mr) {
        case 3: return block_avx2_t<3>(x, ldx, w, stride, acc);
        case 2: return block_avx2_t<2>(x, ldx, w, stride, acc);
        default: return block_avx2_t<1>(x, ldx, w, stride, acc);
    }
}

// GCC 12's _mm512_reduce_add_epi32 reads an undefined register on purpose and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// sum += Σ of four unsigned bytes of a times the signed bytes of b, in each 32-bit lane,
// written in place: GCC 12 gives _mm512_dpbusd_epi32 its result in a new register and
// copies it back, register moves that cost more than the multiplies.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void dpbusd(__m512i& sum, __m512i a, __m512i b) {
    asm("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(a), "v"(b));
}

// AVX-512 VNNI: vpdpbusd multiplies unsigned by signed bytes and adds groups of four
// straight into 32-bit lanes; up to six rows of x by the group's four (24 sums, 6 inputs,
// one weight vector in registers), so that a beam's five hypotheses read each weight once.
template <int MR>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void block_vnni_t(const uint8_t* x, size_t ldx,
                                                                          const int8_t* w, int stride, int32_t* acc) {
    // The loops over MR and the rows are unrolled (the pragmas): left to -O2, GCC keeps
    // the sums of the larger blocks in memory.
    __m512i s[MR][4];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) s[i][j] = _mm512_setzero_si512();
    for (int k = 0; k < stride; k += kInt8Align, w += 4 * kInt8Align) {
        __m512i a[MR];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) a[i] = _mm512_loadu_si512(x + i * ldx + k);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m512i b = _mm512_loadu_si512(w + j * kInt8Align);
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i) dpbusd(s[i][j], a[i], b);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        // The four sums of a row together: halves added, then pairwise horizontal adds.
        __m256i h[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            h[j] = _mm256_add_epi32(_mm512_castsi512_si256(s[i][j]), _mm512_extracti64x4_epi64(s[i][j], 1));
        const __m256i t = _mm256_hadd_epi32(_mm256_hadd_epi32(h[0], h[1]), _mm256_hadd_epi32(h[2], h[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i * 4),
                         _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
    }
}

#pragma GCC diagnostic pop

void block_vnni(const uint8_t* x, size_t ldx, const int8_t* w, int stride, int32_t* acc, int mr) {
    switch (mr) {
        case 6: return block_vnni_t<6>(x, ldx, w, stride, acc);
        case 5: return block_vnni_t<5>(x, ldx, w, stride, acc);
        case 4: return block_vnni_t<4>(x, ldx, w, stride, acc);
        case 3: return block_vnni_t<3>(x, ldx, w, stride, acc);
        case 2: return block_vnni_t<2>(x, ldx, w, stride, acc);
        default: return block_vnni_t<1>(x, ldx, w, stride, acc);
    }
}

// The same products for a weight in slabs (see Weight::slabs), R rows of x by one slab's
// 64 rows: each step broadcasts four bytes of each row of x and reads four columns of the
// slab's 64 rows (four vectors, one sequential stream), and every lane sums one result, so
// no sums are added across lanes; the results are scaled and written here, y[i][r0 + j]
// for j < count (R · 4 sums in registers: up to six rows).
template <int R>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void slab_vnni_t(const uint8_t* x, size_t ldx,
                                                                         const int8_t* w, int stride, const float* xs,
                                                                         const Weight& wt, int r0, int count,
                                                                         const float* bias, float* y) {
    __m512i s[R][4];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) s[i][j] = _mm512_setzero_si512();
    for (int k = 0; k < stride; k += 4, w += 4 * kSlab) {
        __m512i b[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) b[j] = _mm512_loadu_si512(w + 64 * j);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            int32_t four;
            std::memcpy(&four, x + i * ldx + k, 4);
            const __m512i a = _mm512_set1_epi32(four);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) dpbusd(s[i][j], a, b[j]);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const int left = count - 16 * j;
        if (left <= 0) break;
        const __mmask16 m = __mmask16(left >= 16 ? 0xffff : (1u << left) - 1);
        const int r = r0 + 16 * j;
        const __m512i correction = _mm512_slli_epi32(_mm512_maskz_loadu_epi32(m, wt.row_sum.data() + r), 7);
        const __m512 inv_w = _mm512_maskz_loadu_ps(m, wt.inv_scale.data() + r);
        const __m512 b = bias ? _mm512_maskz_loadu_ps(m, bias + r) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            // As product_int8 computes each result: (Σ - 128 · Σ w) · (1/sx · 1/sw) + bias,
            // rounded after the product and after the sum (the rounding forms keep GCC from
            // fusing them into one multiply-add, which would give other bits).
            constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
            __m512 v = _mm512_mul_round_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(s[i][j], correction)),
                                           _mm512_mul_ps(_mm512_set1_ps(1.0f / xs[i]), inv_w), kNearest);
            if (bias) v = _mm512_add_round_ps(v, b, kNearest);
            _mm512_mask_storeu_ps(y + size_t(i) * wt.rows + r, m, v);
        }
    }
}

void slab_vnni(const uint8_t* x, size_t ldx, const int8_t* w, int stride, const float* xs, const Weight& wt, int r0,
               int count, const float* bias, float* y, int mr) {
    switch (mr) {
        case 6: return slab_vnni_t<6>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
        case 5: return slab_vnni_t<5>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
        case 4: return slab_vnni_t<4>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
        case 3: return slab_vnni_t<3>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
        case 2: return slab_vnni_t<2>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
        default: return slab_vnni_t<1>(x, ldx, w, stride, xs, wt, r0, count, bias, y);
    }
}

// Any kernel on a weight in slabs (a test that caps the kernel after loading): the same
// exact sums and scaling, one result at a time.
void slab_portable(const uint8_t* x, size_t ldx, const int8_t* w, int stride, const float* xs, const Weight& wt,
                   int r0, int count, const float* bias, float* y, int mr) {
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < count; ++j) {
            int32_t sum = 0;
            for (int k = 0; k < stride; ++k) sum += int32_t(x[i * ldx + k]) * int32_t(w[size_t(k / 4) * 4 * kSlab + j * 4 + k % 4]);
            const int row = r0 + j;
            const float v = float(sum - 128 * wt.row_sum[row]) * ((1.0f / xs[i]) * wt.inv_scale[row]);
            y[size_t(i) * wt.rows + row] = bias ? v + bias[row] : v;
        }
}

struct Int8Kernel {
    const char* name;
    Int8Block block;
    int rows;  // rows of x a block takes at most (AVX2's sixteen registers hold 3 × 4 sums)
    int few;   // the same for a decoding step's few inputs
};

Int8Kernel best_int8_kernel(const char* limit) {
    const std::string cap = limit ? limit : "";
    const bool vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vnni");
    if (vnni && (cap.empty() || cap == "avx512vnni")) return {"avx512vnni", block_vnni, 4, 6};
    if (__builtin_cpu_supports("avx2") && cap != "portable") return {"avx2", block_avx2, 3, 3};
    return {"portable", block_portable, 4, 4};
}

// KIVO_INT8_KERNEL=avx2 or portable caps the choice (to time or test a kernel on a CPU
// that has a better one).
const char* const kInt8Cap = std::getenv("KIVO_INT8_KERNEL");
Int8Kernel g_int8 = best_int8_kernel(kInt8Cap);

// Quantises rows [0, n) of x (cols wide) into q (stride apart, padding zero), with their
// scales.
void quantise_rows(const float* x, int n, int cols, int stride, uint8_t* q, float* scales) {
    for (int i = 0; i < n; ++i) {
        const float* in = x + size_t(i) * cols;
        const float amax = abs_max(in, cols);
        const float s = amax > 0 && std::isfinite(amax) ? 127.0f / amax : 1.0f;
        scales[i] = s;
        uint8_t* out = q + size_t(i) * stride;
        round_to_int8(in, cols, s, reinterpret_cast<int8_t*>(out));
        for (int c = 0; c < cols; ++c) out[c] ^= 0x80;  // + 128
        std::fill(out + cols, out + stride, uint8_t(0));
    }
}

bool vnni_in_use() { return g_int8.block == block_vnni; }

// y[i][r] for i in [i0, i1), all r, for a weight in slabs: tiles of rows of x kept in the
// second-level cache while the slabs (up to 64 · 3 KiB each) pass by, six rows at a time.
void product_slabs(const uint8_t* xq, const float* xs, int i0, int i1, const Weight& w, const float* bias, float* y) {
    constexpr int kTile = 96;
    const bool vnni = vnni_in_use();
    for (int t0 = i0; t0 < i1; t0 += kTile) {
        const int t1 = std::min(i1, t0 + kTile);
        for (int r = 0; r < w.rows; r += kSlab) {
            const int8_t* slab = w.q.data() + size_t(r) * w.stride;
            const int count = std::min(kSlab, w.rows - r);
            for (int i = t0; i < t1; i += 6) {
                const int mr = std::min(6, t1 - i);
                (vnni ? slab_vnni : slab_portable)(xq + size_t(i) * w.stride, size_t(w.stride), slab, w.stride, xs + i,
                                                   w, r, count, bias, y + size_t(i) * w.rows, mr);
            }
        }
    }
}

// y[i][r] for i in [i0, i1), r in [r0, r1): the integer products, scaled back, plus bias.
void product_int8(const uint8_t* xq, const float* xs, int i0, int i1, const Weight& w, int r0, int r1,
                  const float* bias, float* y) {
    constexpr int kTile = 32;  // rows of x kept in cache while the weight rows stream by
    // A decoding step's inputs (up to `few`) in one block: each weight row read once.
    const int block_rows = i1 - i0 <= g_int8.few ? g_int8.few : g_int8.rows;
    int32_t acc[24];
    for (int t0 = i0; t0 < i1; t0 += kTile) {
        const int t1 = std::min(i1, t0 + kTile);
        for (int r = r0; r < r1; r += 4) {
            const int nr = std::min(4, r1 - r);
            const int8_t* wr = w.q.data() + size_t(r) * w.stride;
            for (int i = t0; i < t1; i += block_rows) {
                const int mr = std::min(block_rows, t1 - i);
                g_int8.block(xq + size_t(i) * w.stride, size_t(w.stride), wr, w.stride, acc, mr);
                for (int a = 0; a < mr; ++a) {
                    float* out = y + size_t(i + a) * w.rows;
                    const float inv_x = 1.0f / xs[i + a];
                    if (nr == 4) {
                        const __m128i sum = _mm_sub_epi32(
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + a * 4)),
                            _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.row_sum.data() + r)), 7));
                        __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(sum),
                                              _mm_mul_ps(_mm_set1_ps(inv_x), _mm_loadu_ps(w.inv_scale.data() + r)));
                        if (bias) v = _mm_add_ps(v, _mm_loadu_ps(bias + r));
                        _mm_storeu_ps(out + r, v);
                        continue;
                    }
                    for (int b = 0; b < nr; ++b) {
                        const int row = r + b;
                        const float v = float(acc[a * 4 + b] - 128 * w.row_sum[row]) * (inv_x * w.inv_scale[row]);
                        out[row] = bias ? v + bias[row] : v;
                    }
                }
            }
        }
    }
}

// ---- float32 products of few inputs ----------------------------------------------------
//
// A decoding step's products are split by weight rows over the threads. OpenBLAS's
// matrix-vector kernels sum a row in an order that depends on the rows of the call,
// which would make the results depend on the thread count; here every sum runs in one
// order: eight lanes over the columns (the last ones masked), then the lanes in a fixed
// tree.

__attribute__((target("avx2,fma"))) inline float sum_lanes(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// Eight floats, or the `left` of them that are left and zeros.
__attribute__((target("avx2,fma"))) inline __m256 load8(const float* p, int left) {
    if (left >= 8) return _mm256_loadu_ps(p);
    return _mm256_maskload_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// acc[i] = Σ_k x[i][k] · w[k] for MR rows of x and one row of w, `cols` floats each: eight
// lanes over the columns in order (the last ones masked), then the lanes in a fixed tree.
// One weight row at a time, so that the weights are read in one sequential stream: four
// rows side by side, each a row's length on, were read at half the bandwidth here.
template <int MR>
__attribute__((target("avx2,fma"))) void dot_rows_t(const float* x, size_t ldx, const float* w, int cols, float* acc) {
    __m256 s[MR];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) s[i] = _mm256_setzero_ps();
    int k = 0;
    for (; k + 8 <= cols; k += 8) {
        const __m256 b = _mm256_loadu_ps(w + k);
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) s[i] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i * ldx + k), b, s[i]);
    }
    if (k < cols) {
        const __m256 b = load8(w + k, cols - k);
        for (int i = 0; i < MR; ++i) s[i] = _mm256_fmadd_ps(load8(x + i * ldx + k, cols - k), b, s[i]);
    }
    for (int i = 0; i < MR; ++i) acc[i] = sum_lanes(s[i]);
}

void dot_rows_avx2(const float* x, size_t ldx, const float* w, int cols, float* acc, int mr) {
    switch (mr) {
        case 6: return dot_rows_t<6>(x, ldx, w, cols, acc);
        case 5: return dot_rows_t<5>(x, ldx, w, cols, acc);
        case 4: return dot_rows_t<4>(x, ldx, w, cols, acc);
        case 3: return dot_rows_t<3>(x, ldx, w, cols, acc);
        case 2: return dot_rows_t<2>(x, ldx, w, cols, acc);
        default: return dot_rows_t<1>(x, ldx, w, cols, acc);
    }
}

// F16C from CPUID itself: clang's __builtin_cpu_supports does not know the name.
bool cpu_has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
}
const bool kF16c = cpu_has_f16c();
const bool kHasAvx512vl = kAvx2 && kF16c && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512bw");
bool g_wide_float = kHasAvx512vl;  // AVX-512 for cross-attention below (a test may turn it off)

void dot_rows_portable(const float* x, size_t ldx, const float* w, int cols, float* acc, int mr) {
    for (int i = 0; i < mr; ++i) {
        float sum = 0;
        for (int k = 0; k < cols; ++k) sum += x[i * ldx + k] * w[k];
        acc[i] = sum;
    }
}

// y[i][r] for all n inputs and r in [r0, r1), plus bias.
void product_few(const float* x, int n, const Weight& w, int r0, int r1, const float* bias, float* y) {
    constexpr int kStep = 6;  // inputs a row is read for at once: a beam's five
    float acc[kStep];
    for (int r = r0; r < r1; ++r) {
        const float* wr = w.data.data() + size_t(r) * w.cols;
        for (int i = 0; i < n; i += kStep) {
            const int mr = std::min(kStep, n - i);
            if (kAvx2) dot_rows_avx2(x + size_t(i) * w.cols, size_t(w.cols), wr, w.cols, acc, mr);
            else dot_rows_portable(x + size_t(i) * w.cols, size_t(w.cols), wr, w.cols, acc, mr);
            for (int a = 0; a < mr; ++a) y[size_t(i + a) * w.rows + r] = bias ? acc[a] + bias[r] : acc[a];
        }
    }
}

}  // namespace

void limit_float_kernel(const char* name) { g_wide_float = kHasAvx512vl && !(name && std::string(name) == "avx2"); }

const char* int8_kernel() { return g_int8.name; }

void limit_int8_kernel(const char* name) { g_int8 = best_int8_kernel(name && *name ? name : kInt8Cap); }

namespace {

// y[i] = x[i] · wᵀ + bias for n inputs, in one sgemm call on this thread.
void product(const float* x, int n, const Weight& w, const float* bias, float* y) {
    blas_on_calling_thread();
    if (bias)
        for (int i = 0; i < n; ++i) std::copy(bias, bias + w.rows, y + size_t(i) * w.rows);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, w.rows, w.cols, 1.0f, x, w.cols, w.data.data(), w.cols,
                bias ? 1.0f : 0.0f, y, w.rows);
}

// The float32 product of many inputs (see kGroupInputs): one sgemm call per block of
// groups, or per group where whole runs of groups cannot be trusted to agree.
void product_groups(const float* x, int n, const Weight& w, const float* bias, float* y, bool runs) {
    const size_t groups = (size_t(n) + kGroupInputs - 1) / kGroupInputs;
    const auto call = [&](size_t g0, size_t g1) {
        const int i0 = int(g0) * kGroupInputs, i1 = std::min(n, int(g1) * kGroupInputs);
        product(x + size_t(i0) * w.cols, i1 - i0, w, bias, y + size_t(i0) * w.rows);
    };
    parallel_for(groups, [&](size_t b, size_t e) {
        if (runs) return call(b, e);
        for (size_t g = b; g < e; ++g) call(g, g + 1);
    }, block_for(size_t(kGroupInputs) * w.rows * w.cols, 1, kCallWork));
}

// Whether calls over runs of whole groups give the bits of one call over all inputs, on a
// product whose inputs and weight rows are no multiple of any unroll, split at two places.
bool check_runs() {
    Weight w;
    w.rows = 37;
    w.cols = 72;
    w.data.resize(size_t(w.rows) * w.cols);
    const int n = 50 * kGroupInputs + 13;
    std::vector<float> x(size_t(n) * w.cols), bias(size_t(w.rows));
    uint32_t seed = 1;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
    };
    for (float& v : w.data) v = next();
    for (float& v : x) v = next();
    for (float& v : bias) v = next();
    std::vector<float> whole(size_t(n) * w.rows), split(whole.size());
    product(x.data(), n, w, bias.data(), whole.data());
    const int cuts[] = {0, 17 * kGroupInputs, 35 * kGroupInputs, n};
    for (int c = 0; c + 1 < 4; ++c)
        product(x.data() + size_t(cuts[c]) * w.cols, cuts[c + 1] - cuts[c], w, bias.data(),
                split.data() + size_t(cuts[c]) * w.rows);
    return std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float)) == 0;
}

bool g_groups_only = false;  // set by a test

bool runs_agree() {
    static const bool agree = check_runs();
    return agree && !g_groups_only;
}

}  // namespace

const char* float_split() { return runs_agree() ? "runs" : "groups"; }

void limit_float_split(const char* name) { g_groups_only = name && std::string(name) == "groups"; }

void linear(const float* x, int n, const Weight& w, const float* bias, float* y) {
    if (n <= 0) return;
    const bool int8 = w.quantised();
    // The calling thread's buffers (the workers have their own thread_local ones).
    thread_local std::vector<uint8_t> xq;
    thread_local std::vector<float> xs;
    uint8_t* q = nullptr;
    float* s = nullptr;
    if (int8) {
        xq.resize(size_t(n) * w.stride);
        xs.resize(size_t(n));
        q = xq.data();
        s = xs.data();
        parallel_for(size_t(n), [&](size_t b, size_t e) {
            quantise_rows(x + b * w.cols, int(e - b), w.cols, w.stride, q + b * w.stride, s + b);
        }, block_for(size_t(w.cols) * 4, 8));
    }
    if (n >= kFewInputs && !int8) return product_groups(x, n, w, bias, y, runs_agree());
    if (w.slabs) {
        parallel_for(size_t(n), [&](size_t b, size_t e) { product_slabs(q, s, int(b), int(e), w, bias, y); },
                     block_for(size_t(w.rows) * w.cols, 8));
        return;
    }
    if (n >= kFewInputs) {
        // Many inputs (the encoder): blocks of inputs. Each integer sum is exact, and its
        // scaling is the same in any block.
        parallel_for(size_t(n), [&](size_t b, size_t e) { product_int8(q, s, int(b), int(e), w, 0, w.rows, bias, y); },
                     block_for(size_t(w.rows) * w.cols, 8));
        return;
    }
    // Few (a decoding step): blocks of the weight's rows, so that the threads stream the
    // weights side by side. Either way each result is computed in the same order, whatever
    // the split: the results do not depend on the thread count.
    const size_t groups = (size_t(w.rows) + 3) / 4;
    const size_t group_bytes = 4 * (int8 ? size_t(w.stride) : size_t(w.cols) * sizeof(float));
    parallel_for(groups, [&](size_t b, size_t e) {
        const int r0 = int(b) * 4, r1 = int(std::min(e * 4, size_t(w.rows)));
        if (int8) product_int8(q, s, 0, n, w, r0, r1, bias, y);
        else product_few(x, n, w, r0, r1, bias, y);
    }, block_for(group_bytes, 1, kSplitBytes));
}

void gemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc) {
    blas_on_calling_thread();
    if (m == 1 && !trans_a) {
        // One row (a decoding step): a matrix-vector product skips sgemm's packing.
        if (trans_b) cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, beta, c, 1);
        else cblas_sgemv(CblasRowMajor, CblasTrans, k, n, alpha, b, ldb, a, 1, beta, c, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

__attribute__((target("avx2,fma"))) inline void store8(float* p, __m256 v, int left) {
    if (left >= 8) return _mm256_storeu_ps(p, v);
    _mm256_maskstore_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), v);
}


// Both kernels sum each score over the dimensions in order and each output over the
// positions in order, one fused multiply-add at a time: they give the same bits. Keys and
// values are float32, or half precision (uint16_t) widened as they are read.

inline __mmask16 mask16(int left) { return __mmask16(left >= 16 ? 0xffff : left <= 0 ? 0 : (1u << left) - 1); }

#define KIVO_AVX512_HALF "avx512f,avx512bw,avx512vl,f16c"
__attribute__((target(KIVO_AVX512_HALF))) inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((target(KIVO_AVX512_HALF))) inline __m512 load16(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
__attribute__((target(KIVO_AVX512_HALF))) inline __m512 load16(const float* p, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, p);
}
__attribute__((target(KIVO_AVX512_HALF))) inline __m512 load16(const uint16_t* p, __mmask16 m) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}

// AVX-512, R queries exactly (no test of the row count in the loops, so that the sums
// stay in registers): their scores for one panel of 64 positions at a time (4 × R sums;
// the panel's keys are one sequential stream), softmax, then their outputs over 64
// dimensions at a time, reading each value row once.
template <int R, typename T>
__attribute__((target(KIVO_AVX512_HALF))) void attend_avx512_t(const float* q, int ldq, const T* kt, const T* v,
                                                               int ldv, int P, int dh, float scale, float* w,
                                                               float* out, int ldo) {
    static_assert(kKeyPanel == 64, "a panel is four vectors of 16");
    const __m512 vs = _mm512_set1_ps(scale);
    const int panels = (P + kKeyPanel - 1) / kKeyPanel;
    for (int pn = 0; pn < panels; ++pn) {
        const T* k = kt + size_t(pn) * dh * kKeyPanel;
        __m512 acc[R][4];
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
            for (int n = 0; n < 4; ++n) acc[i][n] = _mm512_setzero_ps();
        for (int c = 0; c < dh; ++c, k += kKeyPanel) {
            __m512 kv[4];
#pragma GCC unroll 4
            for (int n = 0; n < 4; ++n) kv[n] = load16(k + 16 * n);
#pragma GCC unroll 6
            for (int i = 0; i < R; ++i) {
                const __m512 qb = _mm512_set1_ps(q[size_t(i) * ldq + c]);
#pragma GCC unroll 4
                for (int n = 0; n < 4; ++n) acc[i][n] = _mm512_fmadd_ps(qb, kv[n], acc[i][n]);
            }
        }
        for (int n = 0; n < 4; ++n) {
            const int p = pn * kKeyPanel + 16 * n;
            if (p >= P) break;
            for (int i = 0; i < R; ++i)
                _mm512_mask_storeu_ps(w + size_t(i) * P + p, mask16(P - p), _mm512_mul_ps(acc[i][n], vs));
        }
    }
    softmax_rows(w, size_t(R), size_t(P));
    for (int c0 = 0; c0 < dh; c0 += 64) {
        const int left = dh - c0;
        __mmask16 m[4];
        for (int j = 0; j < 4; ++j) m[j] = mask16(left - 16 * j);
        __m512 acc[R][4];
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_setzero_ps();
        for (int p = 0; p < P; ++p) {
            const T* vr = v + size_t(p) * ldv + c0;
            __m512 vv[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) vv[j] = load16(vr + 16 * j, m[j]);
#pragma GCC unroll 6
            for (int i = 0; i < R; ++i) {
                const __m512 wb = _mm512_set1_ps(w[size_t(i) * P + p]);
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(wb, vv[j], acc[i][j]);
            }
        }
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < 4; ++j) _mm512_mask_storeu_ps(out + size_t(i) * ldo + c0 + 16 * j, m[j], acc[i][j]);
    }
}

// Up to six queries at a time.
template <typename T>
void attend_avx512(const float* q, int ldq, int rows, const T* kt, const T* v, int ldv, int P, int dh, float scale,
                   float* w, float* out, int ldo) {
    for (int r0 = 0; r0 < rows; r0 += 6) {
        const float* qr = q + size_t(r0) * ldq;
        float* wr = w + size_t(r0) * P;
        float* o = out + size_t(r0) * ldo;
        switch (std::min(6, rows - r0)) {
            case 1: attend_avx512_t<1>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
            case 2: attend_avx512_t<2>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
            case 3: attend_avx512_t<3>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
            case 4: attend_avx512_t<4>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
            case 5: attend_avx512_t<5>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
            default: attend_avx512_t<6>(qr, ldq, kt, v, ldv, P, dh, scale, wr, o, ldo); break;
        }
    }
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const uint16_t* p, int left) {
    if (left >= 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    uint16_t part[8] = {};
    std::copy_n(p, std::max(left, 0), part);
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(part)));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const uint16_t* p) { return load8(p, 8); }
__attribute__((target("avx2,fma"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }

// AVX2: scores of up to four queries for 16 positions at a time, then the outputs of up
// to three queries over 32 dimensions.
template <typename T>
__attribute__((target("avx2,fma,f16c"))) void attend_avx2(const float* q, int ldq, int rows, const T* kt, const T* v,
                                                         int ldv, int P, int dh, float scale, float* w, float* out,
                                                         int ldo) {
    const __m256 vs = _mm256_set1_ps(scale);
    for (int r0 = 0; r0 < rows; r0 += 4) {
        const int mr = std::min(4, rows - r0);
        for (int pb = 0; pb * 16 < P; ++pb) {
            const T* k = kt + size_t(pb * 16 / kKeyPanel) * dh * kKeyPanel + pb * 16 % kKeyPanel;
            __m256 acc[4][2];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
            for (int c = 0; c < dh; ++c) {
                const __m256 a = load8(k + c * kKeyPanel), b = load8(k + c * kKeyPanel + 8);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    if (i < mr) {
                        const __m256 qb = _mm256_broadcast_ss(q + size_t(r0 + i) * ldq + c);
                        acc[i][0] = _mm256_fmadd_ps(qb, a, acc[i][0]);
                        acc[i][1] = _mm256_fmadd_ps(qb, b, acc[i][1]);
                    }
                }
            }
            const int p = pb * 16;
            for (int i = 0; i < mr; ++i) {
                float* wr = w + size_t(r0 + i) * P + p;
                store8(wr, _mm256_mul_ps(acc[i][0], vs), P - p);
                if (P - p > 8) store8(wr + 8, _mm256_mul_ps(acc[i][1], vs), P - p - 8);
            }
        }
    }
    softmax_rows(w, size_t(rows), size_t(P));
    for (int r0 = 0; r0 < rows; r0 += 3) {
        const int mr = std::min(3, rows - r0);
        for (int c0 = 0; c0 < dh; c0 += 32) {
            const int left = dh - c0;
            __m256 acc[3][4];
#pragma GCC unroll 3
            for (int i = 0; i < 3; ++i)
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_ps();
            const float* wr = w + size_t(r0) * P;
            for (int p = 0; p < P; ++p) {
                const T* vr = v + size_t(p) * ldv + c0;
                __m256 wb[3];
#pragma GCC unroll 3
                for (int i = 0; i < 3; ++i) wb[i] = _mm256_broadcast_ss(wr + size_t(std::min(i, mr - 1)) * P + p);
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const __m256 vv = left > 8 * j ? load8(vr + 8 * j, left - 8 * j) : _mm256_setzero_ps();
#pragma GCC unroll 3
                    for (int i = 0; i < 3; ++i) acc[i][j] = _mm256_fmadd_ps(wb[i], vv, acc[i][j]);
                }
            }
            for (int i = 0; i < mr; ++i)
                for (int j = 0; j < 4 && left > 8 * j; ++j)
                    store8(out + size_t(r0 + i) * ldo + c0 + 8 * j, acc[i][j], left - 8 * j);
        }
    }
}

inline float widen(float x) { return x; }
inline float widen(uint16_t x) { return half_to_float(x); }

template <typename T>
void attend_any(const float* q, int ldq, int rows, const T* keys_t, const T* values, int ldv, int P, int dh,
                float scale, float* w, float* out, int ldo) {
    if (rows <= 0 || P <= 0) return;
    if (g_wide_float) return attend_avx512(q, ldq, rows, keys_t, values, ldv, P, dh, scale, w, out, ldo);
    if (kAvx2 && kF16c) return attend_avx2(q, ldq, rows, keys_t, values, ldv, P, dh, scale, w, out, ldo);
    for (int r = 0; r < rows; ++r)
        for (int p = 0; p < P; ++p) {
            const T* k = keys_t + size_t(p / kKeyPanel) * dh * kKeyPanel + p % kKeyPanel;
            float s = 0;
            for (int c = 0; c < dh; ++c) s = std::fma(q[size_t(r) * ldq + c], widen(k[size_t(c) * kKeyPanel]), s);
            w[size_t(r) * P + p] = s * scale;
        }
    softmax_rows(w, size_t(rows), size_t(P));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < dh; ++c) {
            float s = 0;
            for (int p = 0; p < P; ++p) s = std::fma(w[size_t(r) * P + p], widen(values[size_t(p) * ldv + c]), s);
            out[size_t(r) * ldo + c] = s;
        }
}

// Half precision, rounded to nearest even as the F16C instructions round.
uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t abs = x & 0x7fffffff;
    if (abs >= 0x7f800000) return uint16_t(sign | 0x7c00 | (abs > 0x7f800000 ? 0x200 | ((abs >> 13) & 0x3ff) : 0));
    if (abs >= 0x477ff000) return uint16_t(sign | 0x7c00);  // rounds past the largest half
    if (abs < 0x38800000) {  // a subnormal half, or zero
        if (abs < 0x33000000) return uint16_t(sign);
        const uint32_t e = abs >> 23, m = (abs & 0x7fffff) | 0x800000;
        const uint32_t shift = 126 - e;  // 14 to 24
        uint32_t h = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1))) ++h;
        return uint16_t(sign | h);
    }
    uint32_t h = ((abs - 0x38000000) >> 13);
    const uint32_t rest = abs & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return uint16_t(sign | h);
}

__attribute__((target("avx2,f16c"))) void to_half_f16c(const float* x, size_t n, uint16_t* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i) out[i] = float_to_half(x[i]);
}

}  // namespace

void to_half(const float* x, size_t n, uint16_t* out) {
    if (kAvx2 && kF16c) return to_half_f16c(x, n, out);
    for (size_t i = 0; i < n; ++i) out[i] = float_to_half(x[i]);
}

void key_panels(const float* keys, int ldk, int P, int dh, float* panels) {
    const int count = (P + kKeyPanel - 1) / kKeyPanel;
    std::fill(panels + size_t(count - 1) * dh * kKeyPanel, panels + size_t(count) * dh * kKeyPanel, 0.0f);
    // A panel at a time, its rows of keys read column by column (the panel's 64 rows stay
    // in the first-level cache) so that each write goes to the line the last one filled:
    // written row by row, every key wrote 64 lines.
    for (int p0 = 0; p0 < P; p0 += kKeyPanel) {
        float* to = panels + size_t(p0 / kKeyPanel) * dh * kKeyPanel;
        const float* from = keys + size_t(p0) * ldk;
        const int n = std::min(kKeyPanel, P - p0);
        for (int c = 0; c < dh; ++c, to += kKeyPanel)
            for (int p = 0; p < n; ++p) to[p] = from[size_t(p) * ldk + c];
    }
}

void attend(const float* q, int ldq, int rows, const float* keys_t, const float* values, int ldv, int P, int dh,
            float scale, float* w, float* out, int ldo) {
    attend_any(q, ldq, rows, keys_t, values, ldv, P, dh, scale, w, out, ldo);
}

void attend(const float* q, int ldq, int rows, const uint16_t* keys_t, const uint16_t* values, int ldv, int P, int dh,
            float scale, float* w, float* out, int ldo) {
    attend_any(q, ldq, rows, keys_t, values, ldv, P, dh, scale, w, out, ldo);
}

namespace {

__attribute__((target("avx2,fma"))) void attend_rows_avx2(const float* q, const float* k, const float* v, int ld,
                                                           const int* rows, int count, int dh, float scale,
                                                           float* w, float* out) {
    float m = -INFINITY;
    for (int t = 0; t < count; ++t) {
        const float* kr = k + size_t(rows[t]) * ld;
        __m256 acc = _mm256_setzero_ps();
        for (int c = 0; c < dh; c += 8) acc = _mm256_fmadd_ps(load8(q + c, dh - c), load8(kr + c, dh - c), acc);
        w[t] = sum_lanes(acc) * scale;
        m = std::max(m, w[t]);
    }
    float sum = 0;
    for (int t = 0; t < count; ++t) {
        w[t] = std::exp(w[t] - m);
        sum += w[t];
    }
    const float inv = 1.0f / sum;
    for (int c0 = 0; c0 < dh; c0 += 32) {
        const int left = dh - c0;
        __m256 acc[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
        for (int t = 0; t < count; ++t) {
            const float* vr = v + size_t(rows[t]) * ld + c0;
            const __m256 wt = _mm256_set1_ps(w[t] * inv);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j)
                if (left > 8 * j) acc[j] = _mm256_fmadd_ps(wt, load8(vr + 8 * j, left - 8 * j), acc[j]);
        }
        for (int j = 0; j < 4 && left > 8 * j; ++j) store8(out + c0 + 8 * j, acc[j], left - 8 * j);
    }
}

}  // namespace

void attend_rows(const float* q, const float* k, const float* v, int ld, const int* rows, int count, int dh,
                 float scale, float* w, float* out) {
    if (kAvx2) return attend_rows_avx2(q, k, v, ld, rows, count, dh, scale, w, out);
    float m = -INFINITY;
    for (int t = 0; t < count; ++t) {
        const float* kr = k + size_t(rows[t]) * ld;
        float dot = 0;
        for (int c = 0; c < dh; ++c) dot += q[c] * kr[c];
        w[t] = dot * scale;
        m = std::max(m, w[t]);
    }
    float sum = 0;
    for (int t = 0; t < count; ++t) {
        w[t] = std::exp(w[t] - m);
        sum += w[t];
    }
    std::fill(out, out + dh, 0.0f);
    for (int t = 0; t < count; ++t) {
        const float wt = w[t] / sum;
        const float* vr = v + size_t(rows[t]) * ld;
        for (int c = 0; c < dh; ++c) out[c] += wt * vr[c];
    }
}

namespace {

// The mean and variance summed in double, four lanes of them, then scaled in float32 as
// the plain loop does: (x - mean) · inv · gamma + beta, with no fused multiply-add.
__attribute__((target("avx2"))) void layer_norm_row_avx2(const float* in, int d, const float* gamma,
                                                         const float* beta, float* out) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    double mean = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < d; ++i) mean += in[i];
    mean /= d;
    const __m256d vm = _mm256_set1_pd(mean);
    s0 = s1 = _mm256_setzero_pd();
    for (i = 0; i + 8 <= d; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), vm);
        const __m256d b = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), vm);
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, a));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(b, b));
    }
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    double var = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < d; ++i) var += (in[i] - mean) * (in[i] - mean);
    var /= d;
    const float inv = float(1.0 / std::sqrt(var + 1e-5));
    const float m = float(mean);
    const __m256 vmf = _mm256_set1_ps(m), vinv = _mm256_set1_ps(inv);
    for (i = 0; i + 8 <= d; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), vmf), vinv),
                                       _mm256_loadu_ps(gamma + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(v, _mm256_loadu_ps(beta + i)));
    }
    for (; i < d; ++i) out[i] = (in[i] - m) * inv * gamma[i] + beta[i];
}

}  // namespace

void layer_norm(const float* x, int rows, int d, const float* gamma, const float* beta, float* y) {
    parallel_for(size_t(rows), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const float* in = x + r * d;
            float* out = y + r * d;
            if (kAvx2) {
                layer_norm_row_avx2(in, d, gamma, beta, out);
                continue;
            }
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

// The same exp, softmax and GELU sixteen at a time where the CPU has AVX-512: every
// element goes through the same operations as in exp8, and the softmax's sum through the
// same eight lanes in the same order, so the results are the same bits.
#define KIVO_AVX512_MATH "avx512f,avx512dq,avx2,fma"
__attribute__((target(KIVO_AVX512_MATH))) inline __m512 exp16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.3f));
    const __m512 n = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    x = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    x = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), x);
    __m512 y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

__attribute__((target(KIVO_AVX512_MATH))) void softmax_row_avx512(float* row, size_t n) {
    __m512 mx = _mm512_set1_ps(-INFINITY);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) mx = _mm512_max_ps(mx, _mm512_loadu_ps(row + i));
    float m = _mm512_reduce_max_ps(mx);
    for (size_t k = i; k < n; ++k) m = std::max(m, row[k]);
    const __m512 vm = _mm512_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + i), vm));
        _mm512_storeu_ps(row + i, e);
        sum = _mm256_add_ps(sum, _mm512_castps512_ps256(e));
        sum = _mm256_add_ps(sum, _mm512_extractf32x8_ps(e, 1));
    }
    if (i + 8 <= n) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), _mm512_castps512_ps256(vm)));
        _mm256_storeu_ps(row + i, e);
        sum = _mm256_add_ps(sum, e);
        i += 8;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float v : lanes) total += v;
    for (size_t k = i; k < n; ++k) {
        row[k] = std::exp(row[k] - m);
        total += row[k];
    }
    const __m512 inv = _mm512_set1_ps(float(1.0 / total));
    for (i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(row + i, _mm512_mul_ps(_mm512_loadu_ps(row + i), inv));
    for (size_t k = i; k < n; ++k) row[k] *= float(1.0 / total);
}

__attribute__((target(KIVO_AVX512_MATH))) void gelu_avx512(float* x, size_t n) {
    const size_t wide = n / 16 * 16;
    const __m512 sign_mask = _mm512_set1_ps(-0.0f), one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
    for (size_t i = 0; i < wide; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 z = _mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f));
        const __m512 a = _mm512_andnot_ps(sign_mask, z);
        const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), one));
        __m512 p = _mm512_set1_ps(1.061405429f);
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
        p = _mm512_mul_ps(p, t);
        const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(a, a)));
        __m512 erf = _mm512_fnmadd_ps(p, e, one);
        erf = _mm512_or_ps(erf, _mm512_and_ps(sign_mask, z));  // erf is odd
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, erf)));
    }
    gelu_avx2(x + wide, n - wide);  // the last eight, and the rest as the AVX2 loop does them
}

const bool kAvx512Math = kHasAvx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");

}  // namespace

void gelu(float* x, size_t count) {
    parallel_for(count, [&](size_t begin, size_t end) {
        if (kAvx512Math && g_wide_float) {
            gelu_avx512(x + begin, end - begin);
            return;
        }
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
            if (kAvx512Math && g_wide_float) {
                softmax_row_avx512(row, cols);
                continue;
            }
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

double log_sum_exp(const float* x, size_t n) {
    const float m = *std::max_element(x, x + n);
    double sum = 0;
    if (kHasAvx2) sum = sum_exp_avx2(x, n, m);
    else
        for (size_t i = 0; i < n; ++i) sum += std::exp(double(x[i]) - m);
    return m + std::log(sum);
}

double log_softmax(const float* x, size_t n, float* out) {
    const double lse = log_sum_exp(x, n);
    for (size_t i = 0; i < n; ++i) out[i] = float(double(x[i]) - lse);
    return lse;
}

namespace {

// The encoder's attention with AVX-512 for heads of 64 dimensions (every Whisper size), R
// queries at a time: their scores against one panel of 64 keys at a time (4 · R sums in
// registers), the softmax's exponentials in place, then their outputs over the values, a
// row of 64 at a time, scaled by the softmax's sum at the end. The sums stay in registers
// (R ≤ 6: 24 sums, the panel's or value row's four vectors, one broadcast); the R · T
// scores stay in the first- and second-level caches. Each query is computed alone, in one
// order: the same bits however the queries are grouped.
constexpr int kHead = 64;

template <int R>
__attribute__((target(KIVO_AVX512_MATH))) void encoder_attend_t(const float* q, int ldq, const float* kt,
                                                                const float* v, int P, float scale, float* w,
                                                                float* out, int ldo) {
    const int panels = (P + kKeyPanel - 1) / kKeyPanel;
    const size_t ldw = size_t(panels) * kKeyPanel;
    const __m512 vs = _mm512_set1_ps(scale);
    for (int pn = 0; pn < panels; ++pn) {
        const float* k = kt + size_t(pn) * kHead * kKeyPanel;
        __m512 acc[R][4];
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
            for (int n = 0; n < 4; ++n) acc[i][n] = _mm512_setzero_ps();
#pragma GCC unroll 2
        for (int c = 0; c < kHead; ++c, k += kKeyPanel) {
            __m512 kv[4];
#pragma GCC unroll 4
            for (int n = 0; n < 4; ++n) kv[n] = _mm512_loadu_ps(k + 16 * n);
#pragma GCC unroll 6
            for (int i = 0; i < R; ++i) {
                const __m512 qb = _mm512_set1_ps(q[size_t(i) * ldq + c]);
#pragma GCC unroll 4
                for (int n = 0; n < 4; ++n) acc[i][n] = _mm512_fmadd_ps(qb, kv[n], acc[i][n]);
            }
        }
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
            for (int n = 0; n < 4; ++n)
                _mm512_storeu_ps(w + i * ldw + size_t(pn) * kKeyPanel + 16 * n, _mm512_mul_ps(acc[i][n], vs));
    }
    float inv[R];
    const int full = P / 16 * 16;
    const __mmask16 tail = __mmask16((1u << (P - full)) - 1);
    for (int i = 0; i < R; ++i) {
        float* row = w + i * ldw;
        __m512 mx = _mm512_set1_ps(-INFINITY);
        for (int p = 0; p < full; p += 16) mx = _mm512_max_ps(mx, _mm512_loadu_ps(row + p));
        if (tail) mx = _mm512_mask_max_ps(mx, tail, mx, _mm512_maskz_loadu_ps(tail, row + full));
        const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
        __m512 sum = _mm512_setzero_ps();
        for (int p = 0; p < full; p += 16) {
            const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + p), m));
            _mm512_storeu_ps(row + p, e);
            sum = _mm512_add_ps(sum, e);
        }
        if (tail) {
            const __m512 e = _mm512_maskz_mov_ps(tail, exp16(_mm512_sub_ps(_mm512_loadu_ps(row + full), m)));
            _mm512_storeu_ps(row + full, e);
            sum = _mm512_add_ps(sum, e);
        }
        inv[i] = 1.0f / _mm512_reduce_add_ps(sum);
    }
    __m512 acc[R][4];
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_setzero_ps();
    for (int p = 0; p < P; ++p) {
        const float* vr = v + size_t(p) * kHead;
        __m512 vv[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) vv[j] = _mm512_loadu_ps(vr + 16 * j);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m512 wb = _mm512_set1_ps(w[i * ldw + p]);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(wb, vv[j], acc[i][j]);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            _mm512_storeu_ps(out + size_t(i) * ldo + 16 * j, _mm512_mul_ps(acc[i][j], _mm512_set1_ps(inv[i])));
}

constexpr int kEncoderRows = 6;  // queries encoder_attend_t takes at once

void encoder_attend(const float* q, int ldq, int rows, const float* kt, const float* v, int P, float scale, float* w,
                    float* out, int ldo) {
    switch (rows) {
        case 1: return encoder_attend_t<1>(q, ldq, kt, v, P, scale, w, out, ldo);
        case 2: return encoder_attend_t<2>(q, ldq, kt, v, P, scale, w, out, ldo);
        case 3: return encoder_attend_t<3>(q, ldq, kt, v, P, scale, w, out, ldo);
        case 4: return encoder_attend_t<4>(q, ldq, kt, v, P, scale, w, out, ldo);
        case 5: return encoder_attend_t<5>(q, ldq, kt, v, P, scale, w, out, ldo);
        default: return encoder_attend_t<kEncoderRows>(q, ldq, kt, v, P, scale, w, out, ldo);
    }
}

}  // namespace

void self_attention(const float* qkv, int ld, int T, int heads, int dh, float scale, float* out, int ldo) {
    if (T <= 0 || heads <= 0) return;
    constexpr int kQueryBlock = 128;  // positions of one piece of work
    const int blocks = (T + kQueryBlock - 1) / kQueryBlock;
    if (!(g_wide_float && kAvx512Math)) {
        // Without AVX-512: sgemm, the scores of a block of queries, their softmax, then
        // the values (OpenBLAS's AVX2 kernels outrun attend's here).
        parallel_for(size_t(heads) * blocks, [&](size_t begin, size_t end) {
            thread_local std::vector<float> scores;
            scores.resize(size_t(kQueryBlock) * T);
            for (size_t item = begin; item < end; ++item) {
                const int h = int(item) / blocks, r0 = (int(item) % blocks) * kQueryBlock;
                const int rows = std::min(kQueryBlock, T - r0);
                const float* q = qkv + size_t(r0) * ld + h * dh;
                gemm(false, true, rows, T, dh, scale, q, ld, qkv + (heads + h) * dh, ld, 0.0f, scores.data(), T);
                softmax_rows(scores.data(), rows, T);
                gemm(false, false, rows, dh, T, 1.0f, scores.data(), T, qkv + (2 * heads + h) * dh, ld, 0.0f,
                     out + size_t(r0) * ldo + h * dh, ldo);
            }
        });
        return;
    }
    // With AVX-512: each head's keys in panels and its values in rows of dh, made once
    // (sgemm packed them again for every block of queries), then six queries at a time
    // through attend, whose 6 × T scores stay in the first- and second-level caches.
    const size_t key_size = size_t((T + kKeyPanel - 1) / kKeyPanel) * kKeyPanel * dh, value_size = size_t(T) * dh;
    thread_local std::vector<float> packed;
    packed.resize(size_t(heads) * (key_size + value_size));
    float* const keys = packed.data();
    float* const values = keys + size_t(heads) * key_size;
    parallel_for(size_t(heads), [&](size_t begin, size_t end) {
        for (size_t h = begin; h < end; ++h) {
            key_panels(qkv + (heads + h) * dh, ld, T, dh, keys + h * key_size);
            for (int t = 0; t < T; ++t)
                std::copy_n(qkv + size_t(t) * ld + (2 * heads + h) * dh, dh, values + h * value_size + size_t(t) * dh);
        }
    });
    parallel_for(size_t(heads) * blocks, [&](size_t begin, size_t end) {
        const int rows = dh == kHead ? kEncoderRows : 6;  // 6: attend's widest block
        thread_local std::vector<float> w;
        w.resize(size_t(rows) * (key_size / dh));
        for (size_t item = begin; item < end; ++item) {
            const int h = int(item) / blocks, r1 = std::min(T, (int(item) % blocks + 1) * kQueryBlock);
            for (int r = (int(item) % blocks) * kQueryBlock; r < r1; r += rows) {
                const float* q = qkv + size_t(r) * ld + h * dh;
                float* o = out + size_t(r) * ldo + h * dh;
                const int n = std::min(rows, r1 - r);
                if (dh == kHead) encoder_attend(q, ld, n, keys + h * key_size, values + h * value_size, T, scale, w.data(), o, ldo);
                else attend_avx512(q, ld, n, keys + h * key_size, values + h * value_size, dh, T, dh, scale, w.data(), o, ldo);
            }
        }
    });
}

}  // namespace engine
