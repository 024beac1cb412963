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
