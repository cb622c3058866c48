/*
 * Pins how the row-major Matrix and Vector build, copy, move, resize, hand out rows and print.
 * Tests compare the shape fields and the flat store directly, because the two must agree: a Matrix
 * of rows x cols holds rows * cols elements. counting numbers the store, so expected contents read
 * as plain sequences. Faults surface as exceptions, and a refused resize has to leave the object
 * as it was.
 */
#include "core/matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using utils::Matrix;
using utils::Vector;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Element k of the store holds k, so element (i, j) of a matrix with c columns holds i * c + j:
// row 2 of a 3 x 2 matrix is 4, 5.
Matrix<float> counting(std::uint64_t rows, std::uint64_t cols) {
    Matrix<float> m(rows, cols);
    for (std::size_t k = 0; k < m.data.size(); ++k) m.data[k] = static_cast<float>(k);
    return m;
}

}  // namespace

struct shape_case { std::uint64_t rows, cols; };
// A shape with one zero side keeps its other side, so {5, 0} must report 5 rows over an empty
// store.
const shape_case shape_cases[] = {{10, 2}, {0, 5}, {5, 0}, {0, 0}, {1, 1}};

TEST(matrix, construct) {
    for (const auto& c : shape_cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        const Matrix<float> m(c.rows, c.cols);
        EXPECT_EQ(m.rows, c.rows);
        EXPECT_EQ(m.cols, c.cols);
        EXPECT_EQ(m.data, std::vector<float>(c.rows * c.cols, 0.0f));
    }
    const Matrix<float> empty;
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 0u);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(Vector<double>(3).data, std::vector<double>(3, 0.0));
    EXPECT_TRUE(Vector<float>().data.empty());
}

TEST(matrix, overflow) {
    // 2^32 * (2^32 + 1) wraps to 2^32 in 64 bits: a store far smaller than the shape.
    const std::uint64_t big = std::uint64_t{1} << 32;
    EXPECT_THROW((Matrix<float>(big, big + 1)), std::length_error);
    // (2^64 - 1) * 2 wraps to 2^64 - 2, which is still enormous, so the wrapped count is not small
    // as in the case above.
    EXPECT_THROW((Matrix<float>(std::numeric_limits<std::uint64_t>::max(), 2)), std::length_error);

    Matrix<float> m = counting(2, 3);
    const Matrix<float> before = m;
    EXPECT_THROW(m.resize(big, big + 1), std::length_error);
    EXPECT_EQ(m.rows, before.rows);
    EXPECT_EQ(m.cols, before.cols);
    EXPECT_EQ(m.data, before.data);
}

TEST(matrix, get_row) {
    const Matrix<float> m = counting(3, 2);
    EXPECT_EQ(m.get_row(0).data, (std::vector<float>{0, 1}));
    EXPECT_EQ(m.get_row(2).data, (std::vector<float>{4, 5}));

    const auto out_of_range = ThrowsMessage<std::out_of_range>(StrEq("Matrix::get_row -> row index"));
    EXPECT_THAT([&] { m.get_row(3); }, out_of_range);
    // An index check written as i + 1 > rows would wrap to 0 here and let the row through.
    EXPECT_THAT([&] { m.get_row(std::numeric_limits<std::uint64_t>::max()); }, out_of_range);
    const Matrix<float> no_rows(0, 4);
    EXPECT_THAT([&] { no_rows.get_row(0); }, out_of_range);

    const Matrix<float> no_cols(3, 0);
    EXPECT_TRUE(no_cols.get_row(2).data.empty());
}

TEST(matrix, copies_are_independent) {
    Matrix<float> source = counting(2, 2);
    Matrix<float> copy = source;
    copy.data[0] = 42;
    Vector<float> row = source.get_row(1);
    row.data[0] = 42;
    EXPECT_EQ(source.data, (std::vector<float>{0, 1, 2, 3}));

    // A move hands the store over and leaves the source 0 x 0, never a shape without elements.
    const float* store = source.data.data();
    // The store pointer was taken before the move: finding it again shows that the buffer changed
    // hands and no elements were copied.
    Matrix<float> moved = std::move(source);
    EXPECT_EQ(moved.data.data(), store);
    EXPECT_EQ(moved.rows, 2u);
    EXPECT_EQ(source.rows, 0u);
    EXPECT_EQ(source.cols, 0u);
    EXPECT_TRUE(source.data.empty());
    source = std::move(moved);
    EXPECT_EQ(source.data.data(), store);
    EXPECT_EQ(moved.rows, 0u);
    EXPECT_EQ(moved.cols, 0u);
    EXPECT_TRUE(moved.data.empty());
    EXPECT_THROW(moved.get_row(0), std::out_of_range);
}

TEST(matrix, resize) {
    Matrix<float> m = counting(10, 2);
    const float* store = m.data.data();
    m.resize(10, 2);
    EXPECT_EQ(m.data.data(), store);
    EXPECT_EQ(m.data, counting(10, 2).data);

    // The 20 old elements stay at the front of the store, not at their old (i, j).
    m.resize(300, 2);
    EXPECT_EQ(m.rows, 300u);
    EXPECT_EQ(m.cols, 2u);
    ASSERT_EQ(m.data.size(), 600u);
    for (std::size_t k = 0; k < 600; ++k) EXPECT_EQ(m.data[k], k < 20 ? static_cast<float>(k) : 0.0f);

    // Shrinking from 600 to 15 elements cuts the tail of the store. Value 3 sat at (1, 1) with 2
    // columns and now sits at (0, 3) with 5.
    m.resize(3, 5);
    EXPECT_EQ(m.data, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

    m.resize(0, 2);
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, 2u);
    EXPECT_TRUE(m.data.empty());

    Vector<double> v(10);
    v.data[9] = 9;
    v.resize(300);
    ASSERT_EQ(v.data.size(), 300u);
    EXPECT_EQ(v.data[9], 9);
    EXPECT_EQ(v.data[299], 0);
    v.resize(0);
    EXPECT_TRUE(v.data.empty());
}

struct text_case { std::vector<float> elements; const char* text; };
// Default stream formatting gives six significant digits and turns to exponents below 1e-4; the
// sign of -0 is kept.
const text_case text_cases[] = {
    {{}, "[]"},
    {{2.5f}, "[2.5]"},
    {{1.0f, 2.5f, 1.0f / 3.0f}, "[1, 2.5, 0.333333]"},
    {{0.00001f, -0.0f, -7.0f}, "[1e-05, -0, -7]"},
    {{0.1f}, "[0.1]"},
};

TEST(vector, text) {
    for (const auto& c : text_cases) {
        SCOPED_TRACE(c.text);
        Vector<float> v;
        v.data = c.elements;
        std::ostringstream os;
        os << v;
        EXPECT_EQ(os.str(), c.text);
    }
    // The float is widened before formatting: with 17 digits its double value shows.
    Vector<float> tenth;
    tenth.data = {0.1f};
    std::ostringstream precise;
    precise.precision(17);
    precise << tenth;
    EXPECT_EQ(precise.str(), "[0.10000000149011612]");
}
