#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <omp.h>

#include "core/matrix.hpp"
#include "core/row_width.hpp"
#include "linalg/matmul_kernels.hpp"

// Matrix products: the serial matmul, two products that share the result out among the threads
// of one OpenMP region (by rows, or by elements numbered row by row), and matmul_auto, which
// picks one of the three per call. All of them sum every element from 0 in increasing k in T,
// one product at a time, so they agree to the bit (-ffp-contract=off keeps multiply and add apart).
namespace numerics {

namespace detail {

// Whole rows i0 <= i < i1 of a result 1 to 4 wide (the network's are 3 wide): each row is too
// narrow for a vector, so vectors run across rows instead. Allocates nothing and cannot throw.
template <typename T>
void matmul_narrow_rows(const utils::Matrix<T>& a, const utils::Matrix<T>& b,
                        utils::Matrix<T>& out, std::uint64_t i0, std::uint64_t i1) {
    utils::with_row_width(b.cols, [&](auto width) {
        if constexpr (width != 0)
            narrow_rows<width, baseline_bytes>(a.data.data(), b.data.data(), out.data.data(),
                                               a.cols, i0, i1);
    });
}

}  // namespace detail

// a (n x m) times b (m x p) on the calling thread; throws "matmul: dimension mismatch" before
// allocating. Every product sums from 0 in increasing k, in T: [[1, 1e8, -1e8]] x ones gives 0.
template <typename T>
utils::Matrix<T> matmul(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.rows) throw std::runtime_error("matmul: dimension mismatch");
    const std::uint64_t n = a.rows, m = a.cols, p = b.cols;
    utils::Matrix<T> out(n, p);
    if (p >= 1 && p <= 4) {
        detail::matmul_narrow_rows(a, b, out, 0, n);
        return out;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        T* row = out.data.data() + i * p;
        for (std::uint64_t k = 0; k < m; ++k) {
            const T aik = a.data[i * m + k];
            const T* brow = b.data.data() + k * p;
            // i-k-j order: the j loop walks row k of b and row i of the result, both contiguous.
            // Strips of 16 give each pass several vector updates; lanes hold different j, so
            // every element still takes its k in order.
            std::uint64_t j = 0;
            for (; j + 16 <= p; j += 16) {
                T* strip = row + j;
                const T* bstrip = brow + j;
#pragma omp simd
                for (std::uint64_t s = 0; s < 16; ++s) strip[s] = strip[s] + aik * bstrip[s];
            }
#pragma omp simd
            for (std::uint64_t jj = j; jj < p; ++jj) row[jj] = row[jj] + aik * brow[jj];
        }
    }
    return out;
}

namespace detail {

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

// out(i, j) for i0 <= i < i1 and j0 <= j < j1, each summed from 0 in increasing k in a running
// sum of the calling thread and stored once. Allocates nothing and cannot throw. Whole rows
// of 1 to 4 columns take the narrow kernel.
template <typename T>
void matmul_elements(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                     std::uint64_t i0, std::uint64_t i1, std::uint64_t j0, std::uint64_t j1) {
    const std::uint64_t m = a.cols, p = b.cols;
    if (j0 == 0 && j1 == p && p <= 4) return matmul_narrow_rows(a, b, out, i0, i1);
    for (std::uint64_t i = i0; i < i1; ++i)
        for (std::uint64_t j = j0; j < j1; ++j) {
            T sum = 0;
            for (std::uint64_t k = 0; k < m; ++k) sum += a.data[i * m + k] * b.data[k * p + j];
            out.data[i * p + j] = sum;
        }
}

// A tile of 16 rows shares every read of b among them; its 16 x 128 running sums (8 KiB of
// float) stay on the thread's stack and in L1 while k runs.
constexpr std::uint64_t tile_rows = 16;
constexpr std::uint64_t tile_cols = 128;

// The same elements as matmul_elements with the same sums, a tile at a time.
template <typename T>
void matmul_tiles(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                  std::uint64_t i0, std::uint64_t i1, std::uint64_t j0, std::uint64_t j1) {
    const std::uint64_t m = a.cols, p = b.cols;
    const T* ad = a.data.data();
    const T* bd = b.data.data();
    T* od = out.data.data();
    for (std::uint64_t ib = i0; ib < i1; ib += tile_rows) {
        const std::uint64_t rows = std::min(tile_rows, i1 - ib);
        for (std::uint64_t jb = j0; jb < j1; jb += tile_cols) {
            const std::uint64_t cols = std::min(tile_cols, j1 - jb);
            T sum[tile_rows][tile_cols];
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::uint64_t j = 0; j < cols; ++j) sum[r][j] = T(0);
            std::uint64_t k = 0;
            // Four k per pass, added left to right: the same roundings as four single passes.
            for (; k + 4 <= m; k += 4) {
                const T* b0 = bd + k * p + jb;
                const T* b1 = b0 + p;
                const T* b2 = b1 + p;
                const T* b3 = b2 + p;
                for (std::uint64_t r = 0; r < rows; ++r) {
                    const T* ar = ad + (ib + r) * m + k;
                    const T a0 = ar[0], a1 = ar[1], a2 = ar[2], a3 = ar[3];
                    T* s = sum[r];
#pragma omp simd
                    for (std::uint64_t j = 0; j < cols; ++j)
                        s[j] = s[j] + a0 * b0[j] + a1 * b1[j] + a2 * b2[j] + a3 * b3[j];
                }
            }
            for (; k < m; ++k) {
                const T* b0 = bd + k * p + jb;
                for (std::uint64_t r = 0; r < rows; ++r) {
                    const T a0 = ad[(ib + r) * m + k];
                    T* s = sum[r];
#pragma omp simd
                    for (std::uint64_t j = 0; j < cols; ++j) s[j] = s[j] + a0 * b0[j];
                }
            }
            for (std::uint64_t r = 0; r < rows; ++r)
                std::copy(sum[r], sum[r] + cols, od + (ib + r) * p + jb);
        }
    }
}

// The elements numbered e0 <= e < e1 row by row (element (i, j) is i * p + j). A run may start
// and end inside a row: a partial first row, whole rows, a partial last row (j1 is one past
// the run's last column).
template <typename T>
void matmul_run(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                std::uint64_t e0, std::uint64_t e1) {
    if (e0 >= e1) return;
    const std::uint64_t p = b.cols;
    // Rows of 1 to 4 (the network's 300 x 3 products) gain nothing from a tile and would pay
    // for its loops: whole rows take the narrow kernel, a partial row one sum per element.
    const auto rect = p <= 4 ? matmul_elements<T> : matmul_tiles<T>;
    const std::uint64_t i0 = e0 / p, j0 = e0 % p, i1 = (e1 - 1) / p, j1 = (e1 - 1) % p + 1;
    if (i0 == i1) return rect(a, b, out, i0, i0 + 1, j0, j1);
    if (j0 != 0) rect(a, b, out, i0, i0 + 1, j0, p);
    rect(a, b, out, j0 == 0 ? i0 : i0 + 1, j1 == p ? i1 + 1 : i1, 0, p);
    if (j1 != p) rect(a, b, out, i1, i1 + 1, 0, j1);
}

// One parallel region over out, whose elements are taken as `items` consecutive runs of
// `item_size` elements: each thread computes the runs of its static share. The threads read a
// and b and write disjoint elements of out; the region's end is the only synchronisation.
template <typename T>
void matmul_region(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out,
                   std::uint64_t items, std::uint64_t item_size) {
    // omp_get_max_threads() is a ceiling: divide the work by omp_get_num_threads() inside.
#pragma omp parallel
    {
        const share mine = static_share(items, omp_get_num_threads(), omp_get_thread_num());
        matmul_run(a, b, out, mine.begin * item_size, mine.end * item_size);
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
