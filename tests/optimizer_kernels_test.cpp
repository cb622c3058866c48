#include "nn/optimizer_kernels.hpp"
#include "tests/kernel_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// adam_update, sgd_update and cache_update against the literal float loops, bit for bit, on every kernel
// path, over every combination of hard values for the gradient and the state: zeros of both
// signs, subnormals, the smallest normal, huge values, infinities and NaN. Any NaN matches any
// NaN (which operand's payload survives is the compiler's and the hardware's affair); every
// other result, the sign of a zero included, must match.

namespace {

using limits = std::numeric_limits<float>;

const float hard[] = {0.0f,           -0.0f,           limits::denorm_min(),
                      -3e-44f,        1e-40f,          -1.1754942e-38f,
                      limits::min(),  1e-30f,          -2.5e-20f,
                      3e-8f,          -0.5f,           1.0f,
                      7.25f,          -1e20f,          limits::max(),
                      -limits::max(), limits::infinity(), -limits::infinity(),
                      limits::quiet_NaN()};
constexpr std::size_t count = std::size(hard);

bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The constants of the spiral's Adam at its first and its 10,000th step, and a step whose rate
// and epsilon are subnormal.
std::vector<neural_networks::adam_constants<float>> adam_steps() {
    std::vector<neural_networks::adam_constants<float>> steps;
    const float b1 = 0.9f, b2 = 0.999f;
    for (const float t1 : {1.0f, 10000.0f}) {
        const float rate = 0.05f / (1.0f + 5e-7f * (t1 - 1.0f));
        steps.push_back({b1, b2, 1.0f - b1, 1.0f - b2, 1.0f - std::pow(b1, t1),
                         1.0f - std::pow(b2, t1), rate, 1e-7f});
    }
    steps.push_back({b1, b2, 1.0f - b1, 1.0f - b2, 0.1f, 0.001f, 1e-39f, 1e-40f});
    return steps;
}

// Every (g, m, v) of the table, w cycling through it, laid out in one run so that each lands
// on every lane and in the tail across the runs.
struct runs {
    std::vector<float> w, g, m, v;
    runs() {
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t b = 0; b < count; ++b)
                for (std::size_t c = 0; c < count; ++c) {
                    w.push_back(hard[(a + b + c) % count]);
                    g.push_back(hard[a]);
                    m.push_back(hard[b]);
                    v.push_back(hard[c]);
                }
    }
};

}  // namespace

TEST_P(path, adam) {
    const on_path use(GetParam().path);
    for (const auto& c : adam_steps()) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        runs want;
        for (std::size_t i = 0; i < want.w.size(); ++i) {
            float &w = want.w[i], &m = want.m[i], &v = want.v[i];
            const float g = want.g[i];
            m = c.beta_1 * m + c.one_minus_beta_1 * g;
            v = c.beta_2 * v + c.one_minus_beta_2 * (g * g);
            const float m_hat = m / c.correction_1, v_hat = v / c.correction_2;
            w = w - c.rate * m_hat / (std::sqrt(v_hat) + c.epsilon);
        }
        // Lengths 0 to 20 for the tails, then the whole run; nothing past n changes.
        const runs before;
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 20; ++n) lengths.push_back(n);
        lengths.push_back(before.w.size());
        // adam_update, then on AVX-512 both of its routes for blocks that meet subnormals,
        // whichever this processor's timing chose.
        std::vector<int> routes{-1};
#if SPIRAL_X86
        if (GetParam().path == numerics::kernel_path::avx512) routes = {-1, 0, 1};
#endif
        for (const int route : routes) {
            for (const std::size_t n : lengths) {
                runs got;
                if (route < 0)
                    neural_networks::adam_update(got.w.data(), got.g.data(), got.m.data(),
                                                 got.v.data(), n, c);
#if SPIRAL_X86
                else
                    neural_networks::detail::avx512_adam(got.w.data(), got.g.data(),
                                                         got.m.data(), got.v.data(), n, c,
                                                         route == 1);
#endif
                for (std::size_t i = 0; i < got.w.size(); ++i) {
                    SCOPED_TRACE("route " + std::to_string(route) + ", n " + std::to_string(n) +
                                 ", element " + std::to_string(i));
                    const runs& expect = i < n ? want : before;
                    ASSERT_TRUE(same(got.w[i], expect.w[i]))
                        << got.w[i] << " != " << expect.w[i];
                    ASSERT_TRUE(same(got.m[i], expect.m[i]))
                        << got.m[i] << " != " << expect.m[i];
                    ASSERT_TRUE(same(got.v[i], expect.v[i]))
                        << got.v[i] << " != " << expect.v[i];
                    ASSERT_TRUE(same(got.g[i], expect.g[i]));
                }
            }
        }
    }
}

TEST_P(path, sgd) {
    const on_path use(GetParam().path);
    for (const float rate : {1.0f, 0.05f, 1e-39f}) {
        for (const bool momentum : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (momentum ? " with momentum" : ""));
            const float mu = 0.9f;
            runs want, got;
            for (std::size_t i = 0; i < want.w.size(); ++i) {
                float &w = want.w[i], &v = want.v[i];
                const float g = want.g[i];
                if (momentum) {
                    v = mu * v - rate * g;
                    w = w + v;
                } else {
                    w = w - rate * g;
                }
            }
            neural_networks::sgd_update(got.w.data(), got.g.data(),
                                        momentum ? got.v.data() : nullptr, got.w.size(), mu,
                                        rate);
            for (std::size_t i = 0; i < want.w.size(); ++i) {
                SCOPED_TRACE("element " + std::to_string(i));
                ASSERT_TRUE(same(got.w[i], want.w[i])) << got.w[i] << " != " << want.w[i];
                ASSERT_TRUE(same(got.v[i], want.v[i])) << got.v[i] << " != " << want.v[i];
            }
        }
    }
}

TEST_P(path, cache) {
    const on_path use(GetParam().path);
    for (const float rate : {0.01f, 1e-39f}) {
        for (const bool decaying : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (decaying ? " rmsprop" : " adagrad"));
            const neural_networks::cache_constants<float> k{decaying, 0.9f, 1.0f - 0.9f, rate,
                                                            1e-7f};
            runs want, got;
            for (std::size_t i = 0; i < want.w.size(); ++i) {
                float &w = want.w[i], &c = want.v[i];
                const float g = want.g[i];
                c = decaying ? k.rho * c + k.one_minus_rho * (g * g) : c + g * g;
                w = w - k.rate * g / (std::sqrt(c) + k.epsilon);
            }
            neural_networks::cache_update(got.w.data(), got.g.data(), got.v.data(),
                                          got.w.size(), k);
            for (std::size_t i = 0; i < want.w.size(); ++i) {
                SCOPED_TRACE("element " + std::to_string(i));
                ASSERT_TRUE(same(got.w[i], want.w[i])) << got.w[i] << " != " << want.w[i];
                ASSERT_TRUE(same(got.v[i], want.v[i])) << got.v[i] << " != " << want.v[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(optimizer_kernels, path, testing::ValuesIn(paths), path_name);

// double runs the plain loop: one step from m = v = 0 with g = 1 and no decay of the rate.
// m = 0.1, v = 0.001, m^ = v^ = 1, w = 1 - 0.5 * 1 / (1 + 0.5) = 2/3 (to within rounding).
TEST(optimizer_kernels, double) {
    double w = 1, g = 1, m = 0, v = 0;
    const neural_networks::adam_constants<double> c{0.9, 0.999, 1 - 0.9, 1 - 0.999,
                                                    1 - 0.9, 1 - 0.999, 0.5, 0.5};
    neural_networks::adam_update(&w, &g, &m, &v, 1, c);
    EXPECT_EQ(m, 1 - 0.9);
    EXPECT_EQ(v, 1 - 0.999);
    EXPECT_NEAR(w, 2.0 / 3.0, 1e-15);
}
