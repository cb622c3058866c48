#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"

// The special floats, float matrices from literals, and element checks in which NaN matches NaN
// and the sign of a zero counts: == alone gets both wrong.
namespace {

const float infinity = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

utils::Matrix<float> make_matrix(std::uint64_t rows, std::uint64_t cols, std::vector<float> data) {
    utils::Matrix<float> m;
    m.rows = rows;
    m.cols = cols;
    m.data = std::move(data);
    return m;
}

// Equal as values, with NaN equal to NaN and +0 different from -0.
bool same_value(float a, float b) {
    if (std::isnan(a)) return std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

void expect_elements(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("element " + std::to_string(k));
        EXPECT_TRUE(same_value(got[k], want[k])) << got[k] << " instead of " << want[k];
    }
}

}  // namespace
