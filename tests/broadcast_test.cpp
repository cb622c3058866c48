/*
 * Checks adding, subtracting and dividing a matrix by a vector laid along its rows or columns, at
 * three levels: kernels that change the matrix in place, forms that return a new one, and
 * dispatchers that choose a form by a mode word. The cases sit in constant tables; the kernel test
 * checks its own, and the tests of the returning functions go through expect_outcome, which also
 * checks that the operands are unchanged. Expected errors are compared as whole messages, so the
 * wording and the order in which checks fire are both pinned. The last test uses the replaced
 * operator new to count or refuse matrix-sized allocations, which shows where the copy falls
 * relative to the checks.
 */
#include "linalg/broadcast.hpp"
#include "tests/allocation_watch.hpp"
#include "tests/test_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using utils::Matrix;
using utils::Vector;
using testing::StrEq;
using testing::ThrowsMessage;
using namespace std::string_literals;

namespace {

// The braces at the call sites build the std::vector from a list of values, so make_vector({1}) is
// one entry equal to 1, not a size, and make_vector({}) is empty.
Vector<float> make_vector(std::vector<float> data) {
    Vector<float> v;
    v.data = std::move(data);
    return v;
}

// Runs call(m, v): it must throw `message` whole or, when message is null, return a matrix of
// m's shape holding `want`. Either way m and v must be as they were.
template <typename Call>
void expect_outcome(Call call, const Matrix<float>& m, const Vector<float>& v,
                    const std::vector<float>& want, const char* message) {
    // Snapshots are taken before the call, so the comparisons at the end also cover a call that
    // throws partway through.
    const Matrix<float> m_before = m;
    const Vector<float> v_before = v;
    if (message != nullptr) {
        // StrEq compares the whole text, so an added prefix or suffix fails. So does an exception
        // not derived from std::runtime_error, or no exception at all.
        EXPECT_THAT([&] { call(m, v); }, ThrowsMessage<std::runtime_error>(StrEq(message)));
    } else {
        const Matrix<float> result = call(m, v);
        // The shape needs its own check: a 0 x 3 and a 3 x 0 result both hold no elements, so
        // comparing the data could not tell them apart.
        EXPECT_EQ(result.rows, m.rows);
        EXPECT_EQ(result.cols, m.cols);
        expect_elements(result.data, want);
    }
    EXPECT_EQ(m.rows, m_before.rows);
    EXPECT_EQ(m.cols, m_before.cols);
    // Plain equality is enough because no operand in the tables holds a NaN. One that did would
    // fail here even if untouched, since NaN is unequal to itself.
    EXPECT_EQ(m.data, m_before.data);
    EXPECT_EQ(v.data, v_before.data);
}

// [[1, 2, 3], [4, 5, 6]]: the 2 x 3 operand of most cases below.
const Matrix<float> a23 = make_matrix(2, 3, {1, 2, 3, 4, 5, 6});
// Both a33 and a00 are square, which "auto" refuses; a03 and a30 are empty without being square.
// Keep these above the tables that copy them: globals in one .cpp are initialised in order of
// definition, so a table placed earlier could copy a matrix not yet built.
const Matrix<float> a33 = make_matrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
const Matrix<float> a00 = make_matrix(0, 0, {});
const Matrix<float> a03 = make_matrix(0, 3, {});
const Matrix<float> a30 = make_matrix(3, 0, {});

}  // namespace

using kernel = void (*)(Matrix<float>&, const Vector<float>&);

// One kernel call: m is the starting matrix, and want is what it must hold afterwards. A null
// message marks a case that must succeed.
struct kernel_case {
    const char* what;
    kernel call;
    Matrix<float> m;
    Vector<float> v;
    std::vector<float> want;  // unused when message is set
    const char* message;
};
// A row vector needs exactly cols entries, and entry j applies to column j: adding {10, 20, 30} to
// a23 gives 1+10, 2+20, 3+30, then 4+10, 5+20, 6+30. A column vector needs exactly rows entries,
// and entry i applies to row i: {10, 20} gives 1+10 but 4+20. The rule holds for empty matrices
// too: 0 x 3 by row still needs 3 entries, and 3 x 0 by column still needs 3, so an empty vector
// throws in both.
const kernel_case kernel_cases[] = {
    {"add row", numerics::inplace_matadd_rowvec<float>, a23, make_vector({10, 20, 30}),
     {11, 22, 33, 14, 25, 36}, nullptr},
    {"add col", numerics::inplace_matadd_colvec<float>, a23, make_vector({10, 20}),
     {11, 12, 13, 24, 25, 26}, nullptr},
    {"subtract row", numerics::inplace_matsubtract_rowvec<float>, a23, make_vector({10, 20, 30}),
     {-9, -18, -27, -6, -15, -24}, nullptr},
    {"subtract col", numerics::inplace_matsubtract_colvec<float>, a23, make_vector({10, 20}),
     {-9, -8, -7, -16, -15, -14}, nullptr},
    // Element minus entry: 5 - 1, 5 - 2.
    {"subtract order", numerics::inplace_matsubtract_rowvec<float>, make_matrix(1, 2, {5, 5}),
     make_vector({1, 2}), {4, 3}, nullptr},
    {"add row, 0 x 3", numerics::inplace_matadd_rowvec<float>, a03, make_vector({1, 2, 3}), {},
     nullptr},
    {"add row, 3 x 0", numerics::inplace_matadd_rowvec<float>, a30, make_vector({}), {}, nullptr},
    {"add col, 3 x 0", numerics::inplace_matadd_colvec<float>, a30, make_vector({1, 2, 3}), {},
     nullptr},
    {"add row, too long", numerics::inplace_matadd_rowvec<float>, a23, make_vector({1, 2, 3, 4}),
     {}, "inplace_matadd_rowvec: dimension mismatch"},
    {"add row, too short", numerics::inplace_matadd_rowvec<float>, a23, make_vector({1, 2}), {},
     "inplace_matadd_rowvec: dimension mismatch"},
    {"add row, 0 x 3, empty", numerics::inplace_matadd_rowvec<float>, a03, make_vector({}), {},
     "inplace_matadd_rowvec: dimension mismatch"},
    {"add col, cols entries", numerics::inplace_matadd_colvec<float>, a23, make_vector({1, 2, 3}),
     {}, "inplace_matadd_colvec: dimension mismatch"},
    {"subtract row, too long", numerics::inplace_matsubtract_rowvec<float>, a23,
     make_vector({1, 2, 3, 4}), {}, "inplace_matsubtract_rowvec: dimension mismatch"},
    {"subtract col, cols entries", numerics::inplace_matsubtract_colvec<float>, a23,
     make_vector({1, 2, 3}), {}, "inplace_matsubtract_colvec: dimension mismatch"},
    {"subtract col, 3 x 0, empty", numerics::inplace_matsubtract_colvec<float>, a30,
     make_vector({}), {}, "inplace_matsubtract_colvec: dimension mismatch"},
};

TEST(broadcast, kernels) {
    for (const auto& c : kernel_cases) {
        SCOPED_TRACE(c.what);
        // The kernel writes into its argument, so it gets a copy; c.m stays as the reference for
        // the untouched data and the shape.
        Matrix<float> m = c.m;
        if (c.message != nullptr) {
            EXPECT_THAT([&] { c.call(m, c.v); },
                        ThrowsMessage<std::runtime_error>(StrEq(c.message)));
            // The length is checked before any element is touched.
            EXPECT_EQ(m.data, c.m.data);
        } else {
            c.call(m, c.v);
            expect_elements(m.data, c.want);
        }
        // Checked after both branches: neither a successful call nor a refused one may change the
        // shape.
        EXPECT_EQ(m.rows, c.m.rows);
        EXPECT_EQ(m.cols, c.m.cols);
    }
}

using copying_form = Matrix<float> (*)(const Matrix<float>&, const Vector<float>&);

// Laid out like kernel_case, but call takes m as const and returns the result, so the case can be
// handed to expect_outcome unchanged.
struct form_case {
    const char* what;
    copying_form call;
    Matrix<float> m;
    Vector<float> v;
    std::vector<float> want;
    const char* message;
};
// The expected messages carry the inplace_ names: a wrong length given to a returning form is
// reported in the kernel's words. In the 0 x 3 column case the required length is 0 rows, so a
// single entry is already too long.
const form_case form_cases[] = {
    {"add row", numerics::matadd_rowvec<float>, a23, make_vector({10, 20, 30}),
     {11, 22, 33, 14, 25, 36}, nullptr},
    {"add col", numerics::matadd_colvec<float>, a23, make_vector({10, 20}),
     {11, 12, 13, 24, 25, 26}, nullptr},
    {"subtract row", numerics::matsubtract_rowvec<float>, a23, make_vector({10, 20, 30}),
     {-9, -18, -27, -6, -15, -24}, nullptr},
    {"subtract col", numerics::matsubtract_colvec<float>, a23, make_vector({10, 20}),
     {-9, -8, -7, -16, -15, -14}, nullptr},
    // Element minus entry: 5 - 1, 5 - 2 down the column.
    {"subtract col order", numerics::matsubtract_colvec<float>, make_matrix(2, 1, {5, 5}),
     make_vector({1, 2}), {4, 3}, nullptr},
    {"add row, 0 x 3", numerics::matadd_rowvec<float>, a03, make_vector({1, 2, 3}), {}, nullptr},
    {"subtract col, 3 x 0", numerics::matsubtract_colvec<float>, a30, make_vector({1, 2, 3}), {},
     nullptr},
    {"add row, too long", numerics::matadd_rowvec<float>, a23, make_vector({1, 2, 3, 4}), {},
     "inplace_matadd_rowvec: dimension mismatch"},
    {"add col, cols entries", numerics::matadd_colvec<float>, a23, make_vector({1, 2, 3}), {},
     "inplace_matadd_colvec: dimension mismatch"},
    {"subtract row, too short", numerics::matsubtract_rowvec<float>, a23, make_vector({1, 2}), {},
     "inplace_matsubtract_rowvec: dimension mismatch"},
    {"subtract col, 0 x 3, too long", numerics::matsubtract_colvec<float>, a03, make_vector({1}),
     {}, "inplace_matsubtract_colvec: dimension mismatch"},
};

TEST(broadcast, forms) {
    for (const auto& c : form_cases) {
        SCOPED_TRACE(c.what);
        expect_outcome(c.call, c.m, c.v, c.want, c.message);
    }
}

using mode_operation = Matrix<float> (*)(const Matrix<float>&, const Vector<float>&, std::string);
// A function pointer carries no default arguments, so a call through these must pass the mode word
// explicitly, and each case has to supply one.
const mode_operation matadd = numerics::matadd<float>;
const mode_operation matsubtract = numerics::matsubtract<float>;
const mode_operation matdiv = numerics::matdiv<float>;

// Shared by the dispatch and matdiv tables. As in the other case types, a null message means
// success, and want is unused when a message is set.
struct mode_case {
    const char* what;
    mode_operation call;
    std::string mode;
    Matrix<float> m;
    Vector<float> v;
    std::vector<float> want;
    const char* message;
};
// On a matrix that is not square, "auto" goes by length: cols entries choose the row form, rows
// entries the column form, anything else is an error. For the 2 x 3 a23, 3 entries mean row, 2
// mean column, and 0 or 4 throw. On a square matrix one length would fit both forms, so "auto" is
// refused there.
const mode_case dispatch_cases[] = {
    {"add row", matadd, "row", a23, make_vector({10, 20, 30}), {11, 22, 33, 14, 25, 36}, nullptr},
    {"add col", matadd, "col", a23, make_vector({10, 20}), {11, 12, 13, 24, 25, 26}, nullptr},
    {"add auto, cols entries = row", matadd, "auto", a23, make_vector({10, 20, 30}),
     {11, 22, 33, 14, 25, 36}, nullptr},
    {"add auto, rows entries = col", matadd, "auto", a23, make_vector({10, 20}),
     {11, 12, 13, 24, 25, 26}, nullptr},
    {"subtract row", matsubtract, "row", a23, make_vector({10, 20, 30}),
     {-9, -18, -27, -6, -15, -24}, nullptr},
    {"subtract col", matsubtract, "col", a23, make_vector({10, 20}), {-9, -8, -7, -16, -15, -14},
     nullptr},
    {"subtract auto, cols entries = row", matsubtract, "auto", a23, make_vector({10, 20, 30}),
     {-9, -18, -27, -6, -15, -24}, nullptr},
    {"subtract auto, rows entries = col", matsubtract, "auto", a23, make_vector({10, 20}),
     {-9, -8, -7, -16, -15, -14}, nullptr},
    // Element minus entry: [[5, 5]] - [1, 2] is [[4, 3]], never [[-4, -3]].
    {"subtract order", matsubtract, "row", make_matrix(1, 2, {5, 5}), make_vector({1, 2}), {4, 3},
     nullptr},
    {"add row, 0 x 3", matadd, "row", a03, make_vector({1, 2, 3}), {}, nullptr},
    {"add row, 3 x 0", matadd, "row", a30, make_vector({}), {}, nullptr},
    // 0 x 3 is not square; the empty vector has rows entries, so "auto" takes the column form.
    {"subtract auto, 0 x 3, empty", matsubtract, "auto", a03, make_vector({}), {}, nullptr},
    // A named word goes to its form, whose own length check fires.
    {"add col, cols entries", matadd, "col", a23, make_vector({1, 2, 3}), {},
     "inplace_matadd_colvec: dimension mismatch"},
    {"add row, too long", matadd, "row", a23, make_vector({1, 2, 3, 4}), {},
     "inplace_matadd_rowvec: dimension mismatch"},
    {"add row, 0 x 3, empty", matadd, "row", a03, make_vector({}), {},
     "inplace_matadd_rowvec: dimension mismatch"},
    {"subtract col, cols entries", matsubtract, "col", a23, make_vector({1, 2, 3}), {},
     "inplace_matsubtract_colvec: dimension mismatch"},
    {"subtract row, too long", matsubtract, "row", a23, make_vector({1, 2, 3, 4}), {},
     "inplace_matsubtract_rowvec: dimension mismatch"},
    // "auto": the square test comes first, whatever the length, 0 x 0 included.
    {"add auto, 3 x 3, 3 entries", matadd, "auto", a33, make_vector({1, 2, 3}), {},
     "matadd: too many options for dimensions"},
    {"add auto, 3 x 3, 4 entries", matadd, "auto", a33, make_vector({1, 2, 3, 4}), {},
     "matadd: too many options for dimensions"},
    {"add auto, 0 x 0, empty", matadd, "auto", a00, make_vector({}), {},
     "matadd: too many options for dimensions"},
    {"add auto, 0 x 0, 1 entry", matadd, "auto", a00, make_vector({1}), {},
     "matadd: too many options for dimensions"},
    {"subtract auto, 3 x 3, empty", matsubtract, "auto", a33, make_vector({}), {},
     "matsubtract: too many options for dimensions"},
    {"subtract auto, 0 x 0, empty", matsubtract, "auto", a00, make_vector({}), {},
     "matsubtract: too many options for dimensions"},
    {"add auto, 4 entries", matadd, "auto", a23, make_vector({1, 2, 3, 4}), {},
     "matadd: undefined fault - auto"},
    {"add auto, empty", matadd, "auto", a23, make_vector({}), {}, "matadd: undefined fault - auto"},
    {"subtract auto, 4 entries", matsubtract, "auto", a23, make_vector({1, 2, 3, 4}), {},
     "matsubtract: undefined fault - auto"},
    {"subtract auto, 3 x 0, 1 entry", matsubtract, "auto", a30, make_vector({1}), {},
     "matsubtract: undefined fault - auto"},
};

TEST(broadcast, dispatch) {
    for (const auto& c : dispatch_cases) {
        SCOPED_TRACE(c.what);
        // expect_outcome calls with the two operands only, so the lambda supplies the case's mode
        // word as the third argument.
        expect_outcome([&](const auto& m, const auto& v) { return c.call(m, v, c.mode); }, c.m,
                       c.v, c.want, c.message);
    }
}

// Words that only look like accepted ones. The embedded NUL catches a C-string comparison.
const std::string bad_words[] = {"Row", "ROW", "Col", "row ", " col", "", "rows", "cols",
                                 "Auto", "auto ", "row\0"s, "r"};

// Tries 12 words on 4 matrices with 2 vectors, 96 combinations for each of the three operations.
// Plain "auto" is not among the words because matadd and matsubtract accept it; its refusal by
// matdiv is covered in matdiv_cases.
TEST(broadcast, words) {
    // Vectors that would also fail the form's or "auto"'s checks: the word is judged first.
    const Matrix<float>* matrices[] = {&a23, &a33, &a00, &a03};
    const Vector<float> vectors[] = {make_vector({}), make_vector({1, 2, 3, 4})};
    for (const std::string& word : bad_words) {
        // The inner lambda outlives the call to with, so it must copy op, a parameter that is gone
        // by then. Holding word by reference works because the loop variable lasts until the
        // callable has been used.
        const auto with = [&word](mode_operation op) {
            return [op, &word](const auto& m, const auto& v) { return op(m, v, word); };
        };
        // PrintToString quotes the word and escapes unprintable characters, so a trailing space,
        // an embedded NUL or the empty word shows up in a failure report.
        SCOPED_TRACE(testing::PrintToString(word));
        for (const Matrix<float>* m : matrices) {
            for (const auto& v : vectors) {
                SCOPED_TRACE(std::to_string(m->rows) + " x " + std::to_string(m->cols) + ", " +
                             std::to_string(v.data.size()) + " entries");
                expect_outcome(with(matadd), *m, v, {}, "matadd: undefined fault - defined method");
                expect_outcome(with(matsubtract), *m, v, {},
                               "matsubtract: undefined fault - defined method");
                expect_outcome(with(matdiv), *m, v, {}, "matdiv: choose div by: 'row' or 'col'");
            }
        }
    }
}

// Division sets a minimum length where addition and subtraction demand an exact one: dividing a23
// by "row" throws for 2 entries but accepts 3 or 5, while matadd by "row" refuses 4. The errors
// name matdiv itself, not a kernel.
const mode_case matdiv_cases[] = {
    // 1/2, 2/4, 3/8; 4/2, 5/4, 6/8: all exact in float.
    {"row", matdiv, "row", a23, make_vector({2, 4, 8}), {0.5f, 0.5f, 0.375f, 2, 1.25f, 0.75f},
     nullptr},
    // 1/2, 2/2, 3/2; 4/4, 5/4, 6/4.
    {"col", matdiv, "col", a23, make_vector({2, 4}), {0.5f, 1, 1.5f, 1, 1.25f, 1.5f}, nullptr},
    // Extra entries are ignored: the zeros would give infinities if they were read.
    {"row, 5 entries", matdiv, "row", a23, make_vector({2, 4, 8, 0, 0}),
     {0.5f, 0.5f, 0.375f, 2, 1.25f, 0.75f}, nullptr},
    {"col, 3 entries", matdiv, "col", a23, make_vector({2, 4, 0}), {0.5f, 1, 1.5f, 1, 1.25f, 1.5f},
     nullptr},
    // IEEE results, no error: 1/0 = +inf, 0/0 = NaN, -1/0 = -inf, 1/-0 = -inf.
    {"zero divisors", matdiv, "row", make_matrix(1, 2, {1, 0}), make_vector({0, 0}),
     {infinity, qnan}, nullptr},
    {"signed zero divisors", matdiv, "col", make_matrix(2, 1, {-1, 1}), make_vector({0, -0.0f}),
     {-infinity, -infinity}, nullptr},
    // Correctly rounded quotients: 5/3 = 1.1010...b rounds down to 0x1.aaaaaap+0 and
    // 7/3 = 10.0101...b to 0x1.2aaaaap+1; times a rounded 1/3 both end in ...ac instead.
    {"true division", matdiv, "row", make_matrix(1, 2, {5, 7}), make_vector({3, 3}),
     {0x1.aaaaaap+0f, 0x1.2aaaaap+1f}, nullptr},
    // An empty matrix returns its copy before the length is looked at.
    {"row, 0 x 3, empty", matdiv, "row", a03, make_vector({}), {}, nullptr},
    {"col, 3 x 0, empty", matdiv, "col", a30, make_vector({}), {}, nullptr},
    {"row, too short", matdiv, "row", a23, make_vector({2, 4}), {}, "matdiv: dimension mismatch"},
    // A vector as long as the other axis is still short: 1 x 3 by "row" needs 3 entries.
    {"row, rows entries", matdiv, "row", make_matrix(1, 3, {1, 2, 3}), make_vector({1}), {},
     "matdiv: dimension mismatch"},
    {"col, cols entries", matdiv, "col", make_matrix(3, 1, {1, 2, 3}), make_vector({1}), {},
     "matdiv: dimension mismatch"},
    {"col, too short", matdiv, "col", a23, make_vector({2}), {}, "matdiv: dimension mismatch"},
    {"col, empty", matdiv, "col", a23, make_vector({}), {}, "matdiv: dimension mismatch"},
    // The mode word comes before the empty-matrix return and before the length.
    {"auto", matdiv, "auto", a23, make_vector({2, 4, 8}), {},
     "matdiv: choose div by: 'row' or 'col'"},
    {"auto, 0 x 0", matdiv, "auto", a00, make_vector({}), {},
     "matdiv: choose div by: 'row' or 'col'"},
    {"auto, 0 x 3", matdiv, "auto", a03, make_vector({1, 2, 3}), {},
     "matdiv: choose div by: 'row' or 'col'"},
    {"rows, too short", matdiv, "rows", a23, make_vector({}), {},
     "matdiv: choose div by: 'row' or 'col'"},
};

TEST(broadcast, matdiv) {
    for (const auto& c : matdiv_cases) {
        SCOPED_TRACE(c.what);
        // Some wanted results are NaN or infinite. They are compared through expect_elements, not
        // with EXPECT_EQ, under which a NaN would never match.
        expect_outcome([&](const auto& m, const auto& v) { return c.call(m, v, c.mode); }, c.m,
                       c.v, c.want, c.message);
    }
}

// A 256 x 256 float matrix is 256 KiB; nothing else these calls could allocate comes near.
struct allocation_case {
    const char* what;
    mode_operation call;
    std::string mode;
    // Length of the vector operand. Against the 256 x 256 matrix, 256 fits either axis and 3 fits
    // neither.
    std::uint64_t entries;
    std::size_t copies;  // allocations of the matrix's size in a call that succeeds or fails
};
// A count of 1 on success means the dispatcher and the form it picks share one copy; copying in
// both would give 2. The zero counts show a refusal before the copy, while the too-short division
// counts 1 because matdiv has already copied when it finds the length wrong.
const allocation_case allocation_cases[] = {
    {"add row: one copy, no second", matadd, "row", 256, 1},
    {"subtract auto, square: no copy", matsubtract, "auto", 3, 0},
    {"subtract col: one copy, no second", matsubtract, "col", 256, 1},
    {"add, wrong word: no copy", matadd, "Row", 256, 0},
    {"subtract, wrong word: no copy", matsubtract, "", 256, 0},
    {"div row: one copy", matdiv, "row", 256, 1},
    {"div, too short: one copy", matdiv, "col", 3, 1},
};

TEST(broadcast, allocation) {
    const Matrix<float> big(256, 256);
    // The watch counts requests of this size or larger, so a buffer of exactly 256 * 256 floats is
    // included. Being a compile-time constant, it can also be read in the inner lambda of refused
    // without being captured.
    constexpr std::size_t bytes = 256 * 256 * sizeof(float);
    for (const auto& c : allocation_cases) {
        SCOPED_TRACE(c.what);
        const Vector<float> v(c.entries);
        Matrix<float> result;
        std::size_t copies = 0;
        {
            // The operands are built before the watch starts, so their own allocations are not
            // counted. Watches share one set of globals and must not overlap: the end of an inner
            // one would switch off the outer one as well.
            const watch_allocations watch(bytes, false);
            try {
                // Assigning the result happens under the watch too, so a matrix-sized copy made on
                // return or assignment would raise the count. A call that throws keeps the count
                // it had reached.
                result = c.call(big, v, c.mode);
            } catch (const std::runtime_error&) {
            }
            // Read while the watch is in scope; the next watch sets the shared counter back to 0.
            copies = watch.requests();
        }
        EXPECT_EQ(copies, c.copies);
    }

    // With the copy refused, the order of copy and check shows in which error comes out: the
    // dispatchers judge the word before copying; the forms and matdiv copy before checking.
    const auto refused = [&](auto call) {
        // Returns a callable for EXPECT_THAT to run, so refusal begins only when the matcher
        // invokes it. If call throws, unwinding destroys the watch and ends the refusal before the
        // matcher examines the exception.
        return [call] {
            const watch_allocations watch(bytes, true);
            call();
        };
    };
    // Three entries are the wrong length for either axis of big, so a form that checked before
    // copying would report a dimension mismatch instead of std::bad_alloc.
    const Vector<float> three(3);
    const auto fails_with = [](const char* message) {
        return ThrowsMessage<std::runtime_error>(StrEq(message));
    };
    // A std::runtime_error here proves that the word was judged before any matrix-sized request,
    // which would have thrown std::bad_alloc first.
    EXPECT_THAT(refused([&] { numerics::matadd(big, three, "rows"); }),
                fails_with("matadd: undefined fault - defined method"));
    // Since big is square, "auto" is refused for the shape alone, again before a copy is
    // attempted.
    EXPECT_THAT(refused([&] { numerics::matsubtract(big, three, "auto"); }),
                fails_with("matsubtract: too many options for dimensions"));
    EXPECT_THAT(refused([&] { numerics::matadd_rowvec(big, three); }),
                testing::Throws<std::bad_alloc>());
    EXPECT_THAT(refused([&] { numerics::matsubtract_colvec(big, three); }),
                testing::Throws<std::bad_alloc>());
    // The word "auto" is itself invalid for matdiv, yet the allocation failure comes out: its copy
    // precedes even the word check, unlike in matadd and matsubtract. Moving that check ahead of
    // the copy would change the error seen here.
    EXPECT_THAT(refused([&] { numerics::matdiv(big, three, "auto"); }),
                testing::Throws<std::bad_alloc>());
}
