// The vectorised GELU and softmax against plain double-precision formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/ops/ops.hpp"

namespace {

TEST(Gelu, MatchesTheErfForm) {
    std::vector<float> x;
    for (int i = -4000; i <= 4000; ++i) x.push_back(float(i) / 200.0f);  // -20 .. 20
    x.insert(x.end(), {-1e4f, 1e4f, 0.0f, -0.0f, 1e-8f});
    std::vector<float> y = x;
    engine::gelu(y.data(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = 0.5 * x[i] * (1 + std::erf(double(x[i]) / std::sqrt(2.0)));
        EXPECT_NEAR(y[i], want, 2e-7 * std::max(1.0, std::abs(double(x[i])))) << x[i];
    }
}

TEST(Softmax, MatchesAndSurvivesExtremes) {
    const size_t cols = 1500 + 5;  // not a multiple of the vector width
    std::vector<float> rows(3 * cols);
    for (size_t i = 0; i < cols; ++i) {
        rows[i] = float(std::sin(double(i))) * 30.0f;                                  // wide range
        rows[cols + i] = i % 7 ? std::numeric_limits<float>::lowest() : float(i) / 100;  // disabled entries
        rows[2 * cols + i] = 1.0f;                                                     // flat
    }
    std::vector<float> y = rows;
    engine::softmax_rows(y.data(), 3, cols);
    for (size_t r = 0; r < 3; ++r) {
        double m = -INFINITY, sum = 0;
        for (size_t i = 0; i < cols; ++i) m = std::max(m, double(rows[r * cols + i]));
        for (size_t i = 0; i < cols; ++i) sum += std::exp(double(rows[r * cols + i]) - m);
        double total = 0;
        for (size_t i = 0; i < cols; ++i) {
            const double want = std::exp(double(rows[r * cols + i]) - m) / sum;
            ASSERT_TRUE(std::isfinite(y[r * cols + i]));
            EXPECT_NEAR(y[r * cols + i], want, 1e-6 * want + 1e-12) << r << " " << i;
            total += y[r * cols + i];
        }
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
}

}  // namespace

namespace {

TEST(LogSoftmax, IsAccurateOverAWholeVocabulary) {
    std::vector<float> x(51865);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::cos(double(i) * 0.37)) * 8.0f;
    for (size_t i = 0; i < x.size(); i += 97) x[i] = std::numeric_limits<float>::lowest();  // suppressed
    double m = -INFINITY, sum = 0;
    for (float v : x) m = std::max(m, double(v));
    for (float v : x) sum += std::exp(double(v) - m);
    std::vector<float> out(x.size());
    EXPECT_NEAR(engine::log_softmax(x.data(), x.size(), out.data()), m + std::log(sum), 1e-6);
    EXPECT_NEAR(out[1], double(x[1]) - (m + std::log(sum)), 1e-6);
    EXPECT_LT(out[0], -1e37);
}

}  // namespace

#include <cstring>
#include <random>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"

namespace {

engine::Variable float_variable(const std::vector<float>& values, uint32_t rows, uint32_t cols) {
    engine::Variable v;
    v.shape = {rows, cols};
    v.dtype = engine::DType::float32;
    v.bytes = reinterpret_cast<const uint8_t*>(values.data());
    v.size = values.size() * 4;
    return v;
}

// The 8-bit product against float32 on shapes that leave every kind of remainder (a
// column count that is no multiple of the vector width, a row count that is no multiple
// of the kernel's four or of a slab's 64, a zero row, one input and many), on each kernel
// the CPU offers and with the weight in groups of four rows or in slabs (as the encoder
// keeps it): the integer sums are exact, so all give the same bits.
TEST(LinearInt8, FollowsFloat32OnEveryKernel) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    for (const auto& [rows, cols] : {std::pair{7, 240}, std::pair{64, 768}, std::pair{13, 1}, std::pair{83, 100}}) {
        std::vector<float> w(size_t(rows) * cols), bias(rows);
        for (float& v : w) v = normal(rng) * 0.1f;
        std::fill(w.begin(), w.begin() + cols, 0.0f);  // a zero row
        for (float& v : bias) v = normal(rng);
        const engine::Variable var = float_variable(w, rows, cols);
        const engine::Weight wf = engine::make_weight(var, nullptr);
        const engine::Weight wq = engine::make_weight(var, nullptr, true);
        const engine::Weight ws = engine::make_weight(var, nullptr, true, true);
        ASSERT_TRUE(wq.quantised());
        EXPECT_TRUE(wq.data.empty());  // no float copy kept
        for (const int n : {1, 5, 6, 300}) {
            std::vector<float> x(size_t(n) * cols);
            for (float& v : x) v = normal(rng);
            std::vector<float> want(size_t(n) * rows), got(want.size());
            engine::linear(x.data(), n, wf, bias.data(), want.data());
            std::vector<std::vector<float>> per_kernel;
            for (const char* kernel : {"portable", "avx2", ""}) {
                engine::limit_int8_kernel(kernel);
                engine::linear(x.data(), n, ws, bias.data(), got.data());
                per_kernel.push_back(got);
                engine::linear(x.data(), n, wq, bias.data(), got.data());
                per_kernel.push_back(got);
            }
            engine::limit_int8_kernel("");
            for (const auto& k : per_kernel) EXPECT_EQ(std::memcmp(k.data(), got.data(), got.size() * 4), 0) << n;
            // Each factor is off by at most half a step of its 8-bit scale.
            for (int i = 0; i < n; ++i) {
                double xmax = 0;
                for (int c = 0; c < cols; ++c) xmax = std::max(xmax, double(std::abs(x[size_t(i) * cols + c])));
                for (int r = 0; r < rows; ++r) {
                    double wmax = 0, bound = 0;
                    for (int c = 0; c < cols; ++c) wmax = std::max(wmax, double(std::abs(w[size_t(r) * cols + c])));
                    for (int c = 0; c < cols; ++c)
                        bound += std::abs(x[size_t(i) * cols + c]) * wmax / 254 +
                                 std::abs(w[size_t(r) * cols + c]) * xmax / 254 + xmax * wmax / 254 / 254;
                    const size_t at = size_t(i) * rows + r;
                    EXPECT_NEAR(got[at], want[at], bound + 1e-5) << rows << "x" << cols << " n " << n;
                }
            }
        }
    }
}

// A weight stored as int8 with weight_scale is computed from the stored integers, and its
// rows read back as stored / scale.
TEST(LinearInt8, TakesStoredIntegersAsTheyAre) {
    const std::vector<int8_t> q = {127, -127, 3, 0, 1, -2};
    const std::vector<float> scale = {2.0f, 0.5f};
    engine::Variable w{{2, 3}, engine::DType::int8, reinterpret_cast<const uint8_t*>(q.data()), q.size()};
    engine::Variable s{{2}, engine::DType::float32, reinterpret_cast<const uint8_t*>(scale.data()), 8};
    const engine::Weight wq = engine::make_weight(w, &s, true);
    std::vector<float> row(3);
    wq.row(1, row.data());
    EXPECT_EQ(row, (std::vector<float>{0.0f, 2.0f, -4.0f}));
    const std::vector<float> x = {1.0f, 0.0f, -1.0f};
    std::vector<float> y(2);
    engine::linear(x.data(), 1, wq, nullptr, y.data());
    EXPECT_NEAR(y[0], (127 - 3) / 2.0, 1e-4);
    EXPECT_NEAR(y[1], 4.0, 1e-4);
    const std::vector<float> zero = {0.0f, 1.0f};
    engine::Variable bad{{2}, engine::DType::float32, reinterpret_cast<const uint8_t*>(zero.data()), 8};
    EXPECT_THROW(engine::make_weight(w, &bad, true), engine::Error);

    // Rows are kept in groups of four, 64 columns of each in turn: every row of a weight
    // whose rows and columns leave remainders reads back whole.
    const int rows = 7, cols = 150;
    std::vector<int8_t> many(size_t(rows) * cols);
    for (size_t i = 0; i < many.size(); ++i) many[i] = int8_t(int(i * 37 % 255) - 127);
    const engine::Variable wide{{uint32_t(rows), uint32_t(cols)}, engine::DType::int8,
                                reinterpret_cast<const uint8_t*>(many.data()), many.size()};
    std::vector<float> got(cols);
    for (const bool many_inputs : {false, true}) {  // groups of four rows, or slabs where VNNI is in use
        const engine::Weight wm = engine::make_weight(wide, nullptr, true, many_inputs);
        for (int r = 0; r < rows; ++r) {
            wm.row(r, got.data());
            for (int c = 0; c < cols; ++c) ASSERT_EQ(got[c], float(many[size_t(r) * cols + c])) << r << " " << c;
        }
    }
}

}  // namespace

#include "engine/ops/parallel.hpp"

namespace {

// Products give the same bits on any number of threads, float32 and int8, with one
// input (greedy decoding), a few (a beam) and more (a prompt, the encoder, a part of a
// group left over), on a weight whose rows are no multiple of any block, with calls over
// runs of input groups and with a call per group. Splitting inputs anywhere gives other
// bits on OpenBLAS targets whose kernels sum a call's edge in another order
// (OPENBLAS_CORETYPE=Haswell).
TEST(Linear, GivesTheSameBitsOnAnyNumberOfThreads) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    const int rows = 1003, cols = 256;
    std::vector<float> w(size_t(rows) * cols), bias(rows);
    for (float& v : w) v = normal(rng) * 0.1f;
    for (float& v : bias) v = normal(rng);
    const engine::Variable var = float_variable(w, rows, cols);
    struct Case {
        bool int8;
        const char* split;
        bool many_inputs;  // int8 in slabs, as the encoder keeps it
    };
    for (const Case c : {Case{false, "", false}, Case{false, "groups", false}, Case{true, "", false}, Case{true, "", true}}) {
        engine::limit_float_split(c.split);
        const engine::Weight weight = engine::make_weight(var, nullptr, c.int8, c.many_inputs);
        for (const int n : {1, 5, 40, 130, 300}) {
            std::vector<float> x(size_t(n) * cols);
            for (float& v : x) v = normal(rng);
            std::vector<float> alone(size_t(n) * rows), split(alone.size());
            engine::linear(x.data(), n, weight, bias.data(), alone.data());
            for (const int threads : {2, 3, 5, 8}) {
                const engine::ThreadPool pool(threads);
                const engine::ThreadPool::Use use(&pool);
                engine::linear(x.data(), n, weight, bias.data(), split.data());
                EXPECT_EQ(std::memcmp(split.data(), alone.data(), alone.size() * 4), 0)
                    << (c.int8 ? "int8" : engine::float_split()) << " n " << n << " threads " << threads;
            }
        }
    }
    engine::limit_float_split("");
}

// A decoding step computes a beam's inputs together: each input's result must be the bits
// it has when computed alone, whatever block of inputs it falls in.
TEST(Linear, GivesEachInputTheBitsItHasAlone) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    const int rows = 37, cols = 203;  // neither a multiple of a block nor of a vector
    std::vector<float> w(size_t(rows) * cols);
    for (float& v : w) v = normal(rng) * 0.1f;
    const engine::Variable var = float_variable(w, rows, cols);
    for (const bool int8 : {false, true}) {
        const engine::Weight weight = engine::make_weight(var, nullptr, int8);
        for (int n = 2; n <= 8; ++n) {
            std::vector<float> x(size_t(n) * cols), together(size_t(n) * rows), alone(rows);
            for (float& v : x) v = normal(rng);
            engine::linear(x.data(), n, weight, nullptr, together.data());
            for (const char* kernel : {"avx2", ""}) {  // the float32 kernel with and without AVX-512
                engine::limit_float_kernel(kernel);
                for (int i = 0; i < n; ++i) {
                    engine::linear(x.data() + size_t(i) * cols, 1, weight, nullptr, alone.data());
                    EXPECT_EQ(std::memcmp(alone.data(), together.data() + size_t(i) * rows, rows * 4), 0)
                        << (int8 ? "int8" : "float32") << " input " << i << " of " << n << " " << kernel;
                }
            }
            engine::limit_float_kernel("");
        }
    }
}

// Cross-attention of a step's queries against keys in panels: the softmax-weighted values
// of a plain double-precision formula, and each query's bits the same alone or in a group.
TEST(Attend, MatchesTheFormulaAndGroupsDoNotMatter) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    for (const auto& [P, dh] : {std::pair{1505, 64}, std::pair{7, 24}, std::pair{33, 40}}) {
        const int panels = (P + engine::kKeyPanel - 1) / engine::kKeyPanel;
        std::vector<float> keys(size_t(P) * dh), values(size_t(P) * dh);
        for (float& v : keys) v = normal(rng);
        for (float& v : values) v = normal(rng);
        std::vector<float> keys_t(size_t(panels) * engine::kKeyPanel * dh, -1.0f);
        engine::key_panels(keys.data(), dh, P, dh, keys_t.data());
        const int rows = 7, ldq = dh + 3, ldo = dh + 5;
        const float scale = 1.0f / std::sqrt(float(dh));
        std::vector<float> q(size_t(rows) * ldq), out(size_t(rows) * ldo, -1.0f), one(dh), scratch(size_t(rows) * P);
        for (float& v : q) v = normal(rng);
        std::vector<float> narrow(out.size(), -1.0f);  // without AVX-512: the same bits
        engine::limit_float_kernel("avx2");
        engine::attend(q.data(), ldq, rows, keys_t.data(), values.data(), dh, P, dh, scale, scratch.data(),
                       narrow.data(), ldo);
        engine::limit_float_kernel("");
        engine::attend(q.data(), ldq, rows, keys_t.data(), values.data(), dh, P, dh, scale, scratch.data(), out.data(),
                       ldo);
        EXPECT_EQ(std::memcmp(narrow.data(), out.data(), out.size() * 4), 0) << P << " " << dh;
        for (int r = 0; r < rows; ++r) {
            std::vector<double> w(P);
            double m = -INFINITY, sum = 0;
            for (int p = 0; p < P; ++p) {
                double dot = 0;
                for (int c = 0; c < dh; ++c) dot += double(q[size_t(r) * ldq + c]) * keys[size_t(p) * dh + c];
                w[p] = dot * scale;
                m = std::max(m, w[p]);
            }
            for (double& v : w) sum += (v = std::exp(v - m));
            for (int c = 0; c < dh; ++c) {
                double want = 0;
                for (int p = 0; p < P; ++p) want += w[p] / sum * values[size_t(p) * dh + c];
                EXPECT_NEAR(out[size_t(r) * ldo + c], want, 1e-4) << P << " " << dh << " row " << r;
            }
            EXPECT_EQ(out[size_t(r) * ldo + dh], -1.0f);  // nothing written past dh
            engine::attend(q.data() + size_t(r) * ldq, ldq, 1, keys_t.data(), values.data(), dh, P, dh, scale,
                           scratch.data(), one.data(), dh);
            EXPECT_EQ(std::memcmp(one.data(), out.data() + size_t(r) * ldo, size_t(dh) * 4), 0) << "row " << r;
        }

        // Keys and values in half precision give the bits of float32 keys and values that
        // hold the same (rounded) numbers, with and without AVX-512.
        std::vector<uint16_t> keys_h(keys_t.size()), values_h(values.size());
        engine::to_half(keys_t.data(), keys_t.size(), keys_h.data());
        engine::to_half(values.data(), values.size(), values_h.data());
        std::vector<float> keys_r(keys_t.size()), values_r(values.size());
        for (size_t i = 0; i < keys_r.size(); ++i) keys_r[i] = engine::half_to_float(keys_h[i]);
        for (size_t i = 0; i < values_r.size(); ++i) values_r[i] = engine::half_to_float(values_h[i]);
        engine::attend(q.data(), ldq, rows, keys_r.data(), values_r.data(), dh, P, dh, scale, scratch.data(),
                       out.data(), ldo);
        for (const char* kernel : {"avx2", ""}) {
            std::vector<float> half(out.size(), -1.0f);
            engine::limit_float_kernel(kernel);
            engine::attend(q.data(), ldq, rows, keys_h.data(), values_h.data(), dh, P, dh, scale, scratch.data(),
                           half.data(), ldo);
            engine::limit_float_kernel("");
            EXPECT_EQ(std::memcmp(half.data(), out.data(), out.size() * 4), 0) << P << " " << dh << " " << kernel;
        }
    }
}

// Rounding to half precision: to nearest, ties to even, into subnormals and past the
// largest half to infinity. Each value is rounded twice, in a run of eight (the vector
// instructions) and in the run's tail.
TEST(ToHalf, RoundsToNearestEven) {
    const std::vector<std::pair<float, uint16_t>> cases = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},        {1.0f + 0x1p-11f, 0x3C00},  // a tie: to even
        {1.0f + 3 * 0x1p-11f, 0x3C02},                    {65504.0f, 0x7BFF},         {65520.0f, 0x7C00},
        {0x1p-24f, 0x0001},      {0x1p-25f, 0x0000},     {3 * 0x1p-25f, 0x0002},     {0x1p-14f, 0x0400},
        {-0.0f, 0x8000},         {INFINITY, 0x7C00},     {1e-10f, 0x0000},           {0.1f, 0x2E66},
    };
    std::vector<float> x;
    for (const auto& c : cases) x.insert(x.end(), 8, c.first);
    for (const auto& c : cases) x.push_back(c.first);
    std::vector<uint16_t> h(x.size());
    engine::to_half(x.data(), x.size(), h.data());
    for (size_t i = 0; i < x.size(); ++i) {
        const auto& c = cases[i < 8 * cases.size() ? i / 8 : i - 8 * cases.size()];
        EXPECT_EQ(h[i], c.second) << c.first << " at " << i;
    }
    uint16_t nan = 0;
    const float q = NAN;
    engine::to_half(&q, 1, &nan);
    EXPECT_TRUE(std::isnan(engine::half_to_float(nan)));
}

}  // namespace
