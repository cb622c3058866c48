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

// One k of narrow_rows: the block's a(i, k) in `groups` vectors times b(k, j), added to column
// j's sums.
template <std::uint64_t width, std::uint64_t groups, layout L, typename T, typename V>
[[gnu::always_inline]] inline void narrow_step(const operands<T>& o, std::uint64_t k,
                                               const V* ak, V (&sum)[width][groups]) {
    T bk[width];
#pragma GCC unroll 4
    for (std::uint64_t j = 0; j < width; ++j) bk[j] = *b_at<L>(o, k, j);
#pragma GCC unroll 8
    for (std::uint64_t g = 0; g < groups; ++g)
#pragma GCC unroll 4
        for (std::uint64_t j = 0; j < width; ++j) {
            V product = ak[g] * bk[j];
            if constexpr (has_vectors<T>) opaque(product);
            sum[j][g] = sum[j][g] + product;
        }
}

// Whether narrow_rows transposes 8 x 8 blocks of a in registers: float in 32-byte vectors.
template <typename T, std::size_t bytes>
constexpr bool transposes_8x8 = bytes == 32 && std::is_same_v<T, float>;

// out = lanes I... of the 16 of a then b (two vectors of 8 floats), by the compiler's own
// shuffle, which the vector unit of the calling kernel's target turns into its instruction.
template <int... I, typename V>
[[gnu::always_inline]] inline void shuffle(const V& a, const V& b, V& out) {
#if defined(__clang__)
    out = __builtin_shufflevector(a, b, I...);
#else
    typedef int mask __attribute__((vector_size(sizeof(V))));
    out = __builtin_shuffle(a, b, mask{I...});
#endif
}

// The 8 x 8 block of floats at a (rows ld apart) transposed: out[k * stride] holds a(0..7, k).
// Moves only; 24 shuffles for 64 elements, where gathering them takes 64 inserts.
template <typename V>
[[gnu::always_inline]] inline void transpose_8x8(const float* a, std::uint64_t ld, V* out,
                                                 std::uint64_t stride) {
    V r[8], t[8], u[8];
#pragma GCC unroll 8
    for (std::uint64_t i = 0; i < 8; ++i) std::memcpy(&r[i], a + i * ld, sizeof(V));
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
        shuffle<0, 1, 2, 3, 8, 9, 10, 11>(u[i], u[i + 4], out[i * stride]);
        shuffle<4, 5, 6, 7, 12, 13, 14, 15>(u[i], u[i + 4], out[(i + 4) * stride]);
    }
}

// Rows i0 <= i < i1 of a result exactly `width` (1 to 4) wide, with `bytes`-wide vectors.
// Lanes hold rows: each k gathers a(i, k) of a block of rows into a vector (one load when a is
// stored transposed, its rows' k-th elements side by side; 8 k at a time transposed in
// registers for float rows in 256-bit vectors), multiplies it by b(k, j) in every lane and adds
// it to column j's sums, which stay in registers for the whole of k. A short last block repeats
// its last row in the spare lanes and never stores them.
template <std::uint64_t width, std::size_t bytes, layout L, typename T>
[[gnu::always_inline]] inline void narrow_rows(const operands<T>& o, std::uint64_t i0,
                                               std::uint64_t i1) {
    using V = typename vector_of<T, bytes>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    // About a dozen sums in flight hide the add's latency without running out of registers.
    constexpr std::uint64_t groups = std::min<std::uint64_t>(8, 12 / width);
    constexpr std::uint64_t block = groups * lanes;
    constexpr bool in_rows = L == layout::a_transposed;
    const std::uint64_t m = o.m;
    for (std::uint64_t ib = i0; ib < i1; ib += block) {
        const std::uint64_t rows = std::min(block, i1 - ib);
        // Offset of each lane's row in a, and the step from one k to the next.
        std::uint64_t start[block];
        for (std::uint64_t r = 0; r < block; ++r) {
            const std::uint64_t i = ib + std::min(r, rows - 1);
            start[r] = in_rows ? i : i * m;
        }
        const std::uint64_t step = in_rows ? o.n : 1;
        V sum[width][groups] = {};
        std::uint64_t k = 0;
        if constexpr (!in_rows && transposes_8x8<T, bytes>)
            if (rows == block)
                for (; k + 8 <= m; k += 8) {
                    V t[8][groups];
#pragma GCC unroll 8
                    for (std::uint64_t g = 0; g < groups; ++g)
                        transpose_8x8(o.a + (ib + g * lanes) * m + k, m, &t[0][g], groups);
#pragma GCC unroll 8
                    for (std::uint64_t kk = 0; kk < 8; ++kk)
                        narrow_step<width, groups, L>(o, k + kk, t[kk], sum);
                }
        // A whole block of a stored transposed is one load per vector; anything else gathers.
        const bool whole = in_rows && rows == block;
        for (; k < m; ++k) {
            const T* ak_row = o.a + k * step;
            V ak[groups];
#pragma GCC unroll 8
            for (std::uint64_t g = 0; g < groups; ++g) {
                V x{};
                if constexpr (lanes == 1) x = ak_row[start[g]];
                else if (whole) std::memcpy(&x, ak_row + ib + g * lanes, sizeof(V));
                else
#pragma GCC unroll 16
                    for (std::uint64_t l = 0; l < lanes; ++l) x[l] = ak_row[start[g * lanes + l]];
                ak[g] = x;
            }
            narrow_step<width, groups, L>(o, k, ak, sum);
        }
        // Unrolled whole, like every loop over the sums, or they would live in memory.
#pragma GCC unroll 4
        for (std::uint64_t j = 0; j < width; ++j)
#pragma GCC unroll 8
            for (std::uint64_t g = 0; g < groups; ++g) {
                T lane[lanes];
                std::memcpy(lane, &sum[j][g], sizeof lane);
                T* to = o.out + (ib + g * lanes) * width + j;
                if (rows == block) {
#pragma GCC unroll 16
                    for (std::uint64_t l = 0; l < lanes; ++l) to[l * width] = lane[l];
                    continue;
                }
                for (std::uint64_t l = 0; l < lanes && g * lanes + l < rows; ++l)
                    to[l * width] = lane[l];
            }
    }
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
    // The panel for an inner size m, then a tile's worth for a tile cut short by the columns.
    static std::uint64_t work_elements(std::uint64_t m) {
        return (std::min(m, depth) + mr) * width;
    }
};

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
                // b's columns are its stored rows: each is read in order, into a panel column.
                for (std::uint64_t j = 0; j < width; ++j)
                    for (std::uint64_t k = 0; k < kn; ++k)
                        panel[k * width + j] = j < cols ? *b_at<L>(o, kb + k, jb + j) : T(0);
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
                    // them now hides that behind this tile's k loop.
                    const std::uint64_t next = std::min(mr, i1 - std::min(i1, i + mr));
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

// Which loop a kernel runs: narrow rows of a result 1 to 4 wide (narrow1 to narrow4, whose
// values are those widths), tiles 4, 2 or 1 vectors wide, or elements.
enum class loop { narrow1 = 1, narrow2, narrow3, narrow4, tiles4, tiles2, tiles1, elements };

// Each path compiles the same loops for its own vector unit: bytes is the narrow rows' vector,
// tile_bytes the tiles', and mr4, mr2, mr1 the rows of a tile 4, 2 and 1 vectors wide, about a
// dozen (16 with AVX-512's 32 registers) sums in flight. The tiles 4 vectors wide were the
// fastest of those tried on AMD's Zen 4 and Zen 5: four vectors of b per broadcast of a keep the
// multiply and add units busiest; the narrower ones are for results whose width would leave most of a
// 4-vector panel as padding (10 columns of AVX-512's 64). Narrow rows stay at 256 bits with
// AVX-512: gathering 16 rows into one register costs more than the wider multiply saves.
struct baseline_geometry {
    static constexpr std::size_t bytes = 16, tile_bytes = 16;
    static constexpr std::uint64_t mr4 = 3, mr2 = 6, mr1 = 8;
};
struct avx2_geometry {
    static constexpr std::size_t bytes = 32, tile_bytes = 32;
    static constexpr std::uint64_t mr4 = 3, mr2 = 6, mr1 = 8;
};
struct avx512_geometry {
    static constexpr std::size_t bytes = 32, tile_bytes = 64;
    static constexpr std::uint64_t mr4 = 4, mr2 = 8, mr1 = 12;
};

// out(i, j) for i0 <= i < i1 and j0 <= j < j1 by loop K of geometry G. Allocates nothing and
// cannot throw.
template <typename G, loop K, layout L, typename T>
[[gnu::always_inline]] inline void geometry_kernel(const operands<T>& o, std::uint64_t i0,
                                                   std::uint64_t i1, std::uint64_t j0,
                                                   std::uint64_t j1) {
    if constexpr (K == loop::tiles4) tiles<G::mr4, 4, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::tiles2) tiles<G::mr2, 2, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::tiles1) tiles<G::mr1, 1, G::tile_bytes, L>(o, i0, i1, j0, j1);
    else if constexpr (K == loop::elements) elements<L>(o, i0, i1, j0, j1);
    else narrow_rows<static_cast<std::uint64_t>(K), G::bytes, L>(o, i0, i1);
}

// Each path's geometry and its kernels, compiled for its own vector unit.
struct baseline_kernels {
    using geometry = baseline_geometry;
    template <loop K, layout L, typename T>
    static void kernel(const operands<T>& o, std::uint64_t i0, std::uint64_t i1,
                       std::uint64_t j0, std::uint64_t j1) {
        geometry_kernel<geometry, K, L>(o, i0, i1, j0, j1);
    }
};
#if SPIRAL_X86
struct avx2_kernels {
    using geometry = avx2_geometry;
    template <loop K, layout L, typename T>
    __attribute__((target("avx2"))) static void kernel(const operands<T>& o, std::uint64_t i0,
                                                       std::uint64_t i1, std::uint64_t j0,
                                                       std::uint64_t j1) {
        geometry_kernel<geometry, K, L>(o, i0, i1, j0, j1);
    }
};
struct avx512_kernels {
    using geometry = avx512_geometry;
    template <loop K, layout L, typename T>
    __attribute__((target("avx512f"))) static void kernel(const operands<T>& o,
                                                          std::uint64_t i0, std::uint64_t i1,
                                                          std::uint64_t j0, std::uint64_t j1) {
        geometry_kernel<geometry, K, L>(o, i0, i1, j0, j1);
    }
};
#endif

// One path's kernels for T in layout L, each called as geometry_kernel: narrow[w - 1] for whole
// rows of a result w = 1 to 4 wide, tiles[0], [1], [2] (4, 2, 1 vectors of `lanes` wide) for any
// rectangle of any result, elements for a few elements. work_elements(m) is the scratch a
// thread needs for any of the tiles at inner size m.
template <typename T>
struct kernel_set {
    using kernel = void (*)(const operands<T>&, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t);
    kernel narrow[4];
    kernel tiles[3];
    kernel elements;
    std::uint64_t lanes;
    std::uint64_t (*work_elements)(std::uint64_t m);

    // The tiles for a result p wide: the narrowest whose panel p fills.
    kernel tiles_for(std::uint64_t p) const {
        return p <= lanes ? tiles[2] : p <= 2 * lanes ? tiles[1] : tiles[0];
    }
};

template <typename G, typename T>
std::uint64_t work_of(std::uint64_t m) {
    return std::max({tile_shape<G::mr4, 4, G::tile_bytes, T>::work_elements(m),
                     tile_shape<G::mr2, 2, G::tile_bytes, T>::work_elements(m),
                     tile_shape<G::mr1, 1, G::tile_bytes, T>::work_elements(m)});
}

template <typename G, typename T>
constexpr std::uint64_t lanes_of = sizeof(typename vector_of<T, G::tile_bytes>::type) / sizeof(T);

// The kernels of path P (one of the *_kernels above) for T in layout L.
template <typename P, typename T, layout L>
kernel_set<T> set_of() {
    using G = typename P::geometry;
    return {{P::template kernel<loop::narrow1, L, T>, P::template kernel<loop::narrow2, L, T>,
             P::template kernel<loop::narrow3, L, T>, P::template kernel<loop::narrow4, L, T>},
            {P::template kernel<loop::tiles4, L, T>, P::template kernel<loop::tiles2, L, T>,
             P::template kernel<loop::tiles1, L, T>},
            P::template kernel<loop::elements, L, T>,
            lanes_of<G, T>,
            work_of<G, T>};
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
