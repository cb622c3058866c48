#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "linalg/kernel_path.hpp"

// The loops under the products, on raw row-major stores: a (n x m) times b (m x p) into out
// (n x p), one set per vector path (linalg/kernel_path.hpp), and the current path's set.
// Lanes of a vector always hold different elements of the result, never different k, and
// every element is summed from +0 in increasing k in T, one multiply and one add per term:
// each kernel gives the literal i-k-j loop's bits on every path (AVX-512, AVX2, baseline).

SPIRAL_CONTRACTION_OFF  // every product stays apart from its add

namespace numerics {
namespace detail {

// x, as a value the optimizer cannot see into: an add that takes a product through it cannot be
// fused with the multiply, whatever the contraction flags. It emits no instruction.
template <typename V>
[[gnu::always_inline]] inline void opaque(V& x) {
#if SPIRAL_X86
    asm("" : "+v"(x));
#else
    (void)x;
#endif
}

// bytes / sizeof(T) lanes of T, added and multiplied lane by lane.
template <typename T, std::size_t bytes, bool = has_vectors<T>>
struct vector_of {
    typedef T type __attribute__((vector_size(bytes)));
};
template <typename T, std::size_t bytes>
struct vector_of<T, bytes, false> {
    using type = T;
};

// How a product finds its operands' elements. The product is always a (n x m) . b (m x p); with
// a_transposed, a(i, k) is stored at a[k * n + i] (the caller holds a^T, m x n, row-major), with
// b_transposed, b(k, j) is at b[j * m + k]. The backward pass's products read their operands
// in place this way instead of copying them transposed first.
enum class layout { plain, a_transposed, b_transposed };

// What a kernel reads and writes. work is the calling thread's own scratch (work_elements of
// its kernel set), never shared: a kernel keeps nothing big on the stack, so a product runs on
// a thread with a small stack, and nothing inside a parallel region allocates.
template <typename T>
struct operands {
    const T* a;
    const T* b;
    T* out;
    std::uint64_t n, m, p;
    T* work;
};

// a(i, k) and b(k, j) by the layout; both are plain loads.
template <layout L, typename T>
[[gnu::always_inline]] inline const T* a_at(const operands<T>& o, std::uint64_t i, std::uint64_t k) {
    return L == layout::a_transposed ? o.a + k * o.n + i : o.a + i * o.m + k;
}
template <layout L, typename T>
[[gnu::always_inline]] inline const T* b_at(const operands<T>& o, std::uint64_t k, std::uint64_t j) {
    return L == layout::b_transposed ? o.b + j * o.m + k : o.b + k * o.p + j;
}

// *a in every lane of out, for 64-byte vectors of float or double. In the tiles, a(r, k) is
// broadcast into a register once and multiplied from there: on AMD's Zen 5 that broadcast is
// a load alone, where a multiply that broadcasts from memory itself loads once per multiply (16
// loads where this takes 4, for a 4 x 4 tile, and the loads were what held the tiles back).
// Narrower units leave the broadcast to the compiler, which does the same. The bits are the
// same either way. (References, not values: a vector passed by value outside its target
// changes the ABI.)
template <typename T, typename V>
[[gnu::always_inline]] inline void broadcast64(const T* a, V& out) {
#if SPIRAL_X86
    if constexpr (std::is_same_v<T, float>) asm("vbroadcastss %1, %0" : "=v"(out) : "m"(*a));
    else asm("vbroadcastsd %1, %0" : "=v"(out) : "m"(*a));
#else
    (void)a;
    (void)out;
#endif
}

// One k of narrow_block: the block's a(i, k) in `groups` vectors times b(k, j), added to
// column j's sums; each b(k, j) is broadcast once for all the groups.
template <std::uint64_t width, std::uint64_t groups, std::size_t bytes, layout L, typename T,
          typename V>
[[gnu::always_inline]] inline void narrow_step(const operands<T>& o, std::uint64_t k,
                                               const V* ak, V (&sum)[width][groups]) {
#pragma GCC unroll 16
    for (std::uint64_t j = 0; j < width; ++j) {
        const T* bkj = b_at<L>(o, k, j);
        if constexpr (SPIRAL_X86 && bytes == 64 && has_vectors<T>) {
            V bk;
            broadcast64(bkj, bk);
#pragma GCC unroll 8
            for (std::uint64_t g = 0; g < groups; ++g) {
                V product = ak[g] * bk;
                opaque(product);
                sum[j][g] = sum[j][g] + product;
            }
        } else {
            const T bk = *bkj;
#pragma GCC unroll 8
            for (std::uint64_t g = 0; g < groups; ++g) {
                V product = ak[g] * bk;
                if constexpr (has_vectors<T>) opaque(product);
                sum[j][g] = sum[j][g] + product;
            }
        }
    }
}

// out = lanes I... of the 2 * lanes of a then b, by the compiler's own shuffle, which the
// vector unit of the calling kernel's target turns into its instruction.
template <int... I, typename V>
[[gnu::always_inline]] inline void shuffle(const V& a, const V& b, V& out) {
#if defined(__clang__)
    out = __builtin_shufflevector(a, b, I...);
#else
    typedef int mask __attribute__((vector_size(sizeof(V))));
    out = __builtin_shuffle(a, b, mask{I...});
#endif
}

// v stored at out, or loaded from in, unaligned. (References, not values: see broadcast64.)
template <typename V, typename T>
[[gnu::always_inline]] inline void store_vector(T* out, const V& v) {
    std::memcpy(out, &v, sizeof(V));
}
template <typename V, typename T>
[[gnu::always_inline]] inline void load_vector(V& v, const T* in) {
    std::memcpy(&v, in, sizeof(V));
}

// The 8 x 8 floats of r transposed in registers: lane i of r[k] becomes lane k of r[i]. Moves
// only: 24 shuffles for 64 elements, where gathering them takes 64 inserts.
template <typename V>
[[gnu::always_inline]] inline void transpose_8x8(V (&r)[8]) {
    V t[8], u[8];
#pragma GCC unroll 4
    for (std::uint64_t i = 0; i < 8; i += 2) {
        shuffle<0, 8, 1, 9, 4, 12, 5, 13>(r[i], r[i + 1], t[i]);
        shuffle<2, 10, 3, 11, 6, 14, 7, 15>(r[i], r[i + 1], t[i + 1]);
    }
#pragma GCC unroll 2
    for (std::uint64_t i = 0; i < 8; i += 4) {
        shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t[i], t[i + 2], u[i]);
        shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t[i], t[i + 2], u[i + 1]);
        shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t[i + 1], t[i + 3], u[i + 2]);
        shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t[i + 1], t[i + 3], u[i + 3]);
    }
#pragma GCC unroll 4
    for (std::uint64_t i = 0; i < 4; ++i) {
        shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u[i], u[i + 4], r[i]);
        shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u[i], u[i + 4], r[i + 4]);
    }
}

// The same for 16 x 16 floats in 64-byte vectors: 64 shuffles for 256 elements. Pairs of
// floats, then pairs of pairs, interleave within each 128-bit quarter; t[4g + c] then holds,
// in quarter q, element 4q + c of rows 4g to 4g + 3, and the last two rounds move quarters.
template <typename V>
[[gnu::always_inline]] inline void transpose_16x16(V (&r)[16]) {
    V t[16];
#pragma GCC unroll 8
    for (std::uint64_t i = 0; i < 16; i += 2) {
        shuffle<0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29>(r[i], r[i + 1], t[i]);
        shuffle<2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31>(r[i], r[i + 1],
                                                                            t[i + 1]);
    }
#pragma GCC unroll 4
    for (std::uint64_t i = 0; i < 16; i += 4)
#pragma GCC unroll 2
        for (std::uint64_t h = 0; h < 2; ++h) {
            shuffle<0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29>(
                t[i + h], t[i + h + 2], r[i + 2 * h]);
            shuffle<2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31>(
                t[i + h], t[i + h + 2], r[i + 2 * h + 1]);
        }
#pragma GCC unroll 4
    for (std::uint64_t c = 0; c < 4; ++c) {
        shuffle<0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23>(r[c], r[4 + c], t[c]);
        shuffle<8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31>(r[c], r[4 + c],
                                                                              t[4 + c]);
        shuffle<0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23>(r[8 + c], r[12 + c],
                                                                        t[8 + c]);
        shuffle<8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31>(r[8 + c], r[12 + c],
                                                                              t[12 + c]);
    }
#pragma GCC unroll 4
    for (std::uint64_t c = 0; c < 4; ++c)
#pragma GCC unroll 2
        for (std::uint64_t h = 0; h < 2; ++h) {
            shuffle<0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27>(
                t[c + 4 * h], t[c + 4 * h + 8], r[8 * h + c]);
            shuffle<4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31>(
                t[c + 4 * h], t[c + 4 * h + 8], r[8 * h + 4 + c]);
        }
}

// Whether narrow_block transposes square blocks in registers: float, 8 or 16 lanes.
template <typename T, std::size_t bytes>
constexpr bool transposes_rows = (bytes == 32 || bytes == 64) && std::is_same_v<T, float>;

// The lanes x lanes floats whose row r starts at a + start[r], transposed: out + k * stride
// receives the rows' element k.
template <typename V>
[[gnu::always_inline]] inline void transpose_square(const float* a, const std::uint64_t* start,
                                                    float* out, std::uint64_t stride) {
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(float);
    V r[lanes];
#pragma GCC unroll 16
    for (std::uint64_t i = 0; i < lanes; ++i) load_vector(r[i], a + start[i]);
    if constexpr (lanes == 16) transpose_16x16(r);
    else transpose_8x8(r);
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < lanes; ++k) store_vector(out + k * stride, r[k]);
}

// How many k of a block's rows narrow_block transposes into the thread's work at a time.
constexpr std::uint64_t narrow_depth = 128;

// Rows ib <= i < ib + rows (1 to groups * lanes) of a result `width` wide. Lanes hold rows:
// each k takes a(i, k) of the block's rows into `groups` vectors (one load each when a is
// stored transposed, its rows' k-th elements side by side; for float rows stored plainly, from
// the block transposed into the thread's work, square by square in registers, narrow_depth k
// at a time; else one lane at a time), multiplies it by b(k, j) in every lane and adds it to
// column j's sums, which stay in registers for the whole of k. Spare lanes repeat the block's
// last row and are never stored.
template <std::uint64_t width, std::uint64_t groups, std::size_t bytes, layout L, typename T>
[[gnu::always_inline]] inline void narrow_block(const operands<T>& o, std::uint64_t ib,
                                                std::uint64_t rows) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    constexpr std::uint64_t block = groups * lanes;
    constexpr bool in_rows = L == layout::a_transposed;
    const std::uint64_t m = o.m;
    // Offset of each lane's row in a, and the step from one k to the next.
    std::uint64_t start[block];
    for (std::uint64_t r = 0; r < block; ++r) {
        const std::uint64_t i = ib + std::min(r, rows - 1);
        start[r] = in_rows ? i : i * m;
    }
    const std::uint64_t step = in_rows ? o.n : 1;
    V sum[width][groups] = {};
    std::uint64_t k = 0;
    if constexpr (!in_rows && transposes_rows<T, bytes>)
        while (k + lanes <= m) {
            // The panel: a(ib + r, k + kk) at work[kk * block + r], for whole squares of k.
            const std::uint64_t kn = std::min(narrow_depth, (m - k) / lanes * lanes);
            T* const panel = o.work;
            // Group by group, so that each row is read in order.
            for (std::uint64_t g = 0; g < groups; ++g)
                for (std::uint64_t kk = 0; kk < kn; kk += lanes)
                    transpose_square<V>(o.a + k + kk, start + g * lanes,
                                        panel + kk * block + g * lanes, block);
            for (std::uint64_t kk = 0; kk < kn; ++kk) {
                V ak[groups];
#pragma GCC unroll 8
                for (std::uint64_t g = 0; g < groups; ++g)
                    load_vector(ak[g], panel + kk * block + g * lanes);
                narrow_step<width, groups, bytes, L>(o, k + kk, ak, sum);
            }
            k += kn;
        }
    for (; k < m; ++k) {
        const T* ak_row = o.a + k * step;
        V ak[groups];
#pragma GCC unroll 8
        for (std::uint64_t g = 0; g < groups; ++g) {
            V x{};
            // A whole group of a stored transposed is one load; anything else gathers.
            if constexpr (lanes == 1) x = ak_row[start[g]];
            else if (in_rows && (g + 1) * lanes <= rows)
                std::memcpy(&x, ak_row + ib + g * lanes, sizeof(V));
            else
#pragma GCC unroll 16
                for (std::uint64_t l = 0; l < lanes; ++l) x[l] = ak_row[start[g * lanes + l]];
            ak[g] = x;
        }
        narrow_step<width, groups, bytes, L>(o, k, ak, sum);
    }
    // Unrolled whole, like every loop over the sums, or they would live in memory.
#pragma GCC unroll 8
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t live = std::min(lanes, rows - g * lanes);
        T* const to = o.out + (ib + g * lanes) * width;
        if constexpr (transposes_rows<T, bytes>) {
            // Back to rows in registers: row l of the group is lanes 0 to width - 1 of r[l].
            V r[lanes] = {};
#pragma GCC unroll 16
            for (std::uint64_t j = 0; j < width; ++j) r[j] = sum[j][g];
            if constexpr (lanes == 16) transpose_16x16(r);
            else transpose_8x8(r);
#pragma GCC unroll 16
            for (std::uint64_t l = 0; l < lanes; ++l)
                if (l < live) std::memcpy(to + l * width, &r[l], width * sizeof(T));
        } else {
#pragma GCC unroll 16
            for (std::uint64_t j = 0; j < width; ++j) {
                T lane[lanes];
                std::memcpy(lane, &sum[j][g], sizeof lane);
#pragma GCC unroll 16
                for (std::uint64_t l = 0; l < lanes; ++l)
                    if (l < live) to[l * width + j] = lane[l];
            }
        }
    }
}

// The groups of rows in a block of narrow rows for a result `width` wide, in `bytes`-wide
// vectors: about two dozen sums in flight with 32 registers (a dozen with 16) hide the add's
// latency; at most 4 groups unless the result is 1 or 2 wide.
template <std::uint64_t width, std::size_t bytes>
constexpr std::uint64_t narrow_groups =
    std::max<std::uint64_t>(1, std::min<std::uint64_t>(width <= 2 ? 8 : 4,
                                                       (bytes == 64 ? 24 : 12) / width));

// Rows i0 <= i < i1 of a result `width` wide, in blocks of `groups` vectors of rows (the last
// block may be short). Each group count is its own kernel: inlined into one function, the
// blocks' arrays would share one stack frame.
template <std::uint64_t width, std::uint64_t groups, std::size_t bytes, layout L, typename T>
[[gnu::always_inline]] inline void narrow_rows(const operands<T>& o, std::uint64_t i0,
                                               std::uint64_t i1) {
    constexpr std::uint64_t block = groups * sizeof(typename vector_of<T, bytes>::type) / sizeof(T);
    for (std::uint64_t ib = i0; ib < i1; ib += block)
        narrow_block<width, groups, bytes, L>(o, ib, std::min(block, i1 - ib));
}

// The sums of a rows x (nv * lanes) tile of the result; a(r, k) of the tile is at
// a[r * ld + k], or at a[k * ld + r] when `in_rows` (a stored transposed). k runs over `depth`
// rows of a panel of b, nv vectors each, ldp apart. The sums start at c's values, or at +0 when
// `fresh`: k blocked in increasing order carries each running sum on, in T.
template <std::uint64_t rows, std::uint64_t nv, std::size_t bytes, bool in_rows, typename T>
[[gnu::always_inline]] inline void micro_tile(const T* a, std::uint64_t ld, const T* panel,
                                              std::uint64_t ldp, std::uint64_t depth, T* c,
                                              std::uint64_t ldc, bool fresh) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    // Every loop over the sums is unrolled whole, so that they live in registers: one loop
    // left rolled (as -O2 leaves them) keeps the array in memory, stored on every k.
    V sum[rows][nv] = {};
    if (!fresh)
#pragma GCC unroll 16
        for (std::uint64_t r = 0; r < rows; ++r)
#pragma GCC unroll 4
            for (std::uint64_t v = 0; v < nv; ++v)
                std::memcpy(&sum[r][v], c + r * ldc + v * lanes, sizeof(V));
    for (std::uint64_t k = 0; k < depth; ++k) {
        // One load per vector: a single copy of the whole row can leave bk in memory.
        V bk[nv];
#pragma GCC unroll 4
        for (std::uint64_t v = 0; v < nv; ++v)
            std::memcpy(&bk[v], panel + k * ldp + v * lanes, sizeof(V));
        const T* ak = in_rows ? a + k * ld : a + k;
#pragma GCC unroll 16
        for (std::uint64_t r = 0; r < rows; ++r) {
            const T* ar = in_rows ? ak + r : ak + r * ld;
            if constexpr (SPIRAL_X86 && bytes == 64 && has_vectors<T>) {
                V a_r;
                broadcast64(ar, a_r);
#pragma GCC unroll 4
                for (std::uint64_t v = 0; v < nv; ++v) {
                    V product = a_r * bk[v];
                    opaque(product);
                    sum[r][v] = sum[r][v] + product;
                }
            } else {
#pragma GCC unroll 4
                for (std::uint64_t v = 0; v < nv; ++v) {
                    V product = *ar * bk[v];
                    if constexpr (has_vectors<T>) opaque(product);
                    sum[r][v] = sum[r][v] + product;
                }
            }
        }
    }
#pragma GCC unroll 16
    for (std::uint64_t r = 0; r < rows; ++r)
#pragma GCC unroll 4
        for (std::uint64_t v = 0; v < nv; ++v)
            std::memcpy(c + r * ldc + v * lanes, &sum[r][v], sizeof(V));
}

// micro_tile for `live` (1 to rows) rows: the last tile of a range computes no padding rows,
// which matters for results only a few rows long.
template <std::uint64_t rows, std::uint64_t nv, std::size_t bytes, bool in_rows, typename T>
[[gnu::always_inline]] inline void live_tile(std::uint64_t live, const T* a, std::uint64_t ld,
                                             const T* panel, std::uint64_t ldp,
                                             std::uint64_t depth, T* c, std::uint64_t ldc,
                                             bool fresh) {
    if constexpr (rows > 1)
        if (live < rows)
            return live_tile<rows - 1, nv, bytes, in_rows>(live, a, ld, panel, ldp, depth, c,
                                                           ldc, fresh);
    micro_tile<rows, nv, bytes, in_rows>(a, ld, panel, ldp, depth, c, ldc, fresh);
}

// The tiles' panel of b: `depth` rows of k, `width` columns, and the scratch they need.
template <std::uint64_t mr, std::uint64_t nv, std::size_t bytes, typename T>
struct tile_shape {
    static constexpr std::uint64_t width = nv * sizeof(typename vector_of<T, bytes>::type) / sizeof(T);
    // The panel (128 KiB) stays in L2 (1 MiB on Zen 5) and is read in order by every tile. A
    // deep panel means few reloads of the sums, which for a large result come from far away:
    // at 1024^3 on Zen 5, 128 KiB ran about a tenth faster than 64 KiB.
    static constexpr std::uint64_t depth = std::max<std::uint64_t>(1, 131072 / (width * sizeof(T)));
    // The panel for an inner size m, then a tile's worth for a tile cut short by the columns
    // (or the rows that pack_columns writes past the panel's last, at most a vector's lanes).
    static std::uint64_t work_elements(std::uint64_t m) {
        constexpr std::uint64_t lanes = sizeof(typename vector_of<T, bytes>::type) / sizeof(T);
        return (std::min(m, depth) + std::max(mr, lanes)) * width;
    }
};

// The panel of the tiles from b stored transposed (b(k, j) at b[j * m + k]): rows kb <= k <
// kb + kn of columns jb <= j < jb + cols, at panel[(k - kb) * width + j - jb], zeros past cols.
// b's columns are its stored rows: for float, squares of them are transposed in registers
// (reading past kn within b, writing past the panel's kn rows into the work's spare rows), the
// rest is copied one element at a time.
template <std::uint64_t width, std::size_t bytes, typename T>
[[gnu::always_inline]] inline void pack_columns(const operands<T>& o, T* panel, std::uint64_t kb,
                                                std::uint64_t kn, std::uint64_t jb,
                                                std::uint64_t cols) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    const std::uint64_t m = o.m;
    std::uint64_t j = 0;
    if constexpr (transposes_rows<T, bytes>) {
        const std::uint64_t reach = kb + (kn + lanes - 1) / lanes * lanes;
        for (; j + lanes <= cols && (jb + j + lanes - 1) * m + reach <= o.p * m; j += lanes) {
            std::uint64_t start[lanes];
            for (std::uint64_t r = 0; r < lanes; ++r) start[r] = (jb + j + r) * m + kb;
            for (std::uint64_t k = 0; k < kn; k += lanes)
                transpose_square<V>(o.b + k, start, panel + k * width + j, width);
        }
    }
    for (; j < width; ++j)
        for (std::uint64_t k = 0; k < kn; ++k)
            panel[k * width + j] = j < cols ? o.b[(jb + j) * m + kb + k] : T(0);
}

// out(i, j) for i0 <= i < i1 and j0 <= j < j1. k runs in blocks of `depth`; per block, each
// panel of b (depth x nv vectors, zero columns past j1) is packed into the thread's work (or,
// where packing gains nothing, read in place) and swept down the range's tiles of mr rows. The tiles read a where it lies: each of a tile's
// rows is read in order, which the prefetchers follow, and copying a's rows near the panel cost
// more than it saved. A tile cut short by j1 runs on a copy after the panel.
template <std::uint64_t mr, std::uint64_t nv, std::size_t bytes, layout L, typename T>
[[gnu::always_inline]] inline void tiles(const operands<T>& o, std::uint64_t i0,
                                         std::uint64_t i1, std::uint64_t j0, std::uint64_t j1) {
    using shape = tile_shape<mr, nv, bytes, T>;
    constexpr std::uint64_t width = shape::width, depth = shape::depth;
    constexpr bool in_rows = L == layout::a_transposed;
    const std::uint64_t m = o.m, p = o.p;
    T* const panel = o.work;
    T* const edge = o.work + std::min(m, depth) * width;
    const std::uint64_t ld = in_rows ? o.n : m;
    const bool far = std::min(m, depth) >= 32 || (i1 - i0) * p * sizeof(T) > (std::uint64_t(1) << 18);
    if (m == 0)
        for (std::uint64_t i = i0; i < i1; ++i)
            std::fill(o.out + i * p + j0, o.out + i * p + j1, T(0));
    for (std::uint64_t kb = 0; kb < m; kb += depth) {
        const std::uint64_t kn = std::min(depth, m - kb);
        const bool fresh = kb == 0;
        for (std::uint64_t jb = j0; jb < j1; jb += width) {
            const std::uint64_t cols = std::min(width, j1 - jb);
            // b's rows already lie as a panel's when they are exactly one panel wide, and a
            // range of a few tiles reads b once anyway: both read b in place, unpacked.
            const T* bp = panel;
            std::uint64_t ldp = width;
            if (L != layout::b_transposed && cols == width && (p == width || i1 - i0 <= 2 * mr)) {
                bp = b_at<L>(o, kb, jb);
                ldp = p;
            } else if constexpr (L == layout::b_transposed) {
                pack_columns<width, bytes>(o, panel, kb, kn, jb, cols);
            } else {
                for (std::uint64_t k = 0; k < kn; ++k) {
                    const T* brow = b_at<L>(o, kb + k, jb);
                    T* prow = panel + k * width;
                    if (cols == width) {
                        std::memcpy(prow, brow, sizeof(T) * width);
                        continue;
                    }
                    std::copy(brow, brow + cols, prow);
                    std::fill(prow + cols, prow + width, T(0));
                }
            }
            for (std::uint64_t i = i0; i < i1; i += mr) {
                const std::uint64_t live = std::min(mr, i1 - i);
                const T* at = a_at<L>(o, i, kb);
                T* c = o.out + i * p + jb;
                if (cols == width) {
                    // The next tile's sums start from far away for a large result: asking for
                    // them now hides that behind this tile's k loop. Behind a short k loop, or
                    // for a result that stays in cache, the requests only take load slots.
                    const std::uint64_t next =
                        far ? std::min(mr, i1 - std::min(i1, i + mr)) : 0;
                    for (std::uint64_t r = 0; r < next; ++r)
                        for (std::uint64_t l = 0; l < width; l += 64 / sizeof(T))
                            __builtin_prefetch(c + (mr + r) * p + l, 1);
                    live_tile<mr, nv, bytes, in_rows>(live, at, ld, bp, ldp, kn, c, p, fresh);
                    continue;
                }
                // Sums outside the rectangle are computed from zeros and never stored.
                for (std::uint64_t r = 0; r < live; ++r) {
                    T* e = edge + r * width;
                    std::fill(e, e + width, T(0));
                    if (!fresh) std::copy(c + r * p, c + r * p + cols, e);
                }
                live_tile<mr, nv, bytes, in_rows>(live, at, ld, bp, ldp, kn, edge, width, fresh);
                for (std::uint64_t r = 0; r < live; ++r)
                    std::copy(edge + r * width, edge + r * width + cols, c + r * p);
            }
        }
    }
}

// The same elements as tiles, one running sum each: for the few elements of a partial row.
template <layout L, typename T>
[[gnu::always_inline]] inline void elements(const operands<T>& o, std::uint64_t i0,
                                            std::uint64_t i1, std::uint64_t j0,
                                            std::uint64_t j1) {
    for (std::uint64_t i = i0; i < i1; ++i)
        for (std::uint64_t j = j0; j < j1; ++j) {
            T sum = 0;
            for (std::uint64_t k = 0; k < o.m; ++k) {
                T product = *a_at<L>(o, i, k) * *b_at<L>(o, k, j);
                if constexpr (has_vectors<T>) opaque(product);
                sum = sum + product;
            }
            o.out[i * o.p + j] = sum;
        }
}

// Which loop a kernel runs: narrow rows, tiles 4, 2 or 1 vectors wide, or elements. Narrow
// rows take two more parameters, the result's width (one of narrow_widths) and the groups of
// rows in a block; the other loops take 0 for both.
enum class loop { narrow, tiles4, tiles2, tiles1, elements };

// The widths of result that narrow rows take, up to a path's narrow_max; the others run tiles.
constexpr std::uint64_t narrow_widths[] = {1, 2, 3, 4, 6, 8, 10, 12};

// Each path compiles the same loops for its own vector unit: bytes<T> is the narrow rows'
// vector, tile_bytes the tiles', and mr4, mr2, mr1 the rows of a tile 4, 2 and 1 vectors wide,
// about a dozen sums in flight (16 to 24 with AVX-512's 32 registers: 6 rows of 4 vectors
// read each vector of the panel, which comes from L2, for 6 multiplies; 4 rows left the
// squares 7 % short of 6 rows' speed on Zen 5). The tiles 4 vectors wide were
// the fastest of those tried on AMD's Zen 4 and Zen 5: four vectors of b per broadcast of a keep
// the multiply and add units busiest; the narrower ones are for results whose width would leave
// most of a 4-vector panel as padding. narrow_max<T> is the widest result narrow rows take:
// with AVX-512, float rows go 16 to a register, transposed 16 x 16 in registers, and beat a
// 16-wide tile up to 12 columns (a 10-wide tile leaves 6 of 16 lanes idle); doubles, gathered
// lane by lane, stay at 256 bits and 4 columns.
struct baseline_geometry {
    template <typename T>
    static constexpr std::size_t bytes = 16;
    template <typename T>
    static constexpr std::uint64_t narrow_max = 4;
    static constexpr std::size_t tile_bytes = 16;
    static constexpr std::uint64_t mr4 = 3, mr2 = 6, mr1 = 8;
};
struct avx2_geometry {
    template <typename T>
    static constexpr std::size_t bytes = 32;
    template <typename T>
    static constexpr std::uint64_t narrow_max = 4;
    static constexpr std::size_t tile_bytes = 32;
    static constexpr std::uint64_t mr4 = 3, mr2 = 6, mr1 = 8;
};
struct avx512_geometry {
    template <typename T>
    static constexpr std::size_t bytes = std::is_same_v<T, float> ? 64 : 32;
    template <typename T>
    static constexpr std::uint64_t narrow_max = std::is_same_v<T, float> ? 12 : 4;
    static constexpr std::size_t tile_bytes = 64;
    static constexpr std::uint64_t mr4 = 6, mr2 = 8, mr1 = 12;
};

// out(i, j) for i0 <= i < i1 and j0 <= j < j1 by loop K of geometry G (narrow rows of a result
// `width` wide in blocks of `groups` groups of rows). Allocates nothing and cannot throw.
template <typename G, loop K, std::uint64_t width, std::uint64_t groups, layout L, typename T>
[[gnu::always_inline]] inline void geometry_kernel(const operands<T>& o, std::uint64_t i0,
                                                   std::uint64_t i1, std::uint64_t j0,
                                                   std::uint64_t j1) {
    if constexpr (K == loop::tiles4) tiles<G::mr4, 4, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::tiles2) tiles<G::mr2, 2, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::tiles1) tiles<G::mr1, 1, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::elements) elements<L>(o, i0, i1, j0, j1);
    else narrow_rows<width, groups, G::template bytes<T>, L>(o, i0, i1);
}

// Each path's geometry and its kernels, compiled for its own vector unit.
struct baseline_kernels {
    using geometry = baseline_geometry;
    template <loop K, std::uint64_t width, std::uint64_t groups, layout L, typename T>
    static void kernel(const operands<T>& o, std::uint64_t i0, std::uint64_t i1,
                       std::uint64_t j0, std::uint64_t j1) {
        geometry_kernel<geometry, K, width, groups, L>(o, i0, i1, j0, j1);
    }
};
#if SPIRAL_X86
struct avx2_kernels {
    using geometry = avx2_geometry;
    template <loop K, std::uint64_t width, std::uint64_t groups, layout L, typename T>
    __attribute__((target("avx2"))) static void kernel(const operands<T>& o, std::uint64_t i0,
                                                       std::uint64_t i1, std::uint64_t j0,
                                                       std::uint64_t j1) {
        geometry_kernel<geometry, K, width, groups, L>(o, i0, i1, j0, j1);
    }
};
struct avx512_kernels {
    using geometry = avx512_geometry;
    template <loop K, std::uint64_t width, std::uint64_t groups, layout L, typename T>
    __attribute__((target("avx512f"))) static void kernel(const operands<T>& o,
                                                          std::uint64_t i0, std::uint64_t i1,
                                                          std::uint64_t j0, std::uint64_t j1) {
        geometry_kernel<geometry, K, width, groups, L>(o, i0, i1, j0, j1);
    }
};
#endif

// One path's kernels for T in layout L, each called as geometry_kernel: narrow rows
// (run_narrow) for whole rows of a result p <= narrow_max wide, tiles[0], [1], [2] (4, 2, 1
// vectors of `lanes` wide) for any rectangle of any result, elements for a few elements.
// work_elements(m) is the scratch a thread needs for any of the tiles at inner size m.
template <typename T>
struct kernel_set {
    using kernel = void (*)(const operands<T>&, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t);
    static constexpr std::size_t widths = sizeof narrow_widths / sizeof narrow_widths[0];
    // narrow[w][g - 1] runs blocks of g groups of narrow_lanes rows, for g up to groups[w].
    kernel narrow[widths][8];
    std::uint64_t groups[widths];
    std::uint64_t narrow_lanes;
    std::uint64_t narrow_max;
    kernel tiles[3];
    kernel elements;
    std::uint64_t lanes;
    std::uint64_t (*work_elements)(std::uint64_t m);
    // The least inner size at which narrow rows transpose a into the work (never, but for
    // float, a not stored transposed, on a path with 8 or 16 lanes).
    std::uint64_t narrow_work_from;

    // Whether a product n x m . m x p needs a thread's work: tiles always, narrow rows when they
    // transpose. A product that needs none allocates none.
    bool needs_work(std::uint64_t m, std::uint64_t p) const {
        return p > 4 || m >= narrow_work_from;
    }

    // Rows i0 <= i < i1 of out by narrow rows, if they take a result o.p wide: whole blocks,
    // then the rest in a block of as few groups as hold it. False, and nothing done, if not.
    bool run_narrow(const operands<T>& o, std::uint64_t i0, std::uint64_t i1) const {
        std::size_t w = 0;
        while (w < widths && narrow_widths[w] != o.p) ++w;
        if (w == widths || o.p > narrow_max) return false;
        const std::uint64_t block = groups[w] * narrow_lanes;
        const std::uint64_t whole = i0 + (i1 - i0) / block * block;
        if (whole > i0) narrow[w][groups[w] - 1](o, i0, whole, 0, o.p);
        if (whole < i1) narrow[w][(i1 - whole + narrow_lanes - 1) / narrow_lanes - 1](o, whole, i1, 0, o.p);
        return true;
    }
    // The tiles for a result p wide: the narrowest whose panel p fills.
    kernel tiles_for(std::uint64_t p) const {
        return p <= lanes ? tiles[2] : p <= 2 * lanes ? tiles[1] : tiles[0];
    }
};

// The scratch of the tiles at inner size m, and of narrow rows' panel (at most 8 groups of rows).
template <typename G, typename T>
std::uint64_t work_of(std::uint64_t m) {
    constexpr std::uint64_t rows =
        8 * sizeof(typename vector_of<T, G::template bytes<T>>::type) / sizeof(T);
    return std::max({tile_shape<G::mr4, 4, G::tile_bytes, T>::work_elements(m),
                     tile_shape<G::mr2, 2, G::tile_bytes, T>::work_elements(m),
                     tile_shape<G::mr1, 1, G::tile_bytes, T>::work_elements(m),
                     rows * std::min(m, narrow_depth)});
}

// The kernels of path P (one of the *_kernels above) for T in layout L; the narrow widths past
// the path's narrow_max are left null, never compiled.
template <typename P, typename T, layout L>
kernel_set<T> set_of() {
    using G = typename P::geometry;
    constexpr std::size_t bytes = G::template bytes<T>;
    constexpr std::uint64_t max = G::template narrow_max<T>;
    kernel_set<T> k{};
    // Width index w, width, then each group count up to the width's own.
    auto each_group = [&](auto w, auto width, auto g) {
        constexpr std::uint64_t wide = decltype(width)::value, groups = decltype(g)::value;
        if constexpr (wide <= max && groups <= narrow_groups<wide, bytes>)
            k.narrow[decltype(w)::value][groups - 1] =
                P::template kernel<loop::narrow, wide, groups, L, T>;
    };
    auto each_width = [&](auto w) {
        constexpr std::uint64_t wide = narrow_widths[decltype(w)::value];
        using width = std::integral_constant<std::uint64_t, wide>;
        using std::integral_constant;
        k.groups[decltype(w)::value] = narrow_groups<wide, bytes>;
        each_group(w, width{}, integral_constant<std::uint64_t, 1>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 2>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 3>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 4>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 5>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 6>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 7>{});
        each_group(w, width{}, integral_constant<std::uint64_t, 8>{});
    };
    using std::integral_constant;
    each_width(integral_constant<std::size_t, 0>{});
    each_width(integral_constant<std::size_t, 1>{});
    each_width(integral_constant<std::size_t, 2>{});
    each_width(integral_constant<std::size_t, 3>{});
    each_width(integral_constant<std::size_t, 4>{});
    each_width(integral_constant<std::size_t, 5>{});
    each_width(integral_constant<std::size_t, 6>{});
    each_width(integral_constant<std::size_t, 7>{});
    k.narrow_lanes = sizeof(typename vector_of<T, bytes>::type) / sizeof(T);
    k.narrow_max = max;
    k.tiles[0] = P::template kernel<loop::tiles4, 0, 0, L, T>;
    k.tiles[1] = P::template kernel<loop::tiles2, 0, 0, L, T>;
    k.tiles[2] = P::template kernel<loop::tiles1, 0, 0, L, T>;
    k.elements = P::template kernel<loop::elements, 0, 0, L, T>;
    k.lanes = sizeof(typename vector_of<T, G::tile_bytes>::type) / sizeof(T);
    k.work_elements = work_of<G, T>;
    k.narrow_work_from = L != layout::a_transposed && transposes_rows<T, bytes>
                             ? k.narrow_lanes
                             : ~std::uint64_t(0);
    return k;
}

// The kernels of `path` for T in layout L; a T without vectors, or a path this build lacks,
// gets baseline.
template <typename T, layout L = layout::plain>
kernel_set<T> kernels_of(kernel_path path) {
#if SPIRAL_X86
    if constexpr (has_vectors<T>) {
        if (path == kernel_path::avx512) return set_of<avx512_kernels, T, L>();
        if (path == kernel_path::avx2) return set_of<avx2_kernels, T, L>();
    }
#endif
    (void)path;
    return set_of<baseline_kernels, T, L>();
}

// The current path's kernels for T in layout L.
template <typename T, layout L = layout::plain>
kernel_set<T> current_kernels() {
    return kernels_of<T, L>(current_kernel_path());
}

}  // namespace detail
}  // namespace numerics

SPIRAL_CONTRACTION_RESTORE
