#include "linalg/exp_log.hpp"
#include "tests/kernel_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// inplace_exp and inplace_log against std::exp and std::log, bit for bit (NaN payloads and the
// signs of zeros included), on every kernel path: a table of hard inputs at every lane of a
// vector and in the scalar tail, and a sweep over every 4093rd bit pattern. The whole 2^32 is
// bench/exp_log_exhaustive's.

namespace {

std::uint32_t bits_of(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float float_of(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct hard_case { std::uint32_t bits; const char* why; };
const hard_case exp_cases[] = {
    {0x4202422f, "32.5646: glibc's fused build rounds the other way"},
    {0xc27c65d9, "-63.0994: the other such input"},
    {0x42afffff, "just below 88, the last on the vector path"},
    {0x42b00000, "88: the first sent to the scalar call"},
    {0xc2afffff, "just above -88"},
    {0xc2b00000, "-88"},
    {0x42b17217, "the largest with a finite result"},
    {0x42b17218, "the smallest that overflows"},
    {0xc2aeac4f, "-87.3365: the result about 2^-126"},
    {0xc2aeac50, "the result subnormal"},
    {0xc2ce8ecf, "-103.279: the last on the vector path's steps"},
    {0xc2ce8ed0, "just below: the smallest subnormal, as a constant"},
    {0xc2cff1b4, "-103.972: the last giving the smallest subnormal"},
    {0xc2cff1b5, "just below: +0, as a constant"},
    {0xc2d00000, "-104"},
    {0x7f800000, "inf"},
    {0xff800000, "-inf gives +0"},
    {0x7fc00000, "quiet NaN"},
    {0xffc12345, "negative NaN with a payload"},
    {0x7fa00001, "signalling NaN"},
    {0x00000000, "+0"},
    {0x80000000, "-0"},
    {0x00000001, "the smallest subnormal"},
    {0x807fffff, "the largest negative subnormal"},
    {0x3f800000, "1"},
    {0x3f317218, "about ln 2"},
    {0x7f7fffff, "the largest float"},
    {0xff7fffff, "the most negative float"},
    {0x3d317218, "about ln 2 / 32, a table step"},
};
const hard_case log_cases[] = {
    {0x3f800000, "1 gives +0"},
    {0x3f7fffff, "just below 1"},
    {0x3f800001, "just above 1"},
    {0x3f330000, "the lowest of the reduced range"},
    {0x3f32ffff, "just below it, in the octave under"},
    {0x3fb2ffff, "the top of the reduced range"},
    {0x33d6bf95, "1e-7, the loss's lower clip"},
    {0x3f7ffffe, "1 - 1e-7, its upper clip"},
    {0x00800000, "the smallest normal"},
    {0x007fffff, "the largest subnormal"},
    {0x00000001, "the smallest subnormal"},
    {0x00000000, "+0 gives -inf"},
    {0x80000000, "-0 gives -inf"},
    {0xbf800000, "-1"},
    {0x80000001, "a negative subnormal"},
    {0x7f7fffff, "the largest float"},
    {0x7f800000, "inf"},
    {0xff800000, "-inf"},
    {0x7fc00000, "quiet NaN"},
    {0xffc12345, "negative NaN with a payload"},
    {0x7fa00001, "signalling NaN"},
    {0x402df854, "about e"},
};

// The run's length: two whole vectors of the widest path and a tail of 3, so an input lands on
// every lane and in the tail.
constexpr std::size_t run = 19;

// Each hard input at every position of a run of ordinary values; every element as the scalar
// call gives it.
template <typename Fast, typename Scalar>
void check_hard(const hard_case* cases, std::size_t count, float ordinary, Fast fast,
                Scalar scalar) {
    for (std::size_t c = 0; c < count; ++c) {
        SCOPED_TRACE(cases[c].why);
        for (std::size_t at = 0; at < run; ++at) {
            std::vector<float> x(run, ordinary);
            x[at] = float_of(cases[c].bits);
            std::vector<float> want(run);
            for (std::size_t i = 0; i < run; ++i) want[i] = scalar(x[i]);
            fast(x.data(), run);
            for (std::size_t i = 0; i < run; ++i)
                ASSERT_EQ(bits_of(x[i]), bits_of(want[i])) << "input at " << at << ", element " << i;
        }
    }
}

// Every 4093rd bit pattern, in runs of 0 to 40 so that every alignment and tail occurs.
template <typename Fast, typename Scalar>
void check_sweep(Fast fast, Scalar scalar) {
    std::vector<float> in, x, want;
    std::uint64_t b = 0;
    for (std::size_t length = 0; b < (std::uint64_t(1) << 32); length = (length + 1) % 41) {
        x.clear();
        for (std::size_t i = 0; i < length && b < (std::uint64_t(1) << 32); ++i, b += 4093)
            x.push_back(float_of(static_cast<std::uint32_t>(b)));
        in = x;
        want.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) want[i] = scalar(x[i]);
        fast(x.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(bits_of(x[i]), bits_of(want[i])) << "input bits " << bits_of(in[i]);
    }
}

float scalar_exp(float x) { return std::exp(x); }
float scalar_log(float x) { return std::log(x); }
void fast_exp(float* x, std::size_t n) { numerics::inplace_exp(x, n); }
void fast_log(float* x, std::size_t n) { numerics::inplace_log(x, n); }

}  // namespace

TEST_P(path, hard) {
    const on_path use(GetParam().path);
    check_hard(exp_cases, std::size(exp_cases), -1.5f, fast_exp, scalar_exp);
    check_hard(log_cases, std::size(log_cases), 0.75f, fast_log, scalar_log);
}

TEST_P(path, sweep) {
    const on_path use(GetParam().path);
    check_sweep(fast_exp, scalar_exp);
    check_sweep(fast_log, scalar_log);
}

INSTANTIATE_TEST_SUITE_P(exp_log, path, testing::ValuesIn(paths), path_name);

// double has no vector path: element by element, the scalar calls.
TEST(exp_log, double) {
    const double in[] = {-745.2, -1.5, -0.0, 0.0, 1e-300, 0.75, 2.0, 709.8, INFINITY, NAN};
    constexpr std::size_t n = std::size(in);
    double e[n], l[n];
    std::memcpy(e, in, sizeof e);
    std::memcpy(l, in, sizeof l);
    numerics::inplace_exp(e, n);
    numerics::inplace_log(l, n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(in[i]);
        const double want_e = std::exp(in[i]), want_l = std::log(in[i]);
        EXPECT_EQ(std::memcmp(&e[i], &want_e, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&l[i], &want_l, sizeof(double)), 0);
    }
}
