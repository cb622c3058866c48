#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The loops under the products, on raw row-major stores: a (n x m) times b (m x p) into out
// (n x p). Lanes of a vector always hold different elements of the result, never different k,
// and every element is summed from +0 in increasing k in T, one multiply and one add per term:
// each kernel gives the literal i-k-j loop's bits, whatever the vector width.

// A multiply followed by an add fused into one rounding would change the bits, and
// -ffp-contract=fast (GCC's default outside ISO mode) does that wherever the target has FMA.
// Contraction is therefore off for everything up to the matching pop at the end of this header,
// whatever the includer's flags. Clang honours its pragma except under -ffp-contract=fast,
// which overrides every pragma: the library's own -ffp-contract=off must stay in force there.
#if defined(__clang__)
#pragma float_control(push)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace numerics::detail {

// The element types with vector kernels; any other T runs the same loops one element a lane.
template <typename T>
constexpr bool has_vectors = std::is_same_v<T, float> || std::is_same_v<T, double>;

// bytes / sizeof(T) lanes of T, added and multiplied lane by lane.
template <typename T, std::size_t bytes, bool = has_vectors<T>>
struct vector_of {
    typedef T type __attribute__((vector_size(bytes)));
};
template <typename T, std::size_t bytes>
struct vector_of<T, bytes, false> {
    using type = T;
};

// The x86-64 baseline's 128-bit registers; other processors' compilers split or join them.
constexpr std::size_t baseline_bytes = 16;

// Rows i0 <= i < i1 of a result exactly `width` (1 to 4) wide, with `bytes`-wide vectors.
// Lanes hold rows: a block of rows is copied k-major onto the stack, so each k is one vector
// load of a, times b(k, j) in every lane, added to that column's sums, which stay in registers
// for the block's whole k range. Allocates nothing and cannot throw.
template <std::uint64_t width, std::size_t bytes, typename T>
[[gnu::always_inline]] inline void narrow_rows(const T* a, const T* b, T* out, std::uint64_t m,
                                               std::uint64_t i0, std::uint64_t i1) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    // About a dozen sums in flight hide the add's latency without running out of registers.
    constexpr std::uint64_t groups = std::min<std::uint64_t>(8, 12 / width);
    constexpr std::uint64_t block = groups * lanes;
    // The copy holds `span` k of the block's rows: 16 KiB, so it stays in L1 beside b's rows.
    constexpr std::uint64_t span = std::max<std::uint64_t>(1, 16384 / (block * sizeof(T)));
    alignas(64) T copy[span * block];
    for (std::uint64_t ib = i0; ib < i1; ib += block) {
        const std::uint64_t rows = std::min(block, i1 - ib);
        V sum[width][groups] = {};
        // k in increasing spans; the sums carry on from one span to the next.
        for (std::uint64_t kb = 0; kb < m; kb += span) {
            const std::uint64_t kn = std::min(span, m - kb);
            // Lanes past the last row compute zeros that are never stored.
            const T* ak0 = a + ib * m + kb;
            for (std::uint64_t k = 0; k < kn; ++k) {
                T* c = copy + k * block;
                for (std::uint64_t r = 0; r < rows; ++r) c[r] = ak0[r * m + k];
                for (std::uint64_t r = rows; r < block; ++r) c[r] = T(0);
            }
            for (std::uint64_t k = 0; k < kn; ++k) {
                const T* bk = b + (kb + k) * width;
#pragma GCC unroll 8
                for (std::uint64_t g = 0; g < groups; ++g) {
                    V ak;
                    std::memcpy(&ak, copy + k * block + g * lanes, sizeof ak);
#pragma GCC unroll 4
                    for (std::uint64_t j = 0; j < width; ++j) sum[j][g] = sum[j][g] + ak * bk[j];
                }
            }
        }
        for (std::uint64_t j = 0; j < width; ++j)
            for (std::uint64_t g = 0; g < groups; ++g) {
                T lane[lanes];
                std::memcpy(lane, &sum[j][g], sizeof lane);
                for (std::uint64_t l = 0; l < lanes && g * lanes + l < rows; ++l)
                    out[(ib + g * lanes + l) * width + j] = lane[l];
            }
    }
}

}  // namespace numerics::detail

#if defined(__clang__)
#pragma float_control(pop)
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
