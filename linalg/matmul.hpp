#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <omp.h>

#include "core/matrix.hpp"
#include "linalg/matmul_kernels.hpp"

// Matrix products: the serial matmul, two products that share the result out among the threads
// of one OpenMP region (by rows, or by elements numbered row by row), and matmul_auto, which
// picks one of the three per call. All of them run the kernels of linalg/matmul_kernels.hpp on
// the widest vector unit the processor has and sum every element from 0 in increasing k in T,
// one product at a time, so they agree to the bit with each other and with the literal loop.
namespace numerics {

namespace detail {

// out(i, j) for i0 <= i < i1 and j0 <= j < j1 by the kernels k: whole rows of a result 1 to 4
// wide, and for float on AVX-512 also 6, 8, 10 or 12 wide (the networks' are 3 and 10), by the
// narrow kernel, which runs its lanes across rows; the 1 to 3 elements of a partial row of a
// result at most 4 wide one sum each (a panel of b would be nearly all padding); anything else
// by the narrowest tiles it fills. Allocates nothing and cannot throw.
template <typename T>
void matmul_rect(const kernel_set<T>& k, const operands<T>& o, std::uint64_t i0,
                 std::uint64_t i1, std::uint64_t j0, std::uint64_t j1) {
    const std::uint64_t p = o.p;
    if (p == 0) return;
    if (j0 == 0 && j1 == p && k.run_narrow(o, i0, i1)) return;
    if (p > 4) return k.tiles_for(p)(o, i0, i1, j0, j1);
    k.elements(o, i0, i1, j0, j1);
}

// Scratch for the kernels of `threads` threads (the tiles' panels, narrow rows' transposed
// blocks), one 64-byte aligned share each, allocated before any work starts (and before any
// region opens), and left uninitialized: the kernels write before they read. A product that
// needs none (a result at most 4 wide whose rows are not transposed) gets none. Throws only
// bad_alloc, and only here.
template <typename T>
struct workspace {
    static constexpr std::uint64_t line = 64 % sizeof(T) == 0 ? 64 / sizeof(T) : 1;
    std::unique_ptr<T[]> store;
    std::uint64_t each = 0, threads = 0;
    T* first = nullptr;

    // One thread's share for a product of inner size m, rounded up to whole cache lines.
    static std::uint64_t share_of(const kernel_set<T>& k, std::uint64_t m) {
        return (k.work_elements(m) + line - 1) / line * line;
    }

    workspace() = default;
    // `threads` shares of `share` elements each (share_of's multiple of a line).
    workspace(std::uint64_t share, std::uint64_t threads) : each(share), threads(threads) {
        const std::uint64_t size = each * threads + line;
        store.reset(new T[size]);
        void* at = store.get();
        std::size_t room = size * sizeof(T);
        first = static_cast<T*>(std::align(line * sizeof(T), each * threads * sizeof(T), at, room));
    }
    T* of(std::uint64_t thread) const { return first == nullptr ? nullptr : first + thread * each; }
};

// The calling thread's scratch for the products it runs, serial or as the caller of a region
// of `threads`, kept from product to product: it only grows, in its share and in its threads
// alike, so a product of a shape this thread has run before allocates nothing (a training
// epoch in steady state, whatever order its products come in). Throws only bad_alloc, before
// any work.
template <typename T>
const workspace<T>& kept_workspace(const kernel_set<T>& k, std::uint64_t m, std::uint64_t p,
                                   std::uint64_t threads) {
    thread_local workspace<T> kept;
    const std::uint64_t share = workspace<T>::share_of(k, m);
    if (k.needs_work(m, p) && (kept.each < share || kept.threads < threads))
        kept = workspace<T>(std::max(share, kept.each), std::max(threads, kept.threads));
    return kept;
}

// a (n x m) times b (m x p), as layout L stores them, into out (n x p) on the calling thread.
template <layout L, typename T>
void product_serial(const T* a, const T* b, utils::Matrix<T>& out, std::uint64_t m) {
    const kernel_set<T> k = current_kernels<T, L>();
    const std::uint64_t n = out.rows, p = out.cols;
    T* const work = kept_workspace(k, m, p, 1).of(0);
    matmul_rect(k, operands<T>{a, b, out.data.data(), n, m, p, work}, 0, n, 0, p);
}

}  // namespace detail

// a (n x m) times b (m x p) on the calling thread; throws "matmul: dimension mismatch" before
// allocating. Every product sums from 0 in increasing k, in T: [[1, 1e8, -1e8]] x ones gives 0.
template <typename T>
utils::Matrix<T> matmul(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.rows) throw std::runtime_error("matmul: dimension mismatch");
    utils::Matrix<T> out(a.rows, b.cols);
    detail::product_serial<detail::layout::plain>(a.data.data(), b.data.data(), out, a.cols);
    return out;
}

// Items [begin, end) of u for thread id of count, as a static-schedule worksharing loop divides
// them: floor(u / count) each, one more for the first u mod count threads, blocks in thread
// order. Ten rows over four threads: 0-2, 3-5, 6-7, 8-9.
struct share { std::uint64_t begin, end; };
inline share static_share(std::uint64_t u, int count, int id) {
    const auto c = static_cast<std::uint64_t>(count), t = static_cast<std::uint64_t>(id);
    const std::uint64_t size = u / c, extra = u % c;
    const std::uint64_t begin = t * size + std::min(t, extra);
    return {begin, begin + size + (t < extra ? 1 : 0)};
}

namespace detail {

// The elements numbered e0 <= e < e1 row by row (element (i, j) is i * p + j). A run may start
// and end inside a row: a partial first row, whole rows, a partial last row (j1 is one past
// the run's last column).
template <typename T>
void matmul_run(const kernel_set<T>& k, const operands<T>& o, std::uint64_t e0,
                std::uint64_t e1) {
    if (e0 >= e1) return;
    const std::uint64_t p = o.p;
    const std::uint64_t i0 = e0 / p, j0 = e0 % p, i1 = (e1 - 1) / p, j1 = (e1 - 1) % p + 1;
    if (i0 == i1) return matmul_rect(k, o, i0, i0 + 1, j0, j1);
    if (j0 != 0) matmul_rect(k, o, i0, i0 + 1, j0, p);
    matmul_rect(k, o, j0 == 0 ? i0 : i0 + 1, j1 == p ? i1 + 1 : i1, 0, p);
    if (j1 != p) matmul_rect(k, o, i1, i1 + 1, 0, j1);
}

// One parallel region over out, whose elements are taken as `items` consecutive runs of
// `item_size` elements: each thread computes the runs of its static share. The threads read a
// and b and write disjoint elements of out; the region's end is the only synchronisation.
// `threads` asks for that many threads, 0 for the runtime's count.
template <typename T>
void matmul_region(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                   std::uint64_t items, std::uint64_t item_size, int threads = 0) {
    // The path is read and every thread's scratch allocated before the region: inside it
    // nothing allocates or throws.
    const kernel_set<T> k = current_kernels<T>();
    const int t = threads > 0 ? threads : omp_get_max_threads();
    const workspace<T>& work = kept_workspace(k, a.cols, b.cols, static_cast<std::uint64_t>(t));
    // t is a ceiling (the runtime may give fewer): divide by omp_get_num_threads() inside.
#pragma omp parallel num_threads(t)
    {
        const int id = omp_get_thread_num();
        const operands<T> o{a.data.data(), b.data.data(), out.data.data(), a.rows, a.cols,
                            b.cols, work.of(static_cast<std::uint64_t>(id))};
        const share mine = static_share(items, omp_get_num_threads(), id);
        matmul_run(k, o, mine.begin * item_size, mine.end * item_size);
    }
}

}  // namespace detail

// As matmul, with the n rows divided among the threads of one region; throws
// "matmul_rows_omp: dim mismatch" before allocating. Bit-identical to matmul.
template <typename T>
utils::Matrix<T> matmul_rows_omp(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.rows) throw std::runtime_error("matmul_rows_omp: dim mismatch");
    utils::Matrix<T> out(a.rows, b.cols);
    detail::matmul_region(a, b, out, a.rows, b.cols);
    return out;
}

// As matmul, with the n * p elements, numbered row by row, divided among the threads of one
// region; throws "matmul_collapse_omp: dim mismatch" before allocating. Bit-identical to matmul.
template <typename T>
utils::Matrix<T> matmul_collapse_omp(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.rows) throw std::runtime_error("matmul_collapse_omp: dim mismatch");
    utils::Matrix<T> out(a.rows, b.cols);
    detail::matmul_region(a, b, out, a.rows * b.cols, 1);
    return out;
}

// As matmul, into out, which becomes n x p and keeps its store when that is large enough, so a
// product of a shape seen before allocates nothing (out must not be a or b). With threads > 1
// the elements are shared among that many threads as matmul_collapse_omp shares them; the bits
// are matmul's either way. Throws "matmul: dimension mismatch" before out changes.
template <typename T>
void matmul_into(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                 int threads = 1) {
    if (a.cols != b.rows) throw std::runtime_error("matmul: dimension mismatch");
    out.resize(a.rows, b.cols);
    if (threads > 1)
        detail::matmul_region(a, b, out, a.rows * b.cols, 1, threads);
    else
        detail::product_serial<detail::layout::plain>(a.data.data(), b.data.data(), out, a.cols);
}

// a (n x m) times b (m x p) by the product that suits w = n * p result elements and the
// runtime's t = omp_get_max_threads(); a mismatch is reported under the picked product's name.
template <typename T>
utils::Matrix<T> matmul_auto(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    const std::uint64_t n = a.rows, p = b.cols;
    // The level queries only mean something inside an active region, so only there are they asked.
    bool at_max_level = false;
    if (omp_in_parallel()) {
        const int level = omp_get_active_level();
        at_max_level = level >= omp_get_max_active_levels();
    }
    const auto t = static_cast<std::uint64_t>(omp_get_max_threads());
    // No further region can be active here: a nested one would run on one thread anyway.
    if (at_max_level) return matmul(a, b);
    // A w that does not fit in 64 bits saturates instead of wrapping, so such a shape takes the
    // path its true size would and is refused there by the Matrix constructor's length_error.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t w = (p != 0 && n > max / p) ? max : n * p;
    // Under 4 elements per thread a region costs more than it saves.
    if (w < 4 * t) return matmul(a, b);
    // 4 to 8 per thread: only whole rows, and only when every thread gets one and rows are short.
    if (w < 8 * t) return (n < t || p > 4) ? matmul(a, b) : matmul_rows_omp(a, b);
    // From 8 per thread elements are divided one by one, so shares differ by at most one.
    return matmul_collapse_omp(a, b);
}

}  // namespace numerics
