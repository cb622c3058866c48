/*
 * Replaces the program's global operator new and delete with counting versions and uses them to
 * check how matrix, neural-network and file-reading code behaves when memory runs out. The tests
 * hand sweep a call and a check; sweep arms countdown, operator new counts it down and sets
 * refused as it throws, and sweep then compares live with its value before the call. Functions
 * that return a value go through tables of value_case and sweep_value, while code that changes an
 * object calls sweep directly with the state expected before and after. The counters are shared by
 * the whole process, so setup and checks must run while countdown is disarmed.
 */
#include "core/matrix.hpp"
#include "core/random.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/reduce.hpp"
#include "linalg/transpose.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/dropout.hpp"
#include "nn/loss.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Every operation that allocates, run with its k-th allocation refused for k = 1, 2, ... until
// a call gets through. A refused call must throw std::bad_alloc, leave its inputs (and a
// layer's fields) as they were and free everything it took; each operation must meet at least
// one refusal, or the replacement below is not the operator new the library calls.

using utils::Matrix;
using utils::Vector;

namespace {

// Atomic because threads of a parallel region may allocate at the same moment. The constant
// initialisers matter too: static objects allocate before main, and the counters are already valid
// then.
std::atomic<std::int64_t> live{0};       // allocations not yet freed
std::atomic<std::int64_t> total{0};      // allocations ever made
std::atomic<std::int64_t> countdown{0};  // armed while > 0: the allocation that takes it to 0 fails
// Set just before the deliberate throw. It lets sweep tell an injected bad_alloc from one that
// malloc caused, and notice an injected one that the call swallowed.
std::atomic<bool> refused{false};

}  // namespace

// Out of line: inlined, the free below would meet a pointer GCC knows came from new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    // fetch_sub returns the old value, so exactly one thread sees 1 and throws. With countdown = 3
    // two allocations pass and the third fails; the counter then rests at 0 and later allocations
    // in the same call succeed. Two threads that pass the load together can take it below 0, which
    // counts as disarmed as well.
    if (countdown.load() > 0 && countdown.fetch_sub(1) == 1) {
        refused = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which the next line would take for exhaustion, while operator new
    // must give a non-null pointer even for size 0.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    // Counted only once the memory is really there, so a refused allocation appears in neither
    // counter and needs no matching delete.
    ++live;
    ++total;
    return p;
}
// Forwarding to the scalar form gives array allocations the same countdown and counters, each
// counted once.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
// Goes through the throwing form, so a refusal still sets refused but reaches the caller as a null
// pointer. Unless the caller turns that into a bad_alloc, sweep reports it as not having arrived.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    // Deleting null is legal and was never counted by operator new, so it must not lower live.
    if (p == nullptr) return;
    --live;
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
// The compiler may pick the sized forms for an ordinary delete. They must be replaced with the
// rest, so that every block from malloc goes back through free and is taken off live; the size
// itself isn't needed.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// Called by the language when a constructor throws inside a nothrow new expression.
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

namespace {

// Takes the elements row by row; data must hold rows * cols of them, as its store simply replaces
// the one the constructor made.
Matrix<float> make(std::uint64_t rows, std::uint64_t cols, std::vector<float> data) {
    Matrix<float> m(rows, cols);
    m.data = std::move(data);
    return m;
}

Vector<float> make(std::vector<float> data) {
    Vector<float> v;
    v.data = std::move(data);
    return v;
}

// The operands of every case; a fresh set is what each must still equal after every call.
struct operands {
    // The digits give the shape: a23 is 2 x 3 and can be multiplied by b32, b31 and b34, which
    // have 3 rows each. v3 and d3 match its columns, v2 and d2 its rows.
    Matrix<float> a23 = make(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix<float> b32 = make(3, 2, {7, 8, 9, 10, 11, 12});
    Matrix<float> b31 = make(3, 1, {1, 1, 1});
    Matrix<float> b34 = make(3, 4, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1});
    // The second row is entirely negative, for the cases of max that depend on its starting value.
    Matrix<float> signs = make(2, 3, {1, -2, 3, -4, -5, -6});
    Vector<float> v3 = make({10, 20, 30});
    Vector<float> v2 = make({10, 20});
    // The divisors in d3 and d2 are powers of two, so the quotients of these small integers are
    // exact in float and can be compared for equality.
    Vector<float> d3 = make({1, 2, 4});
    Vector<float> d2 = make({2, 4});
};

// Compares exactly, without a tolerance, so expected values must be representable or computed in
// the same way as the result. Since -0.0f == 0.0f, a lost sign of zero goes unnoticed here and
// needs its own check.
void expect_same(const Matrix<float>& actual, const Matrix<float>& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.cols, expected.cols);
    EXPECT_EQ(actual.data, expected.data);
}

// Builds a second set of operands, which allocates, so it may run only while countdown is
// disarmed; sweep sees to that before it calls a check.
void expect_unchanged(const operands& now) {
    const operands fresh;
    expect_same(now.a23, fresh.a23);
    expect_same(now.b32, fresh.b32);
    expect_same(now.b31, fresh.b31);
    expect_same(now.b34, fresh.b34);
    expect_same(now.signs, fresh.signs);
    EXPECT_EQ(now.v3.data, fresh.v3.data);
    EXPECT_EQ(now.v2.data, fresh.v2.data);
    EXPECT_EQ(now.d3.data, fresh.d3.data);
    EXPECT_EQ(now.d2.data, fresh.d2.data);
}

// Restores the thread count that a case changes with omp_set_num_threads.
struct thread_count {
    // Initialised before the constructor body runs, so it holds the count from before the change.
    // With threads = 0 the destructor just sets the same value again.
    int saved = omp_get_max_threads();
    explicit thread_count(int threads) {
        if (threads > 0) omp_set_num_threads(threads);
    }
    ~thread_count() { omp_set_num_threads(saved); }
};

// Runs call() with allocation k refused, for k = 1, 2, ... until a call gets through, and then
// check(failed) disarmed after each call. A refused call must have freed all it took.
template <typename Call, typename Check>
void sweep(Call call, Check check) {
    // The runtime's threads and the random engine come into being outside the armed window.
#pragma omp parallel
    {
    }
    // Anything created on first use and then kept would otherwise raise live during a refused call
    // and fail the balance check below.
    utils::rng();
    int failures = 0;
    // With k armed, the first k - 1 allocations succeed. An operation that allocates three times
    // fails for k = 1, 2, 3 and gets through at k = 4 with failures = 3. The bound ends the loop
    // for an operation that never gets through.
    for (std::int64_t k = 1; k <= 100; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
        // Read after the trace message is built, so that the memory held by the message is part of
        // the baseline.
        const std::int64_t live_before = live;
        bool failed = false;
        refused = false;
        // Armed last, right before the call, so that the countdown is spent on the allocations of
        // call() and not on the setup of the loop.
        countdown = k;
        try {
            call();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        // Disarm before anything else allocates. After a call that got through, countdown is still
        // positive: three allocations with k = 4 leave 1, and the next allocation, perhaps in a
        // check or an assertion message, would be refused.
        countdown = 0;
        if (!failed) {
            // A set flag without an exception means that something inside the call caught the
            // refusal. The assertion returns from sweep here, so check doesn't run on that result.
            ASSERT_FALSE(refused) << "the refused allocation's bad_alloc did not reach the caller";
            check(false);
            EXPECT_GT(failures, 0) << "no allocation was refused";
            return;
        }
        ASSERT_TRUE(refused) << "bad_alloc without a refused allocation";
        // Compared before check runs, since check may allocate or release memory of its own.
        EXPECT_EQ(live.load(), live_before) << "the refused call kept memory";
        ++failures;
        check(true);
    }
    ADD_FAILURE() << "still failing after 100 refusals";
}

// An operation that returns a new value: the operands are checked after every call, the value
// after the call that gets through, and that value must be all that call kept.
template <typename Result>
struct value_case {
    const char* what;
    int threads;               // 0 leaves the count alone
    std::uint64_t rows, cols;  // of a Matrix result
    std::vector<float> want;
    // Takes the operands by non-const reference, so a call that wrote to them or moved from them
    // would be caught by expect_unchanged.
    std::function<Result(operands&)> call;
};

template <typename Result>
void sweep_value(const value_case<Result>& c) {
    SCOPED_TRACE(c.what);
    // Must outlive the sweep below: its destructor restores the old thread count when this case is
    // done, so the next case isn't affected.
    const thread_count threads(c.threads);
    operands in;
    // Declared outside the call because the value has to survive until the check looks at it.
    std::optional<Result> result;
    std::int64_t live_before = 0;
    sweep(
        [&] {
            // Taken anew at each attempt, while result is still empty. If c.call throws, emplace
            // is never entered and result stays empty, so the baseline never includes an earlier
            // value.
            live_before = live;
            result.emplace(c.call(in));
        },
        [&](bool failed) {
            expect_unchanged(in);
            if (failed) return;
            // Discarded at compile time for a Vector result, whose cases give 0 for rows and cols.
            if constexpr (std::is_same_v<Result, Matrix<float>>) {
                EXPECT_EQ(result->rows, c.rows);
                EXPECT_EQ(result->cols, c.cols);
            }
            EXPECT_EQ(result->data, c.want);
            // Destroying the value must bring live back to the baseline. If it doesn't, the
            // successful call kept memory outside its result, which the check in sweep can't see
            // because it covers refused calls only.
            result.reset();
            EXPECT_EQ(live.load(), live_before);
        });
}

// [[1, 2, 3], [4, 5, 6]] . [[7, 8], [9, 10], [11, 12]]: 1*7 + 2*9 + 3*11 = 58, 1*8 + 2*10 + 3*12
// = 64, 4*7 + 5*9 + 6*11 = 139, 4*8 + 5*10 + 6*12 = 154. b34's first three columns pick a23's
// columns and its last sums them: 1 + 2 + 3 = 6, 4 + 5 + 6 = 15.
const std::vector<float> product23x32 = {58, 64, 139, 154};
const std::vector<float> product23x34 = {1, 2, 3, 6, 4, 5, 6, 15};

using numerics::matadd;
using numerics::matsubtract;

// Each entry follows the field order of value_case. The products defined above must stay above,
// since these entries copy them during static initialisation, which runs in order of definition.
// The "auto" cases rely on the vector's length: two elements match the 2 rows of a23, so 1 + 10 =
// 11 and 4 + 20 = 24 as for "col", while three match its columns, so 1 - 10 = -9 and 2 - 20 = -18
// as for "row".
const value_case<Matrix<float>> matrix_cases[] = {
    {"Matrix(2, 3)", 0, 2, 3, {0, 0, 0, 0, 0, 0}, [](operands&) { return Matrix<float>(2, 3); }},
    {"Matrix copy", 0, 2, 3, {1, 2, 3, 4, 5, 6},
     [](operands& in) { return Matrix<float>(in.a23); }},
    {"matmul", 0, 2, 2, product23x32,
     [](operands& in) { return numerics::matmul(in.a23, in.b32); }},
    {"matmul_rows_omp", 2, 2, 2, product23x32,
     [](operands& in) { return numerics::matmul_rows_omp(in.a23, in.b32); }},
    {"matmul_collapse_omp", 2, 2, 2, product23x32,
     [](operands& in) { return numerics::matmul_collapse_omp(in.a23, in.b32); }},
    // One thread: w = 2 < 4 is serial, w = 4 row-parallel, w = 8 element-parallel.
    {"matmul_auto, serial", 1, 2, 1, {6, 15},
     [](operands& in) { return numerics::matmul_auto(in.a23, in.b31); }},
    {"matmul_auto, rows", 1, 2, 2, product23x32,
     [](operands& in) { return numerics::matmul_auto(in.a23, in.b32); }},
    {"matmul_auto, collapse", 1, 2, 4, product23x34,
     [](operands& in) { return numerics::matmul_auto(in.a23, in.b34); }},
    // a23^T . a23: (0, 0) = 1*1 + 4*4 = 17, (0, 1) = 1*2 + 4*5 = 22, ...; a23 . a23^T: 1 + 4 + 9,
    // 4 + 10 + 18, 16 + 25 + 36.
    {"matmul_transposed_a", 0, 3, 3, {17, 22, 27, 22, 29, 36, 27, 36, 45},
     [](operands& in) { return numerics::matmul_transposed_a(in.a23, in.a23); }},
    {"matmul_transposed_a, 4 wide", 0, 2, 4, {7, 9, 11, 27, 8, 10, 12, 30},
     [](operands& in) { return numerics::matmul_transposed_a(in.b32, in.b34); }},
    {"matmul_transposed_b", 0, 2, 2, {14, 32, 32, 77},
     [](operands& in) { return numerics::matmul_transposed_b(in.a23, in.a23); }},
    {"transpose", 0, 3, 2, {1, 4, 2, 5, 3, 6}, [](operands& in) { return numerics::transpose(in.a23); }},
    {"matadd_rowvec", 0, 2, 3, {11, 22, 33, 14, 25, 36},
     [](operands& in) { return numerics::matadd_rowvec(in.a23, in.v3); }},
    {"matadd_colvec", 0, 2, 3, {11, 12, 13, 24, 25, 26},
     [](operands& in) { return numerics::matadd_colvec(in.a23, in.v2); }},
    {"matsubtract_rowvec", 0, 2, 3, {-9, -18, -27, -6, -15, -24},
     [](operands& in) { return numerics::matsubtract_rowvec(in.a23, in.v3); }},
    {"matsubtract_colvec", 0, 2, 3, {-9, -8, -7, -16, -15, -14},
     [](operands& in) { return numerics::matsubtract_colvec(in.a23, in.v2); }},
    {"matadd row", 0, 2, 3, {11, 22, 33, 14, 25, 36},
     [](operands& in) { return matadd(in.a23, in.v3, "row"); }},
    {"matadd col", 0, 2, 3, {11, 12, 13, 24, 25, 26},
     [](operands& in) { return matadd(in.a23, in.v2, "col"); }},
    {"matadd auto", 0, 2, 3, {11, 12, 13, 24, 25, 26},
     [](operands& in) { return matadd(in.a23, in.v2, "auto"); }},
    {"matsubtract row", 0, 2, 3, {-9, -18, -27, -6, -15, -24},
     [](operands& in) { return matsubtract(in.a23, in.v3, "row"); }},
    {"matsubtract col", 0, 2, 3, {-9, -8, -7, -16, -15, -14},
     [](operands& in) { return matsubtract(in.a23, in.v2, "col"); }},
    {"matsubtract auto", 0, 2, 3, {-9, -18, -27, -6, -15, -24},
     [](operands& in) { return matsubtract(in.a23, in.v3, "auto"); }},
    // 3 / 4 = 0.75, 5 / 2 = 2.5, 6 / 4 = 1.5: every quotient exact.
    {"matdiv row", 0, 2, 3, {1, 1, 0.75f, 4, 2.5f, 1.5f},
     [](operands& in) { return numerics::matdiv(in.a23, in.d3, "row"); }},
    {"matdiv col", 0, 2, 3, {0.5f, 1, 1.5f, 1, 1.25f, 1.5f},
     [](operands& in) { return numerics::matdiv(in.a23, in.d2, "col"); }},
};

// The two zeros after the thread count are the unused rows and cols. For matsum, "row" yields a
// vector shaped like a row, 1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9, and "col" one sum per row, 6 and 15.
// For max, "cols" yields one value per column: 1 from (1, -4), 0 from (-2, -5), 3 from (3, -6).
const value_case<Vector<float>> vector_cases[] = {
    {"Vector(4)", 0, 0, 0, {0, 0, 0, 0}, [](operands&) { return Vector<float>(4); }},
    {"Vector copy", 0, 0, 0, {10, 20, 30}, [](operands& in) { return Vector<float>(in.v3); }},
    {"get_row", 0, 0, 0, {4, 5, 6}, [](operands& in) { return in.a23.get_row(1); }},
    {"matsum row", 0, 0, 0, {5, 7, 9},
     [](operands& in) { return numerics::matsum(in.a23, "row"); }},
    {"matsum col", 0, 0, 0, {6, 15}, [](operands& in) { return numerics::matsum(in.a23, "col"); }},
    // The running maximum starts at 0: the all-negative row gives 0, not -4.
    {"max rows", 0, 0, 0, {3, 0}, [](operands& in) { return numerics::max(in.signs, "rows"); }},
    {"max cols", 0, 0, 0, {1, 0, 3}, [](operands& in) { return numerics::max(in.signs, "cols"); }},
};

}  // namespace

// Each case gets its own operands and result inside sweep_value, so the order of the entries
// doesn't matter.
TEST(alloc_failure, values) {
    for (const auto& c : matrix_cases) sweep_value(c);
    for (const auto& c : vector_cases) sweep_value(c);
}

// Copy assignment and resize change their target only once the new store exists.
TEST(alloc_failure, in_place) {
    // Const and shared by the blocks below as source and expected value; the last line of the test
    // confirms that it still holds the original numbers.
    const operands in;
    {
        SCOPED_TRACE("Matrix copy assignment");
        // Smaller than the source, 2 elements against 6, so the assignment can't reuse the
        // target's store and has to allocate.
        Matrix<float> target = make(1, 2, {7, 8});
        // The target isn't reset between attempts. The check after each refusal shows that it
        // still has its old contents, so the next attempt starts from the same state.
        sweep([&] { target = in.a23; },
              [&](bool failed) { expect_same(target, failed ? make(1, 2, {7, 8}) : in.a23); });
    }
    {
        SCOPED_TRACE("Vector copy assignment");
        Vector<float> target = make({7});
        sweep([&] { target = in.v3; }, [&](bool failed) {
            EXPECT_EQ(target.data, failed ? std::vector<float>{7} : in.v3.data);
        });
    }
    {
        SCOPED_TRACE("Matrix::resize");
        Matrix<float> target = in.a23;
        sweep([&] { target.resize(4, 3); }, [&](bool failed) {
            // Growing from 6 to 12 elements keeps the old ones at the front and fills the rest
            // with zeros. The width stays 3, so the first two rows read as before.
            expect_same(target, failed ? in.a23 : make(4, 3, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
        });
    }
    {
        SCOPED_TRACE("Vector::resize");
        Vector<float> target = in.v2;
        sweep([&] { target.resize(5); }, [&](bool failed) {
            EXPECT_EQ(target.data, failed ? in.v2.data : (std::vector<float>{10, 20, 0, 0, 0}));
        });
    }
    expect_unchanged(in);
}

TEST(alloc_failure, dense_layer) {
    {
        SCOPED_TRACE("constructor");
        std::optional<neural_networks::dense_layer<float>> layer;
        // When the constructor throws, the members already built are destroyed and the optional
        // stays empty; the live count in sweep shows whether their memory came back.
        sweep([&] { layer.emplace(2, 3); }, [&](bool failed) {
            EXPECT_EQ(layer.has_value(), !failed);
            if (failed) return;
            // A layer with 2 inputs and 3 outputs has a 2 x 3 weight matrix and one bias per
            // output. The weights are checked for shape only, not for their values.
            EXPECT_EQ(layer->weights.rows, 2u);
            EXPECT_EQ(layer->weights.cols, 3u);
            EXPECT_EQ(layer->weights.data.size(), 6u);
            EXPECT_EQ(layer->biases.data, (std::vector<float>{0, 0, 0}));
            // An empty matrix, as no forward has run yet.
            expect_same(layer->output, Matrix<float>());
        });
    }
    for (int threads : {1, 2}) {
        SCOPED_TRACE("forward, " + std::to_string(threads) + " threads");
        // Lives for one pass of the loop, so the saved count is back before the next pass sets its
        // own.
        const thread_count count(threads);
        neural_networks::dense_layer<float> layer(2, 3);
        layer.weights.data = {1, 2, 3, 4, 5, 6};
        layer.biases.data = {10, 20, 30};
        // A zero input makes the output equal to the biases, {10, 20, 30}. That gives a known old
        // output to find after a refusal, with one row where the swept call needs two.
        layer.forward(make(1, 2, {0, 0}));
        const Matrix<float> input = make(2, 2, {1, 1, 2, 0.5f});
        sweep([&] { layer.forward(input); }, [&](bool failed) {
            // Row 0: 1*1 + 1*4 + 10 = 15, 1*2 + 1*5 + 20 = 27, 1*3 + 1*6 + 30 = 39.
            // Row 1: 2*1 + 0.5*4 + 10 = 14, 2*2 + 0.5*5 + 20 = 26.5, 2*3 + 0.5*6 + 30 = 39.
            expect_same(layer.output, failed ? make(1, 3, {10, 20, 30})
                                             : make(2, 3, {15, 27, 39, 14, 26.5f, 39}));
            expect_same(layer.weights, make(2, 3, {1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(layer.biases.data, (std::vector<float>{10, 20, 30}));
            expect_same(input, make(2, 2, {1, 1, 2, 0.5f}));
        });
    }
}

TEST(alloc_failure, activations) {
    // Neither default constructor allocates: there is nothing to refuse.
    const std::int64_t before = total;
    {
        const neural_networks::activation_relu<float> relu;
        const neural_networks::activation_softmax<float> softmax;
    }
    // Compares total and not live: memory taken and freed again within the block would leave live
    // unchanged.
    EXPECT_EQ(total.load(), before);

    {
        SCOPED_TRACE("relu forward");
        neural_networks::activation_relu<float> relu;
        // Leaves a 1 x 1 output behind, so an output kept after a refusal can be told from an
        // empty one and from the new 2 x 3 one.
        relu.forward(make(1, 1, {5}));
        const Matrix<float> input = make(2, 3, {-1.5f, 0, 2, 3, -0.0f, -7});
        sweep([&] { relu.forward(input); }, [&](bool failed) {
            expect_same(relu.output, failed ? make(1, 1, {5}) : make(2, 3, {0, 0, 2, 3, -0.0f, 0}));
            if (!failed) {
                // The equality above accepts either zero, so the sign bit is tested separately: an
                // input of -0.0f must come out as -0.0f.
                EXPECT_TRUE(std::signbit(relu.output.data[4]));
            }
            expect_same(input, make(2, 3, {-1.5f, 0, 2, 3, -0.0f, -7}));
        });
    }

    SCOPED_TRACE("softmax forward");
    neural_networks::activation_softmax<float> softmax;
    // Before: a 1 x 2 row of equal scores, every field [0.5, 0.5] but exp_values [1, 1].
    softmax.forward(make(1, 2, {4, 4}));
    const Matrix<float> old_exp = make(1, 2, {1, 1}), old_probabilities = make(1, 2, {0.5f, 0.5f});
    // Confirms the starting state before the sweep, because the checks below judge each field as
    // either this old value or the new one.
    expect_same(softmax.exp_values, old_exp);
    expect_same(softmax.probabilities, old_probabilities);
    // After: row [1, 2, 3] is shifted by 3, row [0, 0, 0] gives exactly 1/3 three times.
    const Matrix<float> input = make(2, 3, {1, 2, 3, 0, 0, 0});
    // The expected values repeat the float arithmetic, terms added in column order, because they
    // are compared exactly. After the shift the row is -2, -1, 0, and exp(0) supplies the 1.
    const float e0 = std::exp(-2.0f), e1 = std::exp(-1.0f), sum = e0 + e1 + 1.0f;
    const Matrix<float> new_exp = make(2, 3, {e0, e1, 1, 1, 1, 1});
    const Matrix<float> new_probabilities =
        make(2, 3, {e0 / sum, e1 / sum, 1 / sum, 1 / 3.0f, 1 / 3.0f, 1 / 3.0f});
    // Fields are replaced in declaration order and only once complete: a refused call leaves
    // each either as it was or replaced, and never a later one replaced before an earlier.
    int replaced_before = 0;
    sweep([&] { softmax.forward(input); }, [&](bool failed) {
        // Old and new stores differ in length, 2 against 6 elements, so equality with the new data
        // tells reliably whether a field has been replaced.
        const bool exp_new = softmax.exp_values.data == new_exp.data;
        const bool probabilities_new = softmax.probabilities.data == new_probabilities.data;
        // Checks the shape as well, and rejects a field that is neither wholly old nor wholly new.
        expect_same(softmax.exp_values, exp_new ? new_exp : old_exp);
        expect_same(softmax.probabilities,
                    probabilities_new ? new_probabilities : old_probabilities);
        // The output is stricter than the other two fields: every refused call must leave it old,
        // so it changes only when the call succeeds.
        expect_same(softmax.output, failed ? old_probabilities : new_probabilities);
        EXPECT_TRUE(exp_new || !probabilities_new) << "probabilities replaced before exp_values";
        const int replaced = exp_new + probabilities_new;
        // A larger k refuses a later allocation, so the call gets at least as far as before.
        // Fields replaced by an earlier attempt aren't put back either, so the number of new
        // fields can go from 0 to 1 to 2 but not down.
        EXPECT_GE(replaced, replaced_before) << "a later refusal replaced fewer fields";
        replaced_before = replaced;
        if (!failed) {
            EXPECT_EQ(replaced, 2);
        }
        expect_same(input, make(2, 3, {1, 2, 3, 0, 0, 0}));
    });
}

TEST(alloc_failure, spiral_data) {
    // Both outputs start smaller than needed, 6 elements against 16 here and 3 against 8 in y, so
    // resizing them has to allocate.
    utils::Matrix<float> X = make(3, 2, {1, 2, 3, 4, 5, 6});
    utils::Vector<double> y;
    y.data = {7, 8, 9};
    // A copy of the whole engine state. Comparing engines draws nothing, so the checks don't
    // disturb the sequence they verify.
    std::mt19937 before = utils::rng();
    sweep([&] { neural_networks::create_spital_data(4, 2, X, y); }, [&](bool failed) {
        if (failed) {
            // A refused resize comes before the first draw, and leaves both outputs as they were.
            expect_same(X, make(3, 2, {1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(y.data, (std::vector<double>{7, 8, 9}));
            EXPECT_EQ(utils::rng(), before);
            return;
        }
        EXPECT_EQ(X.rows, 8u);
        EXPECT_EQ(X.cols, 2u);
        EXPECT_EQ(X.data.size(), 16u);
        // Four points for each of two classes make 8 rows, labelled class by class.
        EXPECT_EQ(y.data, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
        // Success must advance the engine by exactly 16 steps, two for each of the 8 points.
        // Moving the copy on by the same number makes the two states equal again.
        before.discard(16);
        EXPECT_EQ(utils::rng(), before);
    });
}

// Every backward builds its gradients whole before it replaces a field, so a refused call leaves
// the latest gradients in place; the fields that forward set are only read.
TEST(alloc_failure, training) {
    // Kept apart from y, so that the end of the test can show that no backward or forward changed
    // the labels.
    const std::vector<double> labels = {1, 0};
    utils::Vector<double> y;
    y.data = labels;
    const Matrix<float> ones = make(2, 2, {1, 1, 1, 1});
    {
        SCOPED_TRACE("dense_layer::backward");
        neural_networks::dense_layer<float> layer(3, 2);
        layer.weights.data = {1, 2, 3, 4, 5, 6};
        // Needed before backward, which computes dweights from the inputs stored here.
        layer.forward(make(2, 3, {1, 2, 3, 4, 5, 6}));
        // The latest backward left dinputs out, so this one must make room for them (a backward
        // of a shape the layer has seen allocates nothing).
        layer.compute_dinputs = false;
        // A zero gradient gives old values that differ from the ones expected below, so a field
        // replaced too early would show.
        layer.backward(make(2, 2, {0, 0, 0, 0}));
        layer.compute_dinputs = true;
        // Copied before the sweep, because making the copy allocates; each refusal is then checked
        // against this snapshot.
        const neural_networks::dense_layer<float> before = layer;
        sweep([&] { layer.backward(ones); }, [&](bool failed) {
            // inputs^T . ones: column sums of the inputs in both columns: 1 + 4, 2 + 5, 3 + 6;
            // ones . weights^T: the weights' row sums in both rows: 1 + 2, 3 + 4, 5 + 6.
            expect_same(layer.dweights, failed ? before.dweights : make(3, 2, {5, 5, 7, 7, 9, 9}));
            // The bias gradient is the column sum of the incoming gradient: 1 + 1 = 2 for each
            // output.
            EXPECT_EQ(layer.dbiases.data, failed ? before.dbiases.data : (std::vector<float>{2, 2}));
            expect_same(layer.dinputs, failed ? before.dinputs : make(2, 3, {3, 7, 11, 3, 7, 11}));
            expect_same(layer.inputs, before.inputs);
            expect_same(layer.output, before.output);
        });
    }
    {
        SCOPED_TRACE("activation_relu::backward");
        neural_networks::activation_relu<float> relu;
        relu.forward(make(2, 2, {-1, 1, 2, -2}));
        sweep([&] { relu.backward(ones); }, [&](bool failed) {
            // The gradient of 1 passes where the forward input was positive and is stopped
            // elsewhere: inputs -1, 1, 2, -2 give 0, 1, 1, 0.
            expect_same(relu.dinputs, failed ? Matrix<float>() : make(2, 2, {0, 1, 1, 0}));
        });
    }
    {
        SCOPED_TRACE("activation_softmax::backward");
        neural_networks::activation_softmax<float> softmax;
        softmax.forward(make(2, 2, {0, 0, 0, 0}));
        // p = 1/2 everywhere, <ones, p> = 1: 0.5 * (1 - 1) = 0.
        sweep([&] { softmax.backward(ones); }, [&](bool failed) {
            // The expected gradient is all zeros, but its 2 x 2 shape still tells it from the
            // empty matrix that a refused call must leave.
            expect_same(softmax.dinputs, failed ? Matrix<float>() : make(2, 2, {0, 0, 0, 0}));
        });
    }
    const Matrix<float> halves = make(2, 2, {0.5f, 0.5f, 0.5f, 0.5f});
    {
        SCOPED_TRACE("loss backward");
        neural_networks::loss_categorical_crossentropy<float> loss;
        // -1 / (2 * 0.5) at each label.
        sweep([&] { loss.backward(halves, y); }, [&](bool failed) {
            // Row 0 has label 1 and row 1 has label 0, so the -1 stands in the second column of
            // the first row and the first column of the second.
            expect_same(loss.dinputs, failed ? Matrix<float>() : make(2, 2, {0, -1, -1, 0}));
        });
    }
    {
        SCOPED_TRACE("fused forward and backward");
        neural_networks::activation_softmax_loss_categorical_crossentropy<float> fused;
        // Equal scores shift to 0 within each row, so the exponentials are exactly 1 and both
        // probabilities exactly 0.5.
        const Matrix<float> scores = make(2, 2, {3, 3, 3, 3});
        sweep([&] { fused.forward(scores, y); }, [&](bool failed) {
            expect_same(fused.output, failed ? Matrix<float>() : halves);
            expect_same(fused.activation.exp_values, failed ? Matrix<float>() : ones);
            expect_same(scores, make(2, 2, {3, 3, 3, 3}));
        });
        // (0.5 - onehot) / 2.
        sweep([&] { fused.backward(halves, y); }, [&](bool failed) {
            // Row 0 has label 1: (0.5 - 0) / 2 = 0.25 and (0.5 - 1) / 2 = -0.25. Row 1 has label
            // 0, so the two values change places. The divisor is the number of rows.
            expect_same(fused.dinputs, failed ? Matrix<float>() : make(2, 2, {0.25f, -0.25f, -0.25f, 0.25f}));
        });
    }
    {
        SCOPED_TRACE("optimizer constructors");
        // Declared before the optimizer, which receives a pointer to it, so the layer is destroyed
        // after it.
        neural_networks::dense_layer<float> layer(2, 2);
        std::optional<neural_networks::optimizer_adam<float>> adam;
        // The list of layer pointers is built inside the call, so its own allocation is among
        // those refused and must be freed like the rest.
        sweep([&] { adam.emplace(std::vector<neural_networks::dense_layer<float>*>{&layer}); },
              [&](bool failed) { EXPECT_EQ(adam.has_value(), !failed); });
    }
    EXPECT_EQ(y.data, labels);
    expect_same(halves, make(2, 2, {0.5f, 0.5f, 0.5f, 0.5f}));
}

// The layers, losses and optimizers beyond the spiral's: each refused call leaves the fields
// its success would replace as they were (and dropout draws nothing before its stores exist).
TEST(alloc_failure, more_layers) {
    const Matrix<float> input = make(2, 2, {-1, 0, 2, 4});
    const Matrix<float> ones = make(2, 2, {1, 1, 1, 1});
    {
        SCOPED_TRACE("sigmoid forward and backward");
        neural_networks::activation_sigmoid<float> sigmoid;
        // Zero scores make each sigmoid exactly 0.5, which keeps the expected output and gradient
        // exact.
        const Matrix<float> zeros(2, 2);
        sweep([&] { sigmoid.forward(zeros); }, [&](bool failed) {
            expect_same(sigmoid.output, failed ? Matrix<float>() : make(2, 2, {0.5f, 0.5f, 0.5f, 0.5f}));
        });
        // 1 * (1 - 0.5) * 0.5.
        sweep([&] { sigmoid.backward(ones); }, [&](bool failed) {
            expect_same(sigmoid.dinputs, failed ? Matrix<float>() : make(2, 2, {0.25f, 0.25f, 0.25f, 0.25f}));
        });
    }
    {
        SCOPED_TRACE("linear forward and backward");
        neural_networks::activation_linear<float> linear;
        sweep([&] { linear.forward(input); },
              [&](bool failed) { expect_same(linear.output, failed ? Matrix<float>() : input); });
        sweep([&] { linear.backward(ones); },
              [&](bool failed) { expect_same(linear.dinputs, failed ? Matrix<float>() : ones); });
    }
    for (const bool training : {true, false}) {
        SCOPED_TRACE(training ? "dropout forward, training" : "dropout forward, inference");
        neural_networks::dropout_layer<float> dropout(0.5f);
        // The engine's state before the layer runs; any draw made by a refused call would make the
        // two differ.
        std::mt19937 before = utils::rng();
        sweep([&] { dropout.forward(input, training); }, [&](bool failed) {
            if (failed) {
                EXPECT_EQ(utils::rng(), before);
                expect_same(dropout.output, Matrix<float>());
                expect_same(dropout.mask, Matrix<float>());
                return;
            }
            EXPECT_EQ(dropout.mask.data.size(), 4u);
            // Training takes one draw for each of the 4 elements and inference none, yet both must
            // leave a mask of 4 elements.
            if (training) before.discard(4);
            EXPECT_EQ(utils::rng(), before);
        });
        // The mask is random in training, so the expected gradient comes from the layer itself: a
        // gradient of ones times the mask is the mask.
        const Matrix<float> mask = dropout.mask;
        sweep([&] { dropout.backward(ones); }, [&](bool failed) {
            expect_same(dropout.dinputs, failed ? Matrix<float>() : mask);
        });
    }
    {
        SCOPED_TRACE("regularized dense_layer, He draws");
        std::optional<neural_networks::dense_layer<float>> layer;
        sweep([&] { layer.emplace(2, 2, 0.5f, 0.25f, 1.0f, 0.5f, neural_networks::initialization::he); },
              [&](bool failed) { EXPECT_EQ(layer.has_value(), !failed); });
        // Replaces the drawn weights with known ones so that the penalty terms can be computed by
        // hand.
        layer->weights.data = {1, 2, 3, 4};
        // The identity as input makes inputs^T . ones a matrix of ones, which leaves the weight
        // penalties easy to see in the result.
        layer->forward(make(2, 2, {1, 0, 0, 1}));
        // inputs^T . ones = (1, 1, 1, 1) + 0.5 sign(w) + 0.5 w; ones' column sums (2, 2) + 0 + 0.
        sweep([&] { layer->backward(ones); }, [&](bool failed) {
            // For the last weight, 4, this gives 1 + 0.5 + 0.5 * 4 = 3.5. The bias penalties add
            // nothing, since the biases are still 0.
            expect_same(layer->dweights, failed ? Matrix<float>() : make(2, 2, {2, 2.5f, 3, 3.5f}));
            EXPECT_EQ(layer->dbiases.data, failed ? std::vector<float>{} : (std::vector<float>{2, 2}));
        });
    }
}

TEST(alloc_failure, more_losses) {
    // One row with two outputs; the gradients below are divided by 2. Both matrices serve all
    // three losses and are compared with their original values at the end.
    const Matrix<float> p = make(1, 2, {0.5f, 0.5f}), y = make(1, 2, {1, 0});
    {
        SCOPED_TRACE("binary cross-entropy backward");
        neural_networks::loss_binary_crossentropy<float> loss;
        // -(1 / 0.5) / 2, (1 / 0.5) / 2.
        sweep([&] { loss.backward(p, y); },
              [&](bool failed) { expect_same(loss.dinputs, failed ? Matrix<float>() : make(1, 2, {-1, 1})); });
    }
    {
        SCOPED_TRACE("squared error backward");
        neural_networks::loss_mean_squared_error<float> loss;
        // -2 (1 - 0.5) / 2, -2 (0 - 0.5) / 2.
        sweep([&] { loss.backward(p, y); }, [&](bool failed) {
            expect_same(loss.dinputs, failed ? Matrix<float>() : make(1, 2, {-0.5f, 0.5f}));
        });
    }
    {
        SCOPED_TRACE("absolute error backward");
        neural_networks::loss_mean_absolute_error<float> loss;
        sweep([&] { loss.backward(p, y); }, [&](bool failed) {
            // The sign of the error over the 2 outputs: -1 / 2 for 1 against 0.5, and 1 / 2 for 0
            // against 0.5. The squared error gives the same numbers because its 2 * 0.5 is also 1.
            expect_same(loss.dinputs, failed ? Matrix<float>() : make(1, 2, {-0.5f, 0.5f}));
        });
    }
    expect_same(p, make(1, 2, {0.5f, 0.5f}));
    expect_same(y, make(1, 2, {1, 0}));
}

TEST(alloc_failure, more_optimizers) {
    // Shared by the three optimizers and declared first, so it outlives them. They are only
    // constructed here and no update is run.
    neural_networks::dense_layer<float> layer(2, 2);
    using layers = std::vector<neural_networks::dense_layer<float>*>;
    {
        SCOPED_TRACE("adagrad");
        std::optional<neural_networks::optimizer_adagrad<float>> adagrad;
        sweep([&] { adagrad.emplace(layers{&layer}); },
              [&](bool failed) { EXPECT_EQ(adagrad.has_value(), !failed); });
    }
    {
        SCOPED_TRACE("rmsprop");
        std::optional<neural_networks::optimizer_rmsprop<float>> rmsprop;
        sweep([&] { rmsprop.emplace(layers{&layer}); },
              [&](bool failed) { EXPECT_EQ(rmsprop.has_value(), !failed); });
    }
    {
        SCOPED_TRACE("sgd over parameters");
        std::optional<neural_networks::optimizer_sgd<float>> sgd;
        // Built before the sweep, unlike the layer lists above, so only allocations made while
        // constructing the optimizer from it can be refused.
        const auto list = neural_networks::parameters(layer);
        sweep([&] { sgd.emplace(list); }, [&](bool failed) { EXPECT_EQ(sgd.has_value(), !failed); });
    }
}

// The readers build the whole table or image set before they return it, so a refused
// allocation anywhere leaves nothing behind. (zlib allocates with malloc, out of reach here.)
TEST(alloc_failure, readers) {
    const std::string csv = "x,\"y\"\n1,a\n2.5,b\n3,a\n";
    // Declared outside the call so the values reach the check. They are filled on the successful
    // attempt only, and so don't upset the live count of the refused ones.
    std::vector<float> features, numbers;
    io::class_column classes;
    sweep(
        [&] {
            // Moved out only once all are made, so a refusal leaves the last results alone.
            io::byte_stream in(csv, "t.csv");
            // Read from a stream made anew for each attempt, so a read that was cut short leaves
            // no position behind for the next one.
            const io::table t = io::read_csv(in);
            utils::Matrix<float> m = t.features({"x"});
            utils::Vector<float> v = t.numbers("x");
            io::class_column c = t.classes("y");
            features = std::move(m.data);
            numbers = std::move(v.data);
            classes = std::move(c);
        },
        [&](bool failed) {
            if (failed) return;
            EXPECT_EQ(features, (std::vector<float>{1, 2.5f, 3}));
            // The same column read as a feature matrix and as a vector of numbers must give the
            // same values.
            EXPECT_EQ(numbers, features);
            EXPECT_EQ(classes.names, (std::vector<std::string>{"a", "b"}));
            // Each label is the index of the row's class in names: the rows a, b, a give 0, 1, 0.
            EXPECT_EQ(classes.labels.data, (std::vector<std::uint32_t>{0, 1, 0}));
        });
    // Two 1 x 2 images; a label file of two labels.
    const std::string images("\0\0\x08\x03\0\0\0\x02\0\0\0\x01\0\0\0\x02\x01\x02\x03\xff", 20);
    // The explicit lengths, 20 above and 10 here, are needed because the data holds zero bytes:
    // without them the string constructor would stop at the first byte and yield an empty string.
    const std::string labels("\0\0\x08\x01\0\0\0\x02\x01\x00", 10);
    std::vector<float> pixels;
    std::vector<std::uint32_t> label_values;
    sweep(
        [&] {
            io::byte_stream image_bytes(images, "i.idx"), label_bytes(labels, "l.idx");
            io::idx_images got = io::read_idx_images(image_bytes);
            // The 2 passed here agrees with the number of labels in the file and with the number
            // of images.
            utils::Vector<std::uint32_t> got_labels = io::read_idx_labels(label_bytes, 2);
            pixels = std::move(got.pixels.data);
            label_values = std::move(got_labels.data);
        },
        [&](bool failed) {
            if (failed) return;
            // The pixel bytes come out as unscaled values from 0 to 255; the last one, 0xff, must
            // read as 255 and not as a negative char.
            EXPECT_EQ(pixels, (std::vector<float>{1, 2, 3, 255}));
            EXPECT_EQ(label_values, (std::vector<std::uint32_t>{1, 0}));
        });
}
