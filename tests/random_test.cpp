#include "core/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>

namespace {

// A 32-bit engine that returns one chosen output and counts how often it was asked.
struct fixed_engine {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type value;
    int calls = 0;
    result_type operator()() {
        ++calls;
        return value;
    }
};

}  // namespace

struct step_case { std::uint32_t u; float a, b, expected; const char* why; };
const step_case step_cases[] = {
    {0, -0.15f, 0.15f, -0.15f, "output 0 gives a exactly"},
    {0, -1.0f, 1.0f, -1.0f, "output 0 gives a exactly"},
    {0x80000000u, -0.15f, 0.15f, 0.0f, "2^31 is the midpoint"},
    {0x80000000u, -1.0f, 1.0f, 0.0f, "2^31 is the midpoint"},
    // 2^32 - 1 rounds to 2^32 in float, so x is clamped to 1 - 2^-24.
    {0xFFFFFFFFu, -1.0f, 1.0f, 0.99999988f, "0.99999994 * 2 - 1"},
    {0xFFFFFF7Fu, -1.0f, 1.0f, 0.99999988f, "the smallest of the 128 outputs that round up"},
};

TEST(uniform, steps) {
    for (const auto& c : step_cases) {
        SCOPED_TRACE(c.why);
        fixed_engine engine{c.u};
        EXPECT_EQ(utils::uniform(engine, c.a, c.b), c.expected);
        EXPECT_EQ(engine.calls, 1);
    }
    fixed_engine top{0xFFFFFFFFu};
    const float x = utils::uniform(top, -0.15f, 0.15f);
    EXPECT_LT(x, 0.15f);
    EXPECT_GT(x, 0.1499999f);
}

TEST(rng, one_engine) {
    static_assert(std::is_same_v<decltype(utils::rng()), std::mt19937&>);
    EXPECT_EQ(&utils::rng(), &utils::rng());

    // Every draw is one engine step: a copy that discards as many outputs stays in step.
    std::mt19937 copy = utils::rng();
    for (int k = 0; k < 5; ++k) utils::uniform(utils::rng(), -1.0f, 1.0f);
    copy.discard(5);
    EXPECT_EQ(copy, utils::rng());
}
