#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "linalg/kernel_path.hpp"

// Float arithmetic carried in double. Each operation is done in double and its result rounded
// to float at once, exactly where the float operation would round: the double result of +, -,
// *, / or sqrt on floats rounds to the float result bit for bit (double carries more than
// 2 * 24 + 2 bits), and no float operation meets a subnormal operand or result, which on some
// processors takes tens of times longer than a normal one. Nothing is flushed to zero. Here
// are the building blocks (one value or a vector of them) and the divisions of a run by one
// value and of each row of a matrix by its own value or its own sum.

SPIRAL_CONTRACTION_OFF  // every operation here must stay apart

namespace numerics {

// The building blocks, public for the other kernels that carry float in double (the optimizer
// updates). Their operators are found through as_float's namespace.
namespace float_in_double {

// A float value (or a vector D of them) held in double: every operation rounds its double
// result to float and back, which changes no bit of the float result.
template <typename D>
struct as_float {
    D d;
};

// The compilers know that a float widened, combined in double and rounded back is the float
// operation, and turn it back into one (GCC does, for one value). The empty asm hides where
// the double came from, so the operation stays in double.
template <typename D>
[[gnu::always_inline]] inline as_float<D> opaque(const D& x) {
    as_float<D> hidden{x};
#if SPIRAL_X86
    if constexpr (std::is_same_v<D, double>) asm("" : "+x"(hidden.d));
    else asm("" : "+v"(hidden.d));
#else
    asm("" : "+g"(hidden.d));
#endif
    return hidden;
}

// Floats widened to double. GCC splits the 512-bit widening into two 256-bit ones and a
// merge, three instructions for one, so that one is spelled out.
template <typename F, typename D>
[[gnu::always_inline]] inline as_float<D> widened(const F& f) {
#if SPIRAL_X86
    if constexpr (sizeof(D) == 64) {
        as_float<D> wide;
        asm("vcvtps2pd %1, %0" : "=v"(wide.d) : "v"(f));
        return wide;
    }
#endif
    return opaque(__builtin_convertvector(f, D));
}

template <typename D>
[[gnu::always_inline]] inline as_float<D> rounded(const D& x) {
    if constexpr (std::is_same_v<D, double>) {
        return opaque(static_cast<double>(static_cast<float>(x)));
    } else {
        typedef float F __attribute__((vector_size(sizeof(D) / 2)));
        return widened<F, D>(__builtin_convertvector(x, F));
    }
}

template <typename D>
[[gnu::always_inline]] inline as_float<D> operator+(const as_float<D>& a, const as_float<D>& b) {
    return rounded(a.d + b.d);
}
template <typename D>
[[gnu::always_inline]] inline as_float<D> operator-(const as_float<D>& a, const as_float<D>& b) {
    return rounded(a.d - b.d);
}
template <typename D>
[[gnu::always_inline]] inline as_float<D> operator*(const as_float<D>& a, const as_float<D>& b) {
    return rounded(a.d * b.d);
}
template <typename D>
[[gnu::always_inline]] inline as_float<D> operator/(const as_float<D>& a, const as_float<D>& b) {
    return rounded(a.d / b.d);
}

// The correctly rounded square root, lane by lane: std::sqrt for one value, vsqrtpd for a
// vector (GCC's vectors have no square root, and the intrinsic is only callable from functions
// built for its vector unit). (References, not values: see broadcast64 in matmul_kernels.hpp.)
template <typename D>
[[gnu::always_inline]] inline void square_root(const D& x, D& root) {
#if SPIRAL_X86
    if constexpr (!std::is_same_v<D, double>) {
        asm("vsqrtpd %1, %0" : "=v"(root) : "v"(x));
        return;
    }
#endif
    if constexpr (std::is_same_v<D, double>) {
        root = std::sqrt(x);
    } else {
        for (std::size_t l = 0; l < sizeof(D) / sizeof(double); ++l) root[l] = std::sqrt(x[l]);
    }
}
template <typename D>
[[gnu::always_inline]] inline as_float<D> sqrt(const as_float<D>& x) {
    D root;
    square_root(x.d, root);
    return rounded(root);
}

// `lanes` floats, and as many doubles.
template <std::size_t lanes>
struct float_lanes {
    typedef float F __attribute__((vector_size(4 * lanes)));
    typedef double D __attribute__((vector_size(8 * lanes)));
};

// `lanes` floats from p widened to double, and back; one float in every lane.
template <std::size_t lanes>
[[gnu::always_inline]] inline as_float<typename float_lanes<lanes>::D> load(const float* p) {
    typename float_lanes<lanes>::F f;
    std::memcpy(&f, p, sizeof f);
    return widened<typename float_lanes<lanes>::F, typename float_lanes<lanes>::D>(f);
}
template <std::size_t lanes>
[[gnu::always_inline]] inline void store(float* p,
                                         const as_float<typename float_lanes<lanes>::D>& x) {
    const auto f = __builtin_convertvector(x.d, typename float_lanes<lanes>::F);
    std::memcpy(p, &f, sizeof f);
}
template <std::size_t lanes>
[[gnu::always_inline]] inline as_float<typename float_lanes<lanes>::D> all(float x) {
    // Lane by lane: adding x to a zero vector would turn -0 into +0.
    as_float<typename float_lanes<lanes>::D> every;
    for (std::size_t l = 0; l < lanes; ++l) every.d[l] = static_cast<double>(x);
    return every;
}

// One scalar float as as_float<double>.
[[gnu::always_inline]] inline as_float<double> widened(float x) {
    return opaque(static_cast<double>(x));
}

}  // namespace float_in_double

namespace detail {

using float_in_double::all;
using float_in_double::load;
using float_in_double::store;
using float_in_double::widened;

// x[0, n) <- x[i] / divisor, `lanes` at a time (0: one at a time), the rest one at a time.
template <std::size_t lanes>
[[gnu::always_inline]] inline void divide_run(float* x, std::size_t n, float divisor) {
    std::size_t i = 0;
    if constexpr (lanes > 0) {
        const auto d = all<lanes>(divisor);
        for (; i + lanes <= n; i += lanes) store<lanes>(x + i, load<lanes>(x + i) / d);
    }
    for (; i < n; ++i) x[i] = static_cast<float>((widened(x[i]) / widened(divisor)).d);
}

// The sum of x[0, n) from +0 in increasing index, in float.
[[gnu::always_inline]] inline float row_sum(const float* x, std::uint64_t n) {
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < n; ++j) sum = sum + x[j];
    return sum;
}

// Row i of x (rows x cols) over divisors[i], or over its own sum (row_sum, taken before the row
// changes) when divisors is null. Rows of two vectors or more run as divide_run; narrower ones
// (a softmax over a few classes) have their divisors spread out element by element, a chunk of
// rows at a time on the stack, so that the vectors run across rows.
template <std::size_t lanes>
[[gnu::always_inline]] inline void divide_rows_run(float* x, std::uint64_t rows,
                                                   std::uint64_t cols, const float* divisors) {
    const auto divisor = [&](std::uint64_t i) {
        return divisors != nullptr ? divisors[i] : row_sum(x + i * cols, cols);
    };
    if (lanes == 0 || cols == 0 || cols >= 2 * lanes) {
        for (std::uint64_t i = 0; i < rows; ++i) divide_run<lanes>(x + i * cols, cols, divisor(i));
        return;
    }
    // Whole rows per chunk: cols < 2 * lanes <= 32, so at least 8 rows of at most 31.
    constexpr std::size_t chunk = 256;
    float spread[chunk];
    const std::uint64_t rows_per_chunk = chunk / cols;
    for (std::uint64_t i0 = 0; i0 < rows; i0 += rows_per_chunk) {
        const std::uint64_t chunk_rows = std::min(rows_per_chunk, rows - i0);
        const std::size_t m = static_cast<std::size_t>(chunk_rows * cols);
        for (std::uint64_t r = 0; r < chunk_rows; ++r) {
            const float d = divisor(i0 + r);
            for (std::uint64_t j = 0; j < cols; ++j) spread[r * cols + j] = d;
        }
        float* at = x + i0 * cols;
        std::size_t k = 0;
        if constexpr (lanes > 0)
            for (; k + lanes <= m; k += lanes)
                store<lanes>(at + k, load<lanes>(at + k) / load<lanes>(spread + k));
        for (; k < m; ++k) at[k] = static_cast<float>((widened(at[k]) / widened(spread[k])).d);
    }
}

inline void baseline_divide_rows(float* x, std::uint64_t rows, std::uint64_t cols,
                                 const float* divisors) {
    divide_rows_run<0>(x, rows, cols, divisors);
}
#if SPIRAL_X86
__attribute__((target("avx2"))) inline void avx2_divide_rows(float* x, std::uint64_t rows,
                                                             std::uint64_t cols,
                                                             const float* divisors) {
    divide_rows_run<4>(x, rows, cols, divisors);
}
__attribute__((target("avx512f"))) inline void avx512_divide_rows(float* x, std::uint64_t rows,
                                                                  std::uint64_t cols,
                                                                  const float* divisors) {
    divide_rows_run<8>(x, rows, cols, divisors);
}
#endif

// inplace_divide_rows, with divisors null for each row's own sum.
template <typename T>
void divide_rows(T* x, std::uint64_t rows, std::uint64_t cols, const T* divisors) {
    if constexpr (std::is_same_v<T, float>) {
#if SPIRAL_X86
        const kernel_path path = current_kernel_path();
        if (path == kernel_path::avx512) return avx512_divide_rows(x, rows, cols, divisors);
        if (path == kernel_path::avx2) return avx2_divide_rows(x, rows, cols, divisors);
#endif
        baseline_divide_rows(x, rows, cols, divisors);
    } else {
        for (std::uint64_t i = 0; i < rows; ++i) {
            T* row = x + i * cols;
            T sum = T(0);
            if (divisors == nullptr)
                for (std::uint64_t j = 0; j < cols; ++j) sum = sum + row[j];
            const T d = divisors != nullptr ? divisors[i] : sum;
            for (std::uint64_t j = 0; j < cols; ++j) row[j] = row[j] / d;
        }
    }
}

}  // namespace detail

// x (rows x cols, row-major) <- x(i, j) / divisors[i], each a true division rounded once to T;
// float carried in double on the current kernel path, chosen once per call. Cannot throw.
template <typename T>
void inplace_divide_rows(T* x, std::uint64_t rows, std::uint64_t cols, const T* divisors) {
    detail::divide_rows(x, rows, cols, divisors);
}

// x (rows x cols) <- each row divided by its sum, summed from 0 in increasing j in T before
// the row changes (a softmax's normalisation), the divisions as inplace_divide_rows.
template <typename T>
void inplace_normalize_rows(T* x, std::uint64_t rows, std::uint64_t cols) {
    detail::divide_rows<T>(x, rows, cols, nullptr);
}

// x[0, n) <- x[i] / divisor: one row of inplace_divide_rows.
template <typename T>
void inplace_divide(T* x, std::size_t n, T divisor) {
    inplace_divide_rows(x, 1, n, &divisor);
}

}  // namespace numerics

SPIRAL_CONTRACTION_RESTORE
