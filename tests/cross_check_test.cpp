/*
 * Recomputes library results with plain scalar loops and asks the library for the same bits, or
 * for the same exception text when a call must fail. The tests run their bodies once per seed,
 * drawing shapes, contents and mode words from that round's engine; the naive functions supply the
 * expected value and the check helpers make the library call and compare. Where library code draws
 * from the shared utils::rng(), the test copies that engine first and replays the copy, which
 * checks the number of draws as well as the values. The seed and the round count are globals that
 * main sets before the tests start.
 */
#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/reduce.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/spiral_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Every operation against a plain loop written here, on random shapes and random contents.
// The arithmetic order is fixed everywhere, so results must agree bit for bit (which tells -0
// from +0), except that any NaN matches any NaN: which operand's payload survives is the
// hardware's affair. Round r of a run uses the seed --seed + r; the seed is printed with every
// failure, and --seed=<printed> --repeat=1 replays that round alone.

using utils::Matrix;
using utils::Vector;

namespace {

// Both are defaults that main may overwrite; each_round reads them when a test runs, so they have
// to be final before RUN_ALL_TESTS.
std::uint64_t first_seed = 20240611;
int rounds = 3;

using engine = std::mt19937_64;

// Empty, single, small odd sizes, one past a vector of 8 floats and past 16 rows, and 64; tall
// and wide mixes come from drawing each side separately.
const std::uint64_t sizes[] = {0, 1, 2, 3, 5, 9, 17, 64};

// Three draws in four come from the list, so empty and single-element sides turn up often; the
// fourth gives 0 to 40. The result may be 0, and callers must cope with an empty side.
std::uint64_t draw_size(engine& gen) {
    // One time in four any size up to 40, so the list's neighbours are met as well.
    if (gen() % 4 == 0) return gen() % 41;
    return sizes[gen() % (sizeof sizes / sizeof sizes[0])];
}

constexpr float infinity = std::numeric_limits<float>::infinity();
const float quiet_nan = std::numeric_limits<float>::quiet_NaN();
const float tiny = std::numeric_limits<float>::denorm_min();
const float edge_values[] = {0.0f, -0.0f, infinity, -infinity, quiet_nan, tiny, -tiny,
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest(),
                             std::numeric_limits<float>::min()};

// Quarters in [-8, 8] keep sums exact, so signs and cancellations show plainly; floats over a
// wide exponent range round differently in every other summation order; then signed zeros,
// infinities, NaN, subnormals and the extremes.
float draw_value(engine& gen, bool with_edges) {
    // Of the 20 kinds, 0 to 7 give quarters, 8 to 16 wide-range floats and 17 to 19 edge values.
    // Without edges the last three also become wide-range floats, so the result is finite and
    // normal or zero.
    const std::uint64_t kind = gen() % 20;
    // The remainder becomes an int before 32 is taken off, since the unsigned difference would
    // wrap. A remainder of 0 gives -8, 33 gives 0.25 and 64 gives 8.
    if (kind < 8) return static_cast<float>(static_cast<int>(gen() % 65) - 32) / 4.0f;
    if (kind < 17 || !with_edges) {
        // A 23-bit integer times 2^-23 fills the whole float fraction, so the mantissa lies in [1,
        // 2) without rounding. With exponents from -30 to 30 the magnitude stays at or above 2^-30
        // and below 2^31.
        const float mantissa = 1.0f + static_cast<float>(gen() % (1u << 23)) * 0x1p-23f;
        const int exponent = static_cast<int>(gen() % 61) - 30;
        return (gen() % 2 ? -1.0f : 1.0f) * std::ldexp(mantissa, exponent);
    }
    return edge_values[gen() % (sizeof edge_values / sizeof edge_values[0])];
}

// Elements are drawn in store order, row after row, so a given engine state and shape yield the
// same matrix on a replay.
Matrix<float> random_matrix(engine& gen, std::uint64_t rows, std::uint64_t cols,
                            bool with_edges = true) {
    Matrix<float> m(rows, cols);
    for (float& x : m.data) x = draw_value(gen, with_edges);
    return m;
}

Vector<float> random_vector(engine& gen, std::uint64_t n, bool with_edges = true) {
    Vector<float> v(n);
    for (float& x : v.data) x = draw_value(gen, with_edges);
    return v;
}

// Bitwise equality with one exception for NaN, which has to be settled first: two NaNs may differ
// in their bits, and == would reject even identical ones.
template <typename T>
bool same(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Comparing bytes separates -0 from +0, which == would call equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The column count serves only to turn a flat index into a position for the message: element 7
// with 3 columns is (2, 1). It must not be 0, because it divides.
template <typename T>
testing::AssertionResult same_elements(const std::vector<T>& actual, const std::vector<T>& expected,
                                       std::uint64_t cols) {
    // The sizes are settled first, as the loop below indexes both stores with one counter.
    if (actual.size() != expected.size())
        return testing::AssertionFailure()
               << actual.size() << " elements, expected " << expected.size();
    for (std::size_t k = 0; k < actual.size(); ++k)
        if (!same(actual[k], expected[k]))
            return testing::AssertionFailure()
                   << "element " << k << " (" << k / cols << ", " << k % cols << ") is "
                   << actual[k] << ", expected " << expected[k];
    return testing::AssertionSuccess();
}

// The shape is compared before the elements because a 2 x 3 and a 3 x 2 matrix may hold the same
// store.
testing::AssertionResult same_matrix(const Matrix<float>& actual, const Matrix<float>& expected) {
    if (actual.rows != expected.rows || actual.cols != expected.cols)
        return testing::AssertionFailure()
               << "shape " << actual.rows << " x " << actual.cols << ", expected " << expected.rows
               << " x " << expected.cols;
    // A matrix without columns passes 1, which keeps the divisor in same_elements nonzero.
    return same_elements(actual.data, expected.data, expected.cols == 0 ? 1 : expected.cols);
}

template <typename T>
testing::AssertionResult same_vector(const Vector<T>& actual, const Vector<T>& expected) {
    return same_elements(actual.data, expected.data, 1);
}

std::string shape(const char* what, std::uint64_t rows, std::uint64_t cols) {
    return std::string(what) + " " + std::to_string(rows) + " x " + std::to_string(cols);
}

// Calls body(gen) once per round, with the round's seed in every failure message.
template <typename Body>
void each_round(Body body) {
    // Failed EXPECTs let the remaining rounds run, so one run can report several seeds; a fatal
    // failure ends the loop.
    for (int r = 0; r < rounds && !testing::Test::HasFatalFailure(); ++r) {
        const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(r);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: --seed=" + std::to_string(seed) +
                     " --repeat=1)");
        // The engine is built anew for each round, so the numbers it gives do not depend on how
        // many an earlier round took. This is what lets a printed seed be used on its own.
        engine gen(seed);
        body(gen);
    }
}

// The message a call throws, or "" when it returns.
template <typename Call>
std::string thrown(Call call) {
    // Only exceptions derived from std::exception become text; anything else passes through to the
    // test framework.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Restores the thread count that a test changes with omp_set_num_threads.
struct thread_count {
    // Read when the object is created, so a test has to declare it before its first
    // omp_set_num_threads. The destructor then puts the count back on every way out of the scope.
    int saved = omp_get_max_threads();
    ~thread_count() { omp_set_num_threads(saved); }
};

// ---- plain loops ----------------------------------------------------------------------------

// a (n x m) . b (m x p): each element summed from 0 in increasing k.
Matrix<float> naive_matmul(const Matrix<float>& a, const Matrix<float>& b) {
    Matrix<float> out(a.rows, b.cols);
    for (std::uint64_t i = 0; i < a.rows; ++i)
        for (std::uint64_t j = 0; j < b.cols; ++j) {
            // The start at +0 is part of the expected result. If all the products are -0 the sum
            // is still +0, where starting from the first product would give -0; with no inner
            // dimension the element is simply 0.
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < a.cols; ++k)
                sum = sum + a.data[i * a.cols + k] * b.data[k * b.cols + j];
            out.data[i * b.cols + j] = sum;
        }
    return out;
}

// The product matmul_auto hands an n x p result to, outside any parallel region, with t
// threads, named by its mismatch message.
std::string picked_message(std::uint64_t n, std::uint64_t p, std::uint64_t t) {
    // The products agree in every element, so the mismatch text is what reveals the pick. With t =
    // 3, a 2 x 8 result has 16 elements, between 12 and 24, but fewer rows than threads, and goes
    // to matmul; 4 x 4 also has 16 and goes to matmul_rows_omp; 3 x 8 reaches 24 and goes to
    // matmul_collapse_omp.
    const std::uint64_t w = n * p;
    if (w < 4 * t) return "matmul: dimension mismatch";
    if (w < 8 * t)
        return (n < t || p > 4) ? "matmul: dimension mismatch" : "matmul_rows_omp: dim mismatch";
    return "matmul_collapse_omp: dim mismatch";
}

enum class op { add, subtract, divide };

// Division takes the default branch, so that every path returns a value; a new enumerator without
// a case of its own would silently divide.
float apply(op o, float x, float v) {
    switch (o) {
    case op::add: return x + v;
    case op::subtract: return x - v;
    default: return x / v;
    }
}

// m op v[j] on every row (by_row) or m op v[i] on every column.
Matrix<float> naive_broadcast(const Matrix<float>& m, const Vector<float>& v, op o, bool by_row) {
    // The copy supplies the shape, and each element is then overwritten from m. The vector needs
    // at least as many elements as the chosen axis; further ones are never read, which the matdiv
    // cases rely on.
    Matrix<float> out = m;
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j)
            out.data[i * m.cols + j] = apply(o, m.data[i * m.cols + j], v.data[by_row ? j : i]);
    return out;
}

// What a dispatcher or matdiv does with a mode word: the message it throws, or "" and the form.
struct outcome {
    // An empty message means that the call is expected to return.
    std::string message;
    // Which way the vector runs; it is used only when the message is empty.
    bool by_row = false;
};

// Models the order of the checks as well as their texts. In auto mode a square matrix is refused
// before the length is looked at, so 5 x 5 fails even with 5 elements. A 3 x 5 matrix takes 5
// elements by row and 3 by column, and 4 elements fit neither axis.
outcome naive_dispatch(const std::string& name, const Matrix<float>& m, std::uint64_t length,
                       const std::string& mode) {
    // A wrong length under an explicit mode is reported in the name of the in-place kernel, not of
    // the dispatcher.
    const std::string rowvec = "inplace_" + name + "_rowvec: dimension mismatch";
    const std::string colvec = "inplace_" + name + "_colvec: dimension mismatch";
    if (mode == "row") return {length == m.cols ? "" : rowvec, true};
    if (mode == "col") return {length == m.rows ? "" : colvec, false};
    if (mode != "auto") return {name + ": undefined fault - defined method"};
    if (m.rows == m.cols) return {name + ": too many options for dimensions"};
    if (length == m.cols) return {"", true};
    if (length == m.rows) return {"", false};
    return {name + ": undefined fault - auto"};
}

// Differs from the other two dispatchers: there is no auto mode, an empty matrix accepts a vector
// of any length, and only a vector that is too short is an error. For a 3 x 5 matrix divided by
// row, 6 elements work and the sixth is ignored, while 4 throw.
outcome naive_matdiv(const Matrix<float>& m, std::uint64_t length, const std::string& mode) {
    // The word is judged first, so a bad mode fails on an empty matrix too.
    if (mode != "row" && mode != "col") return {"matdiv: choose div by: 'row' or 'col'"};
    const bool by_row = mode == "row";
    if (m.rows == 0 || m.cols == 0) return {"", by_row};
    if (length < (by_row ? m.cols : m.rows)) return {"matdiv: dimension mismatch"};
    return {"", by_row};
}

// The uniform draw from one engine output u: u * 2^-32 in float, kept below 1, then scaled.
float naive_uniform(std::uint32_t u, float a, float b) {
    // Floats just below 2^32 lie 256 apart, so 0xffffff80 and everything above it round up to 2^32
    // and give exactly 1. The next line brings these down to 1 - 2^-24, the value that 0xffffff7f
    // already gives.
    float x = static_cast<float>(u) * 0x1p-32f;
    if (x >= 1.0f) x = 0x1.fffffep-1f;
    return x * (b - a) + a;
}

// Mode words: the valid ones, letter case, blanks, the empty word, an embedded NUL and the
// other operations' words.
const std::vector<std::string> mode_words = {
    "row", "col", "auto", "rows", "cols", "Row", "COL", "Auto", "row ", " col", "auto\n", "",
    "r", std::string("row\0", 4), "div", "colvec"};

// Zero to five bytes of any value, NUL included. Should a valid mode come out by chance, nothing
// breaks, because the expected outcome is worked out from the same word.
std::string random_word(engine& gen) {
    std::string word(gen() % 6, ' ');
    for (char& c : word) c = static_cast<char>(gen() % 256);
    return word;
}

}  // namespace

// ---- containers and the uniform draw --------------------------------------------------------

TEST(cross_check, containers) {
    // Each trial follows one random matrix through construction, copying, row access and resizing,
    // then one vector through resizing and printing. The zero sides that draw_size returns take
    // every step through the empty case.
    each_round([](engine& gen) {
        for (int trial = 0; trial < 30; ++trial) {
            const std::uint64_t rows = draw_size(gen), cols = draw_size(gen);
            SCOPED_TRACE(shape("matrix", rows, cols));
            const Matrix<float> zeros(rows, cols);
            EXPECT_EQ(zeros.rows, rows);
            EXPECT_EQ(zeros.cols, cols);
            EXPECT_TRUE(same_elements(zeros.data, std::vector<float>(rows * cols, 0.0f), 1));

            const Matrix<float> source = random_matrix(gen, rows, cols);
            Matrix<float> copy = source;
            EXPECT_TRUE(same_matrix(copy, source));
            // The target starts with an unrelated shape and contents, so the assignment has to
            // replace rows, cols and the store together.
            Matrix<float> assigned = random_matrix(gen, draw_size(gen), draw_size(gen));
            assigned = source;
            EXPECT_TRUE(same_matrix(assigned, source));
            // An empty store has no last element to change, and its data pointer says nothing
            // about sharing.
            if (!copy.data.empty()) {
                EXPECT_NE(copy.data.data(), source.data.data());
                const float last = source.data.back();
                // The new value must differ from the old one or a shared store would go unnoticed:
                // it is 1, or 2 when the element was 1 already. The check uses same because the
                // old element may be NaN.
                copy.data.back() = last == 1.0f ? 2.0f : 1.0f;
                EXPECT_TRUE(same(source.data.back(), last));
            }

            for (std::uint64_t i = 0; i < rows; ++i) {
                Vector<float> expected(cols);
                for (std::uint64_t j = 0; j < cols; ++j)
                    expected.data[j] = source.data[i * cols + j];
                EXPECT_TRUE(same_vector(source.get_row(i), expected)) << "row " << i;
            }
            // The first index past the end must throw; for a matrix without rows that is index 0.
            EXPECT_EQ(thrown([&] { source.get_row(rows); }), "Matrix::get_row -> row index");

            // Elements keep their place in the store; the rest are zero.
            const std::uint64_t new_rows = draw_size(gen), new_cols = draw_size(gen);
            // Resizing keeps the flat index, not the row and column. Going from 2 x 3 to 3 x 2,
            // the element at index 3 moves from (1, 0) to (1, 1).
            Matrix<float> reshaped = source;
            reshaped.resize(new_rows, new_cols);
            Matrix<float> expected(new_rows, new_cols);
            // The loop stops at the shorter store: a smaller shape drops the tail, and a larger
            // one leaves the zeros that expected was built with.
            for (std::size_t k = 0; k < expected.data.size() && k < source.data.size(); ++k)
                expected.data[k] = source.data[k];
            EXPECT_TRUE(same_matrix(reshaped, expected)) << shape("resized to", new_rows, new_cols);

            const Vector<float> vec = random_vector(gen, draw_size(gen));
            Vector<float> resized = vec;
            const std::uint64_t n = draw_size(gen);
            resized.resize(n);
            Vector<float> expected_vec(n);
            for (std::size_t k = 0; k < n && k < vec.data.size(); ++k)
                expected_vec.data[k] = vec.data[k];
            EXPECT_TRUE(same_vector(resized, expected_vec)) << "vector resized to " << n;

            std::ostringstream expected_text, text;
            // Builds the text by hand with separators only between elements, so an empty vector
            // must print as []. Both streams keep their default format, which makes the digits
            // comparable.
            expected_text << '[';
            for (std::size_t k = 0; k < vec.data.size(); ++k) {
                if (k != 0) expected_text << ", ";
                expected_text << static_cast<double>(vec.data[k]);
            }
            expected_text << ']';
            text << vec;
            EXPECT_EQ(text.str(), expected_text.str());
        }
    });
}

// An engine that replays a script of outputs, so the edges of the draw can be chosen.
struct scripted_engine {
    using result_type = std::uint32_t;
    // The script stands in for an engine with the full 32-bit range, the range naive_uniform
    // assumes when it scales by 2^-32.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }
    std::vector<result_type> outputs;
    // Counts all calls and is reduced modulo the script's length only when used, so the script
    // repeats instead of running out. The script must not be empty.
    std::size_t next = 0;
    result_type operator()() { return outputs[next++ % outputs.size()]; }
};

TEST(cross_check, uniform) {
    each_round([](engine& gen) {
        scripted_engine script;
        // 0, 2^31, the last output below the 128 that round to 2^32, those 128, and the top.
        script.outputs = {0, 1, 0x80000000u, 0xffffff7fu, 0xffffff80u, 0xffffffc0u, 0xffffffffu};
        // Random outputs after the chosen edges cover the ordinary roundings as well.
        for (int k = 0; k < 200; ++k) script.outputs.push_back(static_cast<std::uint32_t>(gen()));
        // Drawn without edge values, as an infinite or NaN bound would leave no usable range; min
        // and max below put the two in order.
        const float c = draw_value(gen, false), d = draw_value(gen, false);
        const std::pair<float, float> ranges[] = {
            {-1.0f, 1.0f}, {-0.15f, 0.15f}, {std::min(c, d), std::max(c, d)}};
        for (const auto& [a, b] : ranges) {
            SCOPED_TRACE("[" + std::to_string(a) + ", " + std::to_string(b) + ")");
            for (std::size_t k = 0; k < script.outputs.size(); ++k) {
                // Looks at the output the next call will take without advancing the script. A draw
                // that took more than one output would put the following comparisons out of step.
                const std::uint32_t u = script.outputs[script.next % script.outputs.size()];
                EXPECT_TRUE(same(utils::uniform(script, a, b), naive_uniform(u, a, b)))
                    << "u = " << u;
            }
        }
        // One output per value, and none left over.
        std::mt19937 stream(static_cast<std::uint32_t>(gen())), replay = stream;
        for (int k = 0; k < 100; ++k) {
            const float drawn = utils::uniform(stream, -1.0f, 1.0f);
            EXPECT_TRUE(same(drawn, naive_uniform(replay(), -1.0f, 1.0f)));
        }
        // Equal engines have equal state, so even a surplus output whose value was thrown away
        // would show here.
        EXPECT_EQ(stream, replay);
    });
}

// ---- products -------------------------------------------------------------------------------

namespace {

// Shapes (n, m, p) on every round: a thread's block of the result ends inside a row for most
// of them at 2, 3, 4 and 7 threads (w mod t != 0, w not a multiple of p); rows wider than 128
// columns; the program's own two products; results 6 to 12 wide, which AVX-512 runs with rows
// on the lanes.
struct product_shape {
    // The operands are n x m and m x p, and the result is n x p.
    std::uint64_t n, m, p;
};
// The entry 17, 0, 5 has no inner dimension, so its 85 elements are empty sums and must come out
// as 0, not as whatever the memory held.
const product_shape fixed_shapes[] = {{5, 3, 3},  {3, 17, 5},  {7, 2, 9},   {64, 5, 3},
                                      {9, 9, 9},  {2, 64, 17}, {1, 3, 64},  {64, 1, 1},
                                      {10, 4, 1}, {17, 0, 5},  {3, 5, 130}, {20, 6, 131},
                                      {300, 2, 3}, {300, 3, 3}, {32, 64, 10}, {33, 17, 12},
                                      {47, 20, 6},  {65, 9, 8}};
// One thread is the degenerate team, and seven exceeds the row count of several shapes above, so
// some threads may have no row of their own.
const int thread_counts[] = {1, 2, 3, 4, 7};

// The naive product is computed once and serves every kernel and thread count, which makes
// independence from the thread count part of the check.
void check_products(engine& gen, std::uint64_t n, std::uint64_t m, std::uint64_t p) {
    SCOPED_TRACE("(" + std::to_string(n) + " x " + std::to_string(m) + ") . (" + std::to_string(m) +
                 " x " + std::to_string(p) + ")");
    const Matrix<float> a = random_matrix(gen, n, m), b = random_matrix(gen, m, p);
    // Copies taken before the first call; comparing with them at the end shows whether any kernel
    // wrote to its operands.
    const Matrix<float> a_before = a, b_before = b;
    const Matrix<float> expected = naive_matmul(a, b);
    EXPECT_TRUE(same_matrix(numerics::matmul(a, b), expected)) << "matmul";
    thread_count restore;
    for (int t : thread_counts) {
        SCOPED_TRACE(std::to_string(t) + " threads");
        omp_set_num_threads(t);
        EXPECT_TRUE(same_matrix(numerics::matmul_rows_omp(a, b), expected)) << "matmul_rows_omp";
        EXPECT_TRUE(same_matrix(numerics::matmul_collapse_omp(a, b), expected))
            << "matmul_collapse_omp";
        EXPECT_TRUE(same_matrix(numerics::matmul_auto(a, b), expected)) << "matmul_auto";
    }
    EXPECT_TRUE(same_matrix(a, a_before));
    EXPECT_TRUE(same_matrix(b, b_before));
}

}  // namespace

// The fixed shapes are repeated in every round with new contents, and twelve drawn shapes are
// added to them.
TEST(cross_check, matmul) {
    each_round([](engine& gen) {
        for (const auto& s : fixed_shapes) check_products(gen, s.n, s.m, s.p);
        for (int trial = 0; trial < 12; ++trial)
            check_products(gen, draw_size(gen), draw_size(gen), draw_size(gen));
    });
}

TEST(cross_check, matmul_mismatch) {
    thread_count restore;
    each_round([](engine& gen) {
        for (int trial = 0; trial < 20; ++trial) {
            const std::uint64_t n = draw_size(gen), m = draw_size(gen), p = draw_size(gen);
            // The second operand has one to three rows more than the first has columns, so the
            // pair never fits, even when m is 0. Results without elements are therefore expected
            // to throw as well.
            const std::uint64_t inner = m + 1 + gen() % 3;
            SCOPED_TRACE(shape("a", n, m) + ", " + shape("b", inner, p));
            const Matrix<float> a = random_matrix(gen, n, m), b = random_matrix(gen, inner, p);
            const Matrix<float> a_before = a, b_before = b;
            EXPECT_EQ(thrown([&] { numerics::matmul(a, b); }), "matmul: dimension mismatch");
            for (int t : thread_counts) {
                omp_set_num_threads(t);
                SCOPED_TRACE(std::to_string(t) + " threads");
                EXPECT_EQ(thrown([&] { numerics::matmul_rows_omp(a, b); }),
                          "matmul_rows_omp: dim mismatch");
                EXPECT_EQ(thrown([&] { numerics::matmul_collapse_omp(a, b); }),
                          "matmul_collapse_omp: dim mismatch");
                // The expectation uses only the result's shape and the thread count, so
                // matmul_auto has to choose its product first and leave the complaint to that
                // product.
                EXPECT_EQ(thrown([&] { numerics::matmul_auto(a, b); }),
                          picked_message(n, p, static_cast<std::uint64_t>(t)));
            }
            EXPECT_TRUE(same_matrix(a, a_before));
            EXPECT_TRUE(same_matrix(b, b_before));
        }
    });
    // Either side of every edge of the pick: n = t - 1, t, 2t - 1, 2t rows against 1 to 8
    // columns puts w below 4t, in the band and past 8t, with p on both sides of 4.
    for (int t : thread_counts) {
        omp_set_num_threads(t);
        const std::uint64_t u = static_cast<std::uint64_t>(t);
        // With t = 4 and n = 4, p = 4 gives 16 elements and the row product, p = 5 gives 20 but is
        // too wide for it and runs serially, and p = 8 reaches 32 and the collapsed product. With
        // n = 3, p = 8 gives 24, yet there are fewer rows than threads, so it is serial. For t = 1
        // the first n is 0, an empty result.
        for (std::uint64_t n : {u - 1, u, 2 * u - 1, 2 * u})
            for (std::uint64_t p : {1, 3, 4, 5, 8}) {
                SCOPED_TRACE(std::to_string(t) + " threads, " + shape("result", n, p));
                // Zero-filled operands are enough, since the inner sizes 2 and 3 make the call
                // throw before any element matters.
                const Matrix<float> a(n, 2), b(3, p);
                EXPECT_EQ(thrown([&] { numerics::matmul_auto(a, b); }), picked_message(n, p, u));
            }
    }
}

// matmul_auto called by every thread of a region: serial at the nesting limit, a nested
// region of its own below it. Both read the same operands at once.
TEST(cross_check, matmul_nested) {
    thread_count restore;
    // The thread_count object restores only the number of threads, so the nesting limit is saved
    // here and put back at the end of the test.
    const int saved_levels = omp_get_max_active_levels();
    each_round([](engine& gen) {
        const Matrix<float> a = random_matrix(gen, 17, 9), b = random_matrix(gen, 9, 5);
        const Matrix<float> expected = naive_matmul(a, b);
        for (int levels : {1, 2}) {
            SCOPED_TRACE(std::to_string(levels) + " active levels");
            // The outer region uses up one active level. At a limit of 1 a region opened inside it
            // gets a single thread, while at 2 it may have a team of its own.
            omp_set_max_active_levels(levels);
            omp_set_num_threads(3);
            // The slots exist before the region starts, and each thread assigns only the one with
            // its own number, so no lock is needed.
            std::vector<Matrix<float>> results(3);
#pragma omp parallel num_threads(3)
            results[static_cast<std::size_t>(omp_get_thread_num())] = numerics::matmul_auto(a, b);
            // Compared after the region's closing barrier, when every thread has finished its
            // assignment.
            for (const auto& result : results) EXPECT_TRUE(same_matrix(result, expected));
        }
    });
    omp_set_max_active_levels(saved_levels);
}

// ---- broadcast arithmetic -------------------------------------------------------------------

namespace {

// Vector lengths that fit, miss by one either way, or fit the other axis.
std::uint64_t draw_length(engine& gen, std::uint64_t rows, std::uint64_t cols) {
    // For 3 x 5 the candidates are 5, 3, 6, 4, 4, 2 and one free size. The zero tests matter
    // because the sizes are unsigned: 0 - 1 would wrap to an enormous length.
    const std::uint64_t pick[] = {cols,     rows,
                                  cols + 1, rows + 1,
                                  cols == 0 ? 0 : cols - 1, rows == 0 ? 0 : rows - 1,
                                  draw_size(gen)};
    return pick[gen() % 7];
}

// Runs an in-place kernel on a copy. A vector of the wrong length must throw and leave the target
// untouched, so a kernel may not write anything before its length check.
template <typename Kernel>
void check_kernel(const char* name, Kernel kernel, const Matrix<float>& m, const Vector<float>& v,
                  op o, bool by_row) {
    SCOPED_TRACE(name);
    Matrix<float> target = m;
    const std::string message = thrown([&] { kernel(target, v); });
    // A vector applied by row has one element per column and one applied by column has one per
    // row; these kernels demand exact equality.
    if ((by_row ? m.cols : m.rows) != v.data.size()) {
        EXPECT_EQ(message, std::string(name) + ": dimension mismatch");
        EXPECT_TRUE(same_matrix(target, m));
    } else {
        EXPECT_EQ(message, "");
        EXPECT_TRUE(same_matrix(target, naive_broadcast(m, v, o, by_row)));
    }
}

// The same comparison for the functions that return a new matrix. Their operands must be unchanged
// whether the call returns or throws.
template <typename Form>
void check_form(const char* name, Form form, const Matrix<float>& m, const Vector<float>& v, op o,
                bool by_row) {
    SCOPED_TRACE(name);
    const Matrix<float> m_before = m;
    const Vector<float> v_before = v;
    Matrix<float> result;
    const std::string message = thrown([&] { result = form(m, v); });
    if ((by_row ? m.cols : m.rows) != v.data.size()) {
        // These forms are expected to fail with the in-place kernel's message, hence the prefix in
        // front of their own name.
        EXPECT_EQ(message, std::string("inplace_") + name + ": dimension mismatch");
    } else {
        EXPECT_EQ(message, "");
        EXPECT_TRUE(same_matrix(result, naive_broadcast(m, v, o, by_row)));
    }
    EXPECT_TRUE(same_matrix(m, m_before));
    EXPECT_TRUE(same_vector(v, v_before));
}

// The caller passes in the expected outcome, so one helper serves matadd, matsubtract and matdiv
// despite their different length rules.
template <typename Dispatch>
void check_dispatch(const std::string& name, Dispatch dispatch, outcome expected,
                    const Matrix<float>& m, const Vector<float>& v, op o, const std::string& mode) {
    SCOPED_TRACE(name + " \"" + mode + "\"");
    const Matrix<float> m_before = m;
    const Vector<float> v_before = v;
    Matrix<float> result;
    const std::string message = thrown([&] { result = dispatch(m, v, mode); });
    EXPECT_EQ(message, expected.message);
    // After an expected throw the result is still the default matrix and there is nothing to
    // compare.
    if (expected.message.empty()) {
        EXPECT_TRUE(same_matrix(result, naive_broadcast(m, v, o, expected.by_row)));
    }
    EXPECT_TRUE(same_matrix(m, m_before));
    EXPECT_TRUE(same_vector(v, v_before));
}

}  // namespace

// One matrix and one vector per trial go through the kernels, the returning forms and the
// dispatchers, so a disagreement between these layers on the same input shows up together.
TEST(cross_check, broadcast) {
    each_round([](engine& gen) {
        for (int trial = 0; trial < 30; ++trial) {
            const std::uint64_t rows = draw_size(gen), cols = draw_size(gen);
            const std::uint64_t length = draw_length(gen, rows, cols);
            SCOPED_TRACE(shape("matrix", rows, cols) + ", vector " + std::to_string(length));
            const Matrix<float> m = random_matrix(gen, rows, cols);
            const Vector<float> v = random_vector(gen, length);

            // The template argument is spelled out because a bare template name cannot be passed
            // as a value. The name string must match the library's spelling, as the expected
            // message is built from it.
            check_kernel("inplace_matadd_rowvec", numerics::inplace_matadd_rowvec<float>, m, v,
                         op::add, true);
            check_kernel("inplace_matadd_colvec", numerics::inplace_matadd_colvec<float>, m, v,
                         op::add, false);
            check_kernel("inplace_matsubtract_rowvec", numerics::inplace_matsubtract_rowvec<float>,
                         m, v, op::subtract, true);
            check_kernel("inplace_matsubtract_colvec", numerics::inplace_matsubtract_colvec<float>,
                         m, v, op::subtract, false);
            check_form("matadd_rowvec", numerics::matadd_rowvec<float>, m, v, op::add, true);
            check_form("matadd_colvec", numerics::matadd_colvec<float>, m, v, op::add, false);
            check_form("matsubtract_rowvec", numerics::matsubtract_rowvec<float>, m, v,
                       op::subtract, true);
            check_form("matsubtract_colvec", numerics::matsubtract_colvec<float>, m, v,
                       op::subtract, false);

            // A copy, so that each trial adds one fresh random word without the shared list
            // growing. The 17 words then go to all three dispatchers, with the vector length
            // unchanged.
            std::vector<std::string> words = mode_words;
            words.push_back(random_word(gen));
            for (const std::string& mode : words) {
                check_dispatch("matadd", numerics::matadd<float>,
                               naive_dispatch("matadd", m, length, mode), m, v, op::add, mode);
                check_dispatch("matsubtract", numerics::matsubtract<float>,
                               naive_dispatch("matsubtract", m, length, mode), m, v, op::subtract,
                               mode);
                check_dispatch("matdiv", numerics::matdiv<float>, naive_matdiv(m, length, mode), m,
                               v, op::divide, mode);
            }
        }
    });
}

// ---- reductions -----------------------------------------------------------------------------

TEST(cross_check, reduce) {
    // The four expected vectors come from a single pass over the matrix, after which every mode
    // word is tried on both reductions.
    each_round([](engine& gen) {
        for (int trial = 0; trial < 30; ++trial) {
            const std::uint64_t rows = draw_size(gen), cols = draw_size(gen);
            SCOPED_TRACE(shape("matrix", rows, cols));
            Matrix<float> m = random_matrix(gen, rows, cols);
            const Matrix<float> before = m;

            // Sums from 0 in increasing index; the running maximum starts at 0 and takes x
            // unless it is already greater, so a NaN survives only as a line's last element.
            Vector<float> column_sums(cols), row_sums(rows), row_max(rows), column_max(cols);
            // Walking row by row still meets each column in increasing row order, so one pass
            // gives both kinds of sum in the order the bits depend on.
            for (std::uint64_t i = 0; i < rows; ++i)
                for (std::uint64_t j = 0; j < cols; ++j) {
                    const float x = m.data[i * cols + j];
                    column_sums.data[j] = column_sums.data[j] + x;
                    row_sums.data[i] = row_sums.data[i] + x;
                    // The order of the comparison decides the special cases. The row 2, NaN, 1
                    // gives 2, then NaN, then 1, because no comparison with NaN is true; a row of
                    // negatives gives the starting 0, and a row of -0 gives -0.
                    row_max.data[i] = row_max.data[i] > x ? row_max.data[i] : x;
                    column_max.data[j] = column_max.data[j] > x ? column_max.data[j] : x;
                }
            std::vector<std::string> words = mode_words;
            words.push_back(random_word(gen));
            for (const std::string& mode : words) {
                SCOPED_TRACE("\"" + mode + "\"");
                Vector<float> sums, maxima;
                const std::string sum_message = thrown([&] { sums = numerics::matsum(m, mode); });
                // The list mixes the words of both functions, so each is also given the other's
                // valid words and must refuse them.
                const bool sum_word = mode == "row" || mode == "col";
                EXPECT_EQ(sum_message, sum_word ? "" : "matsum: choose sum by: 'row' or 'col'");
                if (sum_word) {
                    // For matsum, "row" yields one sum per column and "col" one per row.
                    EXPECT_TRUE(same_vector(sums, mode == "row" ? column_sums : row_sums));
                }
                const std::string max_message = thrown([&] { maxima = numerics::max(m, mode); });
                const bool max_word = mode == "rows" || mode == "cols";
                EXPECT_EQ(max_message, max_word ? "" : "max: choose 'rows or 'cols'");
                if (max_word) {
                    // For max the sense is the other way round: "rows" yields one maximum per row
                    // and "cols" one per column.
                    EXPECT_TRUE(same_vector(maxima, mode == "rows" ? row_max : column_max));
                }
                EXPECT_TRUE(same_matrix(m, before));
            }
        }
    });
}

// ---- layers and the dataset -----------------------------------------------------------------

TEST(cross_check, activations) {
    each_round([](engine& gen) {
        // The two layers live through all trials of a round, so each forward has to replace
        // results of another shape left by the one before.
        neural_networks::activation_relu<float> relu;
        neural_networks::activation_softmax<float> softmax;
        for (int trial = 0; trial < 30; ++trial) {
            const std::uint64_t rows = draw_size(gen), cols = draw_size(gen);
            SCOPED_TRACE(shape("input", rows, cols));
            // Every fourth input has scores far below zero, whose exponentials all underflow
            // unless the row is shifted by its largest element.
            Matrix<float> input = random_matrix(gen, rows, cols, trial % 2 == 0);
            // These trials are odd and so have no edge values. Unshifted, quarters near -1000
            // would all have exponential 0 and the division would be 0 / 0.
            if (trial % 4 == 1)
                for (float& x : input.data) x = x - 1000.0f;
            const Matrix<float> before = input;

            // Only elements that compare below zero change, so NaN and -0 must come through as
            // they are.
            Matrix<float> clamped = input;
            for (float& x : clamped.data)
                if (x < 0.0f) x = 0.0f;
            relu.forward(input);
            EXPECT_TRUE(same_matrix(relu.output, clamped)) << "relu";

            Matrix<float> exps(rows, cols), probabilities(rows, cols);
            for (std::uint64_t i = 0; i < rows; ++i) {
                // A row without columns has no first element to start the maximum from.
                if (cols == 0) continue;
                const float* row = input.data.data() + i * cols;
                // Starts from the row itself, since a start at 0 would be wrong for a row of
                // negatives. A NaN anywhere makes the whole row NaN, either through this maximum
                // or through its own exponential in the sum.
                float largest = row[0];
                for (std::uint64_t j = 1; j < cols; ++j)
                    if (row[j] > largest) largest = row[j];
                float sum = 0.0f;
                for (std::uint64_t j = 0; j < cols; ++j) {
                    // For the row -998, -1000 the differences are 0 and -2, the exponentials 1 and
                    // about 0.135, and the probabilities about 0.881 and 0.119. The largest finite
                    // element always contributes exactly 1.
                    exps.data[i * cols + j] = std::exp(row[j] - largest);
                    sum = sum + exps.data[i * cols + j];
                }
                for (std::uint64_t j = 0; j < cols; ++j)
                    probabilities.data[i * cols + j] = exps.data[i * cols + j] / sum;
            }
            softmax.forward(input);
            EXPECT_TRUE(same_matrix(softmax.exp_values, exps)) << "exp_values";
            EXPECT_TRUE(same_matrix(softmax.probabilities, probabilities)) << "probabilities";
            EXPECT_TRUE(same_matrix(softmax.output, probabilities)) << "output";
            EXPECT_TRUE(same_matrix(input, before));
        }
    });
}

TEST(cross_check, dense_layer) {
    each_round([](engine& gen) {
        for (int trial = 0; trial < 10; ++trial) {
            // The remainder keeps both sides between 0 and 17, so layers without inputs or without
            // neurons occur too.
            const std::uint64_t n_inputs = draw_size(gen) % 18, n_neurons = draw_size(gen) % 18;
            SCOPED_TRACE(shape("layer", n_inputs, n_neurons));
            // Copied before the constructor runs, because the constructor draws the weights from
            // the shared engine and the copy has to start at the same state.
            std::mt19937 replay = utils::rng();
            neural_networks::dense_layer<float> layer(n_inputs, n_neurons);
            Matrix<float> weights(n_inputs, n_neurons);
            // One draw per weight in store order; a different fill order would produce the same
            // numbers in the wrong places.
            for (float& w : weights.data) w = naive_uniform(replay(), -1.0f, 1.0f);
            EXPECT_TRUE(same_matrix(layer.weights, weights));
            EXPECT_TRUE(same_vector(layer.biases, Vector<float>(n_neurons)));
            EXPECT_TRUE(same_matrix(layer.output, Matrix<float>()));
            // Equal states show that the constructor drew the weights and nothing else, so the
            // biases took no draws.
            EXPECT_EQ(replay, utils::rng());

            // The constructor leaves the biases at zero, which would hide a missing addition in
            // forward.
            layer.biases = random_vector(gen, n_neurons);
            // The same layer is called repeatedly with differing row counts, so output has to take
            // the new shape each time.
            for (int call = 0; call < 3; ++call) {
                const std::uint64_t rows = draw_size(gen);
                // Every third call has the wrong width and must leave output as it was.
                const std::uint64_t width = call == 2 ? n_inputs + 1 : n_inputs;
                SCOPED_TRACE(shape("input", rows, width));
                const Matrix<float> input = random_matrix(gen, rows, width);
                const Matrix<float> before = layer.output;
                const std::string message = thrown([&] { layer.forward(input); });
                if (width != n_inputs) {
                    // The expected text is that of the product matmul_auto picks for a result of
                    // rows x n_neurons at the current thread count, so it can vary with the
                    // machine.
                    EXPECT_EQ(message,
                              picked_message(rows, n_neurons,
                                             static_cast<std::uint64_t>(omp_get_max_threads())));
                    EXPECT_TRUE(same_matrix(layer.output, before));
                    continue;
                }
                EXPECT_EQ(message, "");
                // The product is completed before the biases are added. Starting each sum from the
                // bias would round differently and fail the bitwise comparison.
                Matrix<float> expected = naive_matmul(input, weights);
                for (std::uint64_t i = 0; i < rows; ++i)
                    for (std::uint64_t j = 0; j < n_neurons; ++j)
                        expected.data[i * n_neurons + j] =
                            expected.data[i * n_neurons + j] + layer.biases.data[j];
                EXPECT_TRUE(same_matrix(layer.output, expected));
            }
        }
    });
}

TEST(cross_check, spiral_data) {
    each_round([](engine& gen) {
        for (int trial = 0; trial < 10; ++trial) {
            // Up to 40 points in up to 5 classes. Either may be 0, which must leave X with no rows
            // and y empty.
            const std::uint64_t points = gen() % 41, classes = gen() % 6, n = points * classes;
            SCOPED_TRACE(std::to_string(points) + " points, " + std::to_string(classes) +
                         " classes");
            // Sometimes X already has its final shape, and then keeps its store.
            Matrix<float> X = gen() % 3 == 0 ? random_matrix(gen, n, 2)
                                             : random_matrix(gen, draw_size(gen), draw_size(gen));
            Vector<double> y(draw_size(gen));
            // Judged from the shape, not from the branch taken above, because a randomly drawn
            // shape may happen to fit as well.
            const bool keeps_store = X.rows == n && X.cols == 2;
            const float* store = X.data.data();

            // Taken just before the call so that the loops below repeat the same draws.
            std::mt19937 replay = utils::rng();
            neural_networks::create_spital_data(points, classes, X, y);

            Matrix<float> expected_X(n, 2);
            Vector<double> expected_y(n);
            for (std::uint64_t k = 0; k < classes; ++k)
                for (std::uint64_t j = 0; j < points; ++j) {
                    // Classes occupy consecutive blocks of rows: with 10 points per class, point 3
                    // of class 2 is row 23.
                    const std::uint64_t row = k * points + j;
                    // Runs from 0 to just below 1. With no points the loop body never runs, so
                    // there is no division by zero.
                    const float r = static_cast<float>(j) / static_cast<float>(points);
                    // The sum is formed in double and rounded to float here, and that rounding is
                    // part of the expected bits. For point 5 of 10 in class 1, r is 0.5, t is 8.5
                    // and theta is 21.25.
                    const float t = static_cast<float>((4.0 + r) + 4.0 * static_cast<float>(k));
                    const double theta = static_cast<double>(t) * 2.5;
                    // The noise for x is drawn before the noise for y, point by point; swapping
                    // them or drawing all x first would assign the numbers differently.
                    const float noise_x = naive_uniform(replay(), -0.15f, 0.15f);
                    expected_X.data[row * 2] = static_cast<float>(
                        static_cast<double>(noise_x) + static_cast<double>(r) * std::cos(theta));
                    const float noise_y = naive_uniform(replay(), -0.15f, 0.15f);
                    expected_X.data[row * 2 + 1] = static_cast<float>(
                        static_cast<double>(noise_y) + static_cast<double>(r) * std::sin(theta));
                    expected_y.data[row] = static_cast<double>(k);
                }
            EXPECT_TRUE(same_matrix(X, expected_X));
            EXPECT_TRUE(same_vector(y, expected_y));
            EXPECT_EQ(replay, utils::rng()) << "2 * points * classes draws";
            // An empty store has no meaningful address to compare. Otherwise an unchanged pointer
            // shows that a matrix of the right shape was filled in place.
            if (keeps_store && n != 0) {
                EXPECT_EQ(X.data.data(), store);
            }
        }
    });
}

// --seed=N and --repeat=N after GoogleTest's own flags.
int main(int argc, char** argv) {
    // Also initialises GoogleTest and removes the flags both recognise from argv, so whatever
    // remains must be one of the two handled below.
    testing::InitGoogleMock(&argc, argv);
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // Stays null when neither prefix matches, which is how an unknown argument is recognised
        // after the branches.
        char* end = nullptr;
        if (arg.rfind("--seed=", 0) == 0) {
            // The offset 7 skips the prefix, as 9 does for the other flag. The parser leaves end
            // at the first character it could not use.
            first_seed = std::strtoull(arg.c_str() + 7, &end, 10);
        } else if (arg.rfind("--repeat=", 0) == 0) {
            rounds = static_cast<int>(std::strtol(arg.c_str() + 9, &end, 10));
        }
        // Refuses an unknown argument, trailing text as in --seed=12x, and a missing number as in
        // --seed=, where end still points just past the equals sign. The null test comes first
        // because the next one dereferences end.
        if (end == nullptr || *end != '\0' || end == arg.c_str() + arg.find('=') + 1) {
            std::cerr << "cross_check_test: bad argument " << arg
                      << " (expected --seed=N or --repeat=N)\n";
            // Leaves before any test runs, with a status different from the 1 that RUN_ALL_TESTS
            // returns for failed tests.
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
