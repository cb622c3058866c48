#include "linalg/matmul_kernels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "linalg/matmul.hpp"
#include "linalg/transpose.hpp"
#include "tests/kernel_paths.hpp"
#include "tests/literal_product.hpp"

// Every kernel path this processor has against the literal i-k-j loop, bit for bit, through
// every product at 1, 2, 3 and 7 threads, in float and double. Any NaN matches any NaN (which
// operand's payload survives is the hardware's affair); everything else, the sign of a zero
// included, must match. This file is also compiled with -ffp-contract=fast
// (matmul_kernels_contract_test): the kernels must stay unfused by themselves.

using utils::Matrix;

namespace {

// Sets the runtime's thread count for one scope and restores it after.
struct thread_count {
    const int saved = omp_get_max_threads();
    explicit thread_count(int t) { omp_set_num_threads(t); }
    ~thread_count() { omp_set_num_threads(saved); }
};

struct shape { std::uint64_t n, m, p; };

// Sizes 0 and 1; results 1 to 4 wide around every block of rows (8 to 64 rows, by path);
// tiles cut short in rows and columns on every path (4 x 64, 3 x 32 and 3 x 16 floats, half as
// many double columns); inner sizes past one k block (256 to 1024), also under many tiles and
// under whole panels on every path; the network's and the training's shapes, forward and
// transposed.
const shape shapes[] = {
    {0, 3, 3},     {3, 0, 3},      {0, 5, 7},     {7, 0, 9},     {5, 3, 0},     {1, 1, 1},
    {1, 5, 4},     {7, 3, 2},      {300, 2, 3},   {300, 3, 3},   {300, 64, 3},  {129, 70, 1},
    {33, 300, 2},  {65, 9, 4},     {17, 1000, 3}, {257, 33, 1},  {2, 4100, 3},  {1, 1, 5},
    {300, 2, 64},  {4, 256, 64},   {13, 257, 65}, {25, 700, 17}, {5, 2, 97},    {1, 1000, 5},
    {37, 300, 97}, {3, 1100, 9},   {100, 11, 250}, {64, 64, 64}, {150, 20, 70}, {49, 9, 200},
    {64, 300, 3},  {300, 3, 64},   {130, 260, 70}, {9, 1100, 70},
    // Tiles 1, 2 and 4 vectors wide (results 5 to 64 wide, by path) past one k block (512 to
    // 4096 deep, by path and width) on every path, cut short in rows and columns; digits' shapes.
    {13, 4100, 7}, {21, 2100, 12}, {17, 1100, 20}, {5, 2100, 40}, {1437, 64, 10}, {32, 64, 64},
    {9, 40, 33},
    // Narrow rows 6, 8, 10 and 12 wide (AVX-512's float rows, 16 to a register): rows either
    // side of a group of 16 and of a block (32 to 64 rows), inner sizes either side of a square
    // of 16 k and of a transposed panel of 128; the widths between them, which run tiles; the
    // training's forward products at 32 to 256 rows.
    {17, 15, 10},  {33, 16, 6},    {47, 129, 8},  {65, 17, 12},  {16, 127, 10}, {49, 257, 12},
    {1, 33, 10},   {31, 300, 3},   {15, 64, 7},   {100, 33, 11}, {64, 128, 10}, {32, 64, 10},
    {32, 256, 10}, {256, 64, 3},   {97, 48, 9},   {128, 64, 5},
};

template <typename T>
void check_products() {
    using product = Matrix<T> (*)(const Matrix<T>&, const Matrix<T>&);
    struct named { const char* name; product f; };
    const named products[] = {{"matmul", numerics::matmul<T>},
                              {"matmul_rows_omp", numerics::matmul_rows_omp<T>},
                              {"matmul_collapse_omp", numerics::matmul_collapse_omp<T>},
                              {"matmul_auto", numerics::matmul_auto<T>}};
    std::mt19937_64 gen(7);
    for (const shape& c : shapes) {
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

TEST_P(path, float_products) {
    const on_path use(GetParam().path);
    check_products<float>();
}

TEST_P(path, double_products) {
    const on_path use(GetParam().path);
    check_products<double>();
}

INSTANTIATE_TEST_SUITE_P(matmul_kernels, path, testing::ValuesIn(paths), path_name);

namespace {

// Runs f to its end on a new thread with a stack of `bytes` (or the system's least, if larger).
void on_small_stack(std::size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<std::size_t>(bytes, PTHREAD_STACK_MIN)), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

}  // namespace

// Every product, on every path, on a thread with a 32 KiB stack: the kernels keep their panels
// off the stack. The test's own registration also gives the region's other threads 32 KiB
// (OMP_STACKSIZE). Shapes with whole and cut panels over several k blocks, and narrow ones
// (AVX-512's 10-wide float rows transpose their blocks into the heap's work, too).
TEST(matmul_kernels, small_stack) {
    const shape shapes_here[] = {{37, 1100, 97}, {300, 64, 3}, {300, 2, 64}, {9, 300, 70},
                                 {5, 2100, 40}, {47, 129, 10}, {33, 10, 64}};
    std::mt19937_64 gen(5);
    std::vector<Matrix<float>> as, bs, want;
    for (const shape& c : shapes_here) {
        as.push_back(random_matrix<float>(c.n, c.m, c.m, gen));
        bs.push_back(random_matrix<float>(c.m, c.p, c.m, gen));
        want.push_back(literal_product(as.back(), bs.back()));
    }
    // Transposed copies made here: a^T . b and a . b^T of these give a . b again.
    std::vector<Matrix<float>> as_t, bs_t;
    for (std::size_t s = 0; s < as.size(); ++s) {
        as_t.push_back(numerics::transpose(as[s]));
        bs_t.push_back(numerics::transpose(bs[s]));
    }
    const thread_count threads(4);
    const numerics::kernel_path saved = numerics::current_kernel_path();
    std::vector<Matrix<float>> got;
    got.reserve(3 * 6 * as.size());
    on_small_stack(32 * 1024, [&] {
        for (const auto& c : paths) {
            if (!numerics::supported(c.path)) continue;
            numerics::use_kernel_path(c.path);
            for (std::size_t s = 0; s < as.size(); ++s) {
                got.push_back(numerics::matmul(as[s], bs[s]));
                got.push_back(numerics::matmul_rows_omp(as[s], bs[s]));
                got.push_back(numerics::matmul_collapse_omp(as[s], bs[s]));
                got.push_back(numerics::matmul_auto(as[s], bs[s]));
                got.push_back(numerics::matmul_transposed_a(as_t[s], bs[s]));
                got.push_back(numerics::matmul_transposed_b(as[s], bs_t[s]));
            }
        }
    });
    numerics::use_kernel_path(saved);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size() % (6 * as.size()), 0u);
    for (std::size_t r = 0; r < got.size(); ++r) {
        SCOPED_TRACE("result " + std::to_string(r));
        EXPECT_EQ(first_difference(got[r], want[r / 6 % as.size()]), -1);
    }
}

// The products start on the widest path there is; a path the processor lacks is refused and
// the current one stays.
TEST(matmul_kernels, choice) {
    using numerics::kernel_path;
    const kernel_path widest = numerics::supported(kernel_path::avx512) ? kernel_path::avx512
                               : numerics::supported(kernel_path::avx2) ? kernel_path::avx2
                                                                        : kernel_path::baseline;
    EXPECT_EQ(numerics::current_kernel_path(), widest);
    EXPECT_TRUE(numerics::supported(kernel_path::baseline));
    for (const auto& c : paths) {
        SCOPED_TRACE(c.name);
        if (numerics::supported(c.path)) continue;
        EXPECT_THAT([&] { numerics::use_kernel_path(c.path); },
                    testing::ThrowsMessage<std::invalid_argument>(
                        testing::StrEq("use_kernel_path: not supported here")));
        EXPECT_EQ(numerics::current_kernel_path(), widest);
    }
}
