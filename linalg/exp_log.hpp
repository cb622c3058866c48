#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "linalg/kernel_path.hpp"

// std::exp and std::log over a run of floats, several lanes at a time, with the bits the scalar
// calls give. glibc's expf and logf round once to float from double: a 32-entry table of
// 2^(i/32) and a cubic for exp, a 16-entry table of (1/c, log c) and a cubic for log. The
// vector paths carry out the same double operations in the same order, lane by lane, give the
// underflowing exponentials their constants, and send every lane they do not cover (x >= 88,
// +inf and NaN for exp; zero, negatives, subnormals, inf and NaN for log) to the scalar call.
// They never set errno, where the scalar calls may. The paths follow the products'
// (use_kernel_path).

SPIRAL_CONTRACTION_OFF  // the polynomials must stay unfused

namespace numerics {
namespace detail {

// exp: x * 32 / ln 2 = k + r, k whole, |r| <= 1/2; exp(x) = 2^(k/32) * 2^(r/32), the first
// factor built from table entry k mod 32 with k / 32 added to its exponent field (the table
// holds 2^(i/32) with i << 47 taken off, so adding k << 47 does both).
struct exp_constants {
    static constexpr double inv_ln2_n = 0x1.71547652b82fep+5;
    static constexpr double shift = 0x1.8p+52;  // adding it rounds to a whole number, ties to even
    static constexpr double c0 = 0x1.c6af84b912394p-20, c1 = 0x1.ebfce50fac4f3p-13,
                            c2 = 0x1.62e42ff0c52d6p-6;
    static constexpr std::uint64_t table[32] = {
        0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
        0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
        0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
        0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
        0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
        0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
        0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
        0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
    // glibc picks, at run time, a build of expf with fused multiply-adds where the processor
    // has them; on all 2^32 floats its result differs from the unfused one at these two only
    // (32.5646 and -63.0994), so they go to the scalar call as well.
    static constexpr std::uint32_t fused_differs[2] = {0x4202422f, 0xc27c65d9};
    // Below log(2^-149) the result is a constant: +0 below log(2^-150), else 2^-149.
    static constexpr float underflow_bound = -0x1.9d1d9ep6f, zero_bound = -0x1.9fe368p6f;
};

// log: x = 2^k z with z in [0x3f330000, 2 * 0x3f330000) as bits, exactly; with c the centre
// of z's sixteenth of that range, log(x) = log1p(z / c - 1) + log c + k ln 2.
struct log_constants {
    static constexpr double ln2 = 0x1.62e42fefa39efp-1;
    static constexpr double a0 = -0x1.00ea348b88334p-2, a1 = 0x1.5575b0be00b6ap-2,
                            a2 = -0x1.ffffef20a4123p-2;
    static constexpr std::uint32_t offset = 0x3f330000;
    static constexpr double inverse_c[16] = {
        0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
        0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
        0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
        0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
    static constexpr double log_c[16] = {
        -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
        -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
        -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
        0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2};
};

// `lanes` floats, their bits, and the same lanes widened to double and to 64-bit integers.
template <std::size_t lanes>
struct lane_types {
    typedef float f __attribute__((vector_size(4 * lanes)));
    typedef std::uint32_t u32 __attribute__((vector_size(4 * lanes)));
    typedef std::int32_t i32 __attribute__((vector_size(4 * lanes)));
    typedef double d __attribute__((vector_size(8 * lanes)));
    typedef std::uint64_t u64 __attribute__((vector_size(8 * lanes)));
};

// True when any lane of the mask (0 or all ones per lane) is set.
template <typename M>
[[gnu::always_inline]] inline bool any_lane(const M& mask) {
    std::uint64_t words[sizeof(M) / 8];
    std::memcpy(words, &mask, sizeof words);
    std::uint64_t any = 0;
    for (const std::uint64_t w : words) any |= w;
    return any != 0;
}

// Replaces the result of every marked lane of x[0, lanes) with the scalar call on its input.
template <std::size_t lanes, typename M, typename F>
[[gnu::always_inline]] inline void scalar_lanes(const M& special, const float* in, float* out,
                                                F scalar) {
    std::int32_t marked[lanes];
    std::memcpy(marked, &special, sizeof marked);
    for (std::size_t l = 0; l < lanes; ++l)
        if (marked[l] != 0) out[l] = scalar(in[l]);
}

// out <- table[index] in every lane. A loop over lanes, not a gather instruction: the
// intrinsics can only be called from functions compiled for their vector unit, and these lane
// functions serve every path. (References, not values: see broadcast64 in matmul_kernels.hpp.)
template <typename V, typename E, typename I>
[[gnu::always_inline]] inline void gather(const E* table, const I& index, V& out) {
#pragma GCC unroll 16
    for (std::size_t l = 0; l < sizeof(V) / sizeof(E); ++l) out[l] = table[index[l]];
}

// exp of in[0, lanes) into out (which may be in): each lane the steps of the scalar call.
template <std::size_t lanes>
[[gnu::always_inline]] inline void exp_lanes(const float* in, float* out) {
    using L = lane_types<lanes>;
    using C = exp_constants;
    typename L::f x;
    std::memcpy(&x, in, sizeof x);
    const typename L::u32 bits = (typename L::u32)x;
    // The scalar call takes x >= 88 (up to overflow), +inf and NaN its own way; from -88 down
    // to its underflow bound it runs the same steps as above it.
    const typename L::i32 special = (typename L::i32)(bits >= 0x42b00000u && bits < 0x80000000u) |
                                    (typename L::i32)(bits > 0xff800000u) |
                                    (typename L::i32)(bits == C::fused_differs[0]) |
                                    (typename L::i32)(bits == C::fused_differs[1]);
    // Below the bound (-inf included) it returns a constant, through a routine that also sets
    // errno: +0 where exp(x) < 2^-150, else 2^-149, the smallest subnormal. Those stay here (and
    // leave errno alone): late in training most exponents of a softmax row are down there.
    const typename L::i32 underflow = (typename L::i32)(x < C::underflow_bound),
                          to_zero = (typename L::i32)(x < C::zero_bound);
    const typename L::d xd = __builtin_convertvector(x, typename L::d);
    const typename L::d z = C::inv_ln2_n * xd;
    typename L::d kd = z + C::shift;
    const typename L::u64 ki = (typename L::u64)kd;
    kd = kd - C::shift;
    const typename L::d r = z - kd;
    typename L::u64 t;
    gather(C::table, ki & 31, t);
    t = t + (ki << 47);
    const typename L::d s = (typename L::d)t;
    const typename L::d zz = C::c0 * r + C::c1;
    const typename L::d r2 = r * r;
    typename L::d y = C::c2 * r + 1.0;
    y = zz * r2 + y;
    y = y * s;
    float keep[lanes];
    std::memcpy(keep, in, sizeof keep);
    const typename L::u32 computed = (typename L::u32)__builtin_convertvector(y, typename L::f);
    const typename L::u32 smallest = (typename L::u32)(~to_zero) & 1u;
    const typename L::u32 result = (computed & (typename L::u32)(~underflow)) |
                                   (smallest & (typename L::u32)underflow);
    std::memcpy(out, &result, sizeof result);
    if (any_lane(special))
        scalar_lanes<lanes>(special, keep, out, [](float v) { return std::exp(v); });
}

// log of in[0, lanes) into out (which may be in): each lane the steps of the scalar call.
template <std::size_t lanes>
[[gnu::always_inline]] inline void log_lanes(const float* in, float* out) {
    using L = lane_types<lanes>;
    using C = log_constants;
    typename L::u32 ix;
    std::memcpy(&ix, in, sizeof ix);
    // Below 2^-126 (zero, subnormals, and negatives as unsigned wrap-around), inf and NaN.
    const typename L::i32 special = (typename L::i32)(ix - 0x00800000u >= 0x7f800000u - 0x00800000u);
    const typename L::u32 tmp = ix - C::offset;
    const typename L::u32 i = (tmp >> 19) & 15;
    const typename L::i32 k = (typename L::i32)tmp >> 23;  // arithmetic shift
    const typename L::u32 iz = ix - (tmp & 0xff800000u);
    typename L::d inverse_c, log_c;
    gather(C::inverse_c, i, inverse_c);
    gather(C::log_c, i, log_c);
    const typename L::d z = __builtin_convertvector((typename L::f)iz, typename L::d);
    const typename L::d r = z * inverse_c - 1.0;
    const typename L::d y0 = log_c + __builtin_convertvector(k, typename L::d) * C::ln2;
    const typename L::d r2 = r * r;
    typename L::d y = C::a1 * r + C::a2;
    y = C::a0 * r2 + y;
    y = y * r2 + (y0 + r);
    float keep[lanes];
    std::memcpy(keep, in, sizeof keep);
    const typename L::f result = __builtin_convertvector(y, typename L::f);
    std::memcpy(out, &result, sizeof result);
    if (any_lane(special))
        scalar_lanes<lanes>(special, keep, out, [](float v) { return std::log(v); });
}

// x[0, n) <- exp or log of itself, `lanes` at a time and the rest by the scalar call.
template <std::size_t lanes, bool is_exp>
[[gnu::always_inline]] inline void exp_log_run(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        if constexpr (is_exp) exp_lanes<lanes>(x + i, x + i);
        else log_lanes<lanes>(x + i, x + i);
    }
    for (; i < n; ++i) x[i] = is_exp ? std::exp(x[i]) : std::log(x[i]);
}

#if SPIRAL_X86
template <bool is_exp>
__attribute__((target("avx512f"))) void avx512_exp_log(float* x, std::size_t n) {
    exp_log_run<8, is_exp>(x, n);
}
template <bool is_exp>
__attribute__((target("avx2"))) void avx2_exp_log(float* x, std::size_t n) {
    exp_log_run<4, is_exp>(x, n);
}
#endif

template <bool is_exp, typename T>
void exp_log(T* x, std::size_t n) {
#if SPIRAL_X86
    if constexpr (std::is_same_v<T, float>) {
        const kernel_path path = current_kernel_path();
        if (path == kernel_path::avx512) return avx512_exp_log<is_exp>(x, n);
        if (path == kernel_path::avx2) return avx2_exp_log<is_exp>(x, n);
    }
#endif
    for (std::size_t i = 0; i < n; ++i) x[i] = is_exp ? std::exp(x[i]) : std::log(x[i]);
}

}  // namespace detail

// x[0, n) <- std::exp(x[i]) for every i, bit for bit; float runs on the current kernel path
// (the baseline path and any other T call std::exp element by element). Cannot throw.
template <typename T>
void inplace_exp(T* x, std::size_t n) {
    detail::exp_log<true>(x, n);
}

// x[0, n) <- std::log(x[i]) for every i, bit for bit, as inplace_exp.
template <typename T>
void inplace_log(T* x, std::size_t n) {
    detail::exp_log<false>(x, n);
}

}  // namespace numerics

SPIRAL_CONTRACTION_RESTORE
