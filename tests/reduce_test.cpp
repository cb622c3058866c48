#include "linalg/reduce.hpp"
#include "tests/allocation_watch.hpp"
#include "tests/test_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using utils::Matrix;
using utils::Vector;
using testing::StrEq;
using testing::ThrowsMessage;
using namespace std::string_literals;

namespace {

void expect_unchanged(const Matrix<float>& m, const Matrix<float>& before) {
    EXPECT_EQ(m.rows, before.rows);
    EXPECT_EQ(m.cols, before.cols);
    expect_elements(m.data, before.data);
}

// [[1, 2, 3], [4, 5, 6]] and [[1, -2, 3], [-4, -5, -6]].
const Matrix<float> a23 = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
const Matrix<float> signs23 = make_matrix(2, 3, {1, -2, 3, -4, -5, -6});
const Matrix<float> a03 = make_matrix(0, 3, {});
const Matrix<float> a30 = make_matrix(3, 0, {});
const Matrix<float> a00 = make_matrix(0, 0, {});

}  // namespace

// Read only, yet the matrix is taken by non-constant reference: a constant one does not bind.
static_assert(std::is_invocable_v<decltype(&numerics::matsum<float>), Matrix<float>&, std::string>);
static_assert(
    !std::is_invocable_v<decltype(&numerics::matsum<float>), const Matrix<float>&, std::string>);

struct reduce_case {
    const char* what;
    Matrix<float> m;
    const char* mode;
    std::vector<float> want;
};

const reduce_case matsum_cases[] = {
    {"row: down the columns", a23, "row", {5, 7, 9}},  // 1+4, 2+5, 3+6
    {"col: along the rows", a23, "col", {6, 15}},      // 1+2+3, 4+5+6
    {"row, 0 x 3", a03, "row", {0, 0, 0}},
    {"col, 0 x 3", a03, "col", {}},
    {"row, 3 x 0", a30, "row", {}},
    {"col, 3 x 0", a30, "col", {0, 0, 0}},
    {"row, 0 x 0", a00, "row", {}},
    // Sequential in float, where 1e8 + 1 = 1e8 (the spacing there is 8):
    // (1e8 + 1) - 1e8 = 0; (1 + 1e8) - 1e8 = 0; (1e8 - 1e8) + 1 = 1. A wider or compensated
    // sum gives 1 for all three, a reversed one gives 1, 1, 0.
    {"col, 1e8 + 1 first", make_matrix(1, 3, {1e8f, 1, -1e8f}), "col", {0}},
    {"col, 1 + 1e8 first", make_matrix(1, 3, {1, 1e8f, -1e8f}), "col", {0}},
    {"col, 1e8 - 1e8 first", make_matrix(1, 3, {1e8f, -1e8f, 1}), "col", {1}},
    {"row, 1e8 + 1 first", make_matrix(3, 1, {1e8f, 1, -1e8f}), "row", {0}},
    {"row, 1e8 - 1e8 first", make_matrix(3, 1, {1e8f, -1e8f, 1}), "row", {1}},
    // Each sum starts at +0, and +0 + -0 = +0: not the first element's -0.
    {"col, all -0", make_matrix(1, 2, {-0.0f, -0.0f}), "col", {0}},
};

TEST(matsum, values) {
    for (const auto& c : matsum_cases) {
        SCOPED_TRACE(c.what);
        Matrix<float> m = c.m;
        expect_elements(numerics::matsum(m, c.mode).data, c.want);
        expect_unchanged(m, c.m);
    }
}

const std::string matsum_bad_words[] = {"rows", "cols", "Row", "COL", "row ", " col",
                                        "",     "auto", "r",   "row\0"s};

TEST(matsum, words) {
    const Matrix<float>* matrices[] = {&a23, &a00};
    for (const auto& word : matsum_bad_words) {
        SCOPED_TRACE(testing::PrintToString(word));
        for (const Matrix<float>* source : matrices) {
            Matrix<float> m = *source;
            EXPECT_THAT([&] { numerics::matsum(m, word); },
                        ThrowsMessage<std::runtime_error>(
                            StrEq("matsum: choose sum by: 'row' or 'col'")));
            expect_unchanged(m, *source);
        }
    }
}

const reduce_case max_cases[] = {
    {"rows", signs23, "rows", {3, 0}},  // 0 vs 1, -2, 3; 0 vs -4, -5, -6 stays 0
    {"cols", signs23, "cols", {1, 0, 3}},
    {"rows, all negative", make_matrix(1, 2, {-1, -2}), "rows", {0}},
    {"cols, all negative", make_matrix(2, 1, {-1, -2}), "cols", {0}},
    {"rows, -inf", make_matrix(1, 1, {-infinity}), "rows", {0}},
    {"cols, inf", make_matrix(2, 1, {-1, infinity}), "cols", {infinity}},
    {"rows, 0 x 3", a03, "rows", {}},
    {"cols, 0 x 3", a03, "cols", {0, 0, 0}},
    {"rows, 3 x 0", a30, "rows", {0, 0, 0}},
    {"cols, 3 x 0", a30, "cols", {}},
    {"cols, 0 x 0", a00, "cols", {}},
};

TEST(max, values) {
    for (const auto& c : max_cases) {
        SCOPED_TRACE(c.what);
        expect_elements(numerics::max(c.m, c.mode).data, c.want);
    }
}

// m = (m > x) ? m : x from m = +0: a comparison with NaN is false, so NaN replaces m and the
// next element replaces NaN; an equal element replaces m, so zeros take the last zero's sign.
const reduce_case max_special_cases[] = {
    {"NaN then 1", make_matrix(1, 2, {qnan, 1}), "rows", {1}},
    {"1 then NaN", make_matrix(1, 2, {1, qnan}), "rows", {qnan}},
    {"NaN then -1: not 0", make_matrix(1, 2, {qnan, -1}), "rows", {-1}},
    {"NaN alone", make_matrix(1, 1, {qnan}), "rows", {qnan}},
    {"NaN in the middle", make_matrix(1, 3, {5, qnan, 2}), "rows", {2}},
    {"cols, NaN last", make_matrix(2, 2, {qnan, 1, 1, qnan}), "cols", {1, qnan}},
    {"all -0", make_matrix(1, 2, {-0.0f, -0.0f}), "rows", {-0.0f}},
    {"+0 then -0", make_matrix(1, 2, {0, -0.0f}), "rows", {-0.0f}},
    {"-0 then +0", make_matrix(1, 2, {-0.0f, 0}), "rows", {0}},
    {"-1 then -0", make_matrix(1, 2, {-1, -0.0f}), "rows", {-0.0f}},
    {"cols, -0 down a column", make_matrix(2, 2, {-0.0f, 1, -0.0f, -0.0f}), "cols", {-0.0f, 1}},
};

TEST(max, special) {
    for (const auto& c : max_special_cases) {
        SCOPED_TRACE(c.what);
        expect_elements(numerics::max(c.m, c.mode).data, c.want);
    }
}

const std::string max_bad_words[] = {"row", "col", "Rows", "ROWS", "Cols", "rows ", " cols",
                                     "",    "auto", "rowsx", "rows\0"s};

TEST(max, words) {
    const Matrix<float> with_nan = make_matrix(1, 2, {qnan, -0.0f});
    const Matrix<float>* matrices[] = {&a23, &a00, &with_nan};
    for (const auto& word : max_bad_words) {
        SCOPED_TRACE(testing::PrintToString(word));
        for (const Matrix<float>* source : matrices) {
            const Matrix<float> m = *source;
            EXPECT_THAT([&] { numerics::max(m, word); },
                        ThrowsMessage<std::runtime_error>(StrEq("max: choose 'rows or 'cols'")));
            expect_unchanged(m, *source);
        }
    }
    // The input is also unchanged by a call that succeeds.
    expect_elements(numerics::max(with_nan, "rows").data, {-0.0f});
    expect_unchanged(with_nan, make_matrix(1, 2, {qnan, -0.0f}));
}

TEST(reduce, allocation) {
    // 512 x 512: the matrix is 1 MiB, a result 2 KiB; nothing else in a call comes near 2 KiB.
    Matrix<float> big(512, 512);
    const Matrix<float> before = big;
    constexpr std::size_t result_bytes = 512 * sizeof(float);

    // Exactly one allocation, the result: the matrix is read where it lies.
    const auto requests = [&](auto call) {
        Vector<float> result;
        const watch_allocations watch(result_bytes, false);
        result = call();
        return watch.requests();
    };
    EXPECT_EQ(requests([&] { return numerics::matsum(big, "row"); }), 1u);
    EXPECT_EQ(requests([&] { return numerics::matsum(big, "col"); }), 1u);
    EXPECT_EQ(requests([&] { return numerics::max(big, "rows"); }), 1u);
    EXPECT_EQ(requests([&] { return numerics::max(big, "cols"); }), 1u);

    // With the result refused, a wrong word must still give its own message: it is judged first.
    const auto refused = [&](auto call) {
        return [call] {
            const watch_allocations watch(result_bytes, true);
            call();
        };
    };
    EXPECT_THAT(refused([&] { numerics::matsum(big, "rows"); }),
                ThrowsMessage<std::runtime_error>(StrEq("matsum: choose sum by: 'row' or 'col'")));
    EXPECT_THAT(refused([&] { numerics::max(big, "row"); }),
                ThrowsMessage<std::runtime_error>(StrEq("max: choose 'rows or 'cols'")));
    EXPECT_THAT(refused([&] { numerics::matsum(big, "col"); }), testing::Throws<std::bad_alloc>());
    EXPECT_THAT(refused([&] { numerics::max(big, "cols"); }), testing::Throws<std::bad_alloc>());
    expect_unchanged(big, before);
}
