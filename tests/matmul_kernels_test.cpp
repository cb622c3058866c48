#include "linalg/matmul_kernels.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "linalg/matmul.hpp"

// The kernels against the literal i-k-j loop, bit for bit, through every product at 1, 2, 3
// and 7 threads, in float and double. Any NaN matches any NaN (which operand's payload
// survives is the hardware's affair); everything else, the sign of a zero included, must match.

using utils::Matrix;

namespace {

// One in `rare` values is special (signed zeros, subnormals, infinities, the extremes); the rest
// spread over 2^-40 to 2^40, so any other order of the additions rounds differently.
template <typename T>
T draw(std::mt19937_64& gen, std::uint64_t rare) {
    using limits = std::numeric_limits<T>;
    const T special[] = {T(0), -T(0), limits::denorm_min(), -limits::denorm_min(),
                         limits::min(), limits::infinity(), -limits::infinity(), limits::max()};
    if (gen() % rare == 0) return special[gen() % (sizeof special / sizeof special[0])];
    const T mantissa = T(1) + static_cast<T>(gen() % (1u << 20)) / T(1u << 20);
    const int exponent = static_cast<int>(gen() % 81) - 40;
    return (gen() % 2 ? -1 : 1) * std::ldexp(mantissa, exponent);
}

// About one special value per four sums of `inner` terms, so most results stay finite.
template <typename T>
Matrix<T> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner,
                        std::mt19937_64& gen) {
    Matrix<T> m(rows, cols);
    for (T& x : m.data) x = draw<T>(gen, 8 * inner + 8);
    return m;
}

template <typename T>
Matrix<T> literal_product(const Matrix<T>& a, const Matrix<T>& b) {
    Matrix<T> out(a.rows, b.cols);
    for (std::uint64_t i = 0; i < a.rows; ++i)
        for (std::uint64_t k = 0; k < a.cols; ++k)
            for (std::uint64_t j = 0; j < b.cols; ++j)
                out.data[i * b.cols + j] =
                    out.data[i * b.cols + j] + a.data[i * a.cols + k] * b.data[k * b.cols + j];
    return out;
}

// The index of the first element that differs, or -1.
template <typename T>
long first_difference(const Matrix<T>& got, const Matrix<T>& want) {
    for (std::size_t e = 0; e < want.data.size(); ++e) {
        const T x = got.data[e], y = want.data[e];
        if (std::isnan(y) ? !std::isnan(x) : std::memcmp(&x, &y, sizeof x) != 0)
            return static_cast<long>(e);
    }
    return -1;
}

// Sets the runtime's thread count for one scope and restores it after.
struct thread_count {
    const int saved = omp_get_max_threads();
    explicit thread_count(int t) { omp_set_num_threads(t); }
    ~thread_count() { omp_set_num_threads(saved); }
};

struct shape { std::uint64_t n, m, p; };

// Results 1 to 4 wide: row counts around every row block (up to 8 groups of 16 lanes), inner
// sizes past one stack copy (at least 32 k), empty and single sizes.
const shape narrow_shapes[] = {
    {0, 3, 3},    {3, 0, 3},     {1, 1, 1},    {1, 5, 4},     {7, 3, 2},   {300, 2, 3},
    {300, 3, 3},  {300, 64, 3},  {129, 70, 1}, {33, 300, 2},  {65, 9, 4},  {17, 1000, 3},
    {100, 6, 4},  {257, 33, 1},  {2, 4100, 3}, {1000, 2, 2},
};

template <typename T>
void check_products(const shape* shapes, std::size_t count) {
    using product = Matrix<T> (*)(const Matrix<T>&, const Matrix<T>&);
    struct named { const char* name; product f; };
    const named products[] = {{"matmul", numerics::matmul<T>},
                              {"matmul_rows_omp", numerics::matmul_rows_omp<T>},
                              {"matmul_collapse_omp", numerics::matmul_collapse_omp<T>}};
    std::mt19937_64 gen(7);
    for (std::size_t s = 0; s < count; ++s) {
        const shape c = shapes[s];
        const Matrix<T> a = random_matrix<T>(c.n, c.m, c.m, gen);
        const Matrix<T> b = random_matrix<T>(c.m, c.p, c.m, gen);
        const Matrix<T> want = literal_product(a, b);
        for (const int t : {1, 2, 3, 7}) {
            const thread_count threads(t);
            for (const auto& f : products) {
                SCOPED_TRACE(std::string(f.name) + " on " + std::to_string(t) + " threads, " +
                             std::to_string(c.n) + " x " + std::to_string(c.m) + " x " +
                             std::to_string(c.p));
                const Matrix<T> got = f.f(a, b);
                ASSERT_EQ(got.rows, c.n);
                ASSERT_EQ(got.cols, c.p);
                EXPECT_EQ(first_difference(got, want), -1);
            }
        }
    }
}

}  // namespace

TEST(matmul_kernels, narrow_float) {
    check_products<float>(narrow_shapes, sizeof narrow_shapes / sizeof narrow_shapes[0]);
}

TEST(matmul_kernels, narrow_double) {
    check_products<double>(narrow_shapes, sizeof narrow_shapes / sizeof narrow_shapes[0]);
}
