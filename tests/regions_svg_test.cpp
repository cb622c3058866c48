#include "programs/regions_svg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random.hpp"
#include "nn/dense_layer.hpp"

namespace {

// A grid passed in batches of any size gives the classes of one pass over the whole grid: each
// row's probabilities depend on that row alone. Batches of 1, 7 (not dividing 30 * 30), 900
// (one) and 1000 (more than all).
TEST(regions_svg, batches) {
    utils::rng().seed(3);
    neural_networks::dense_layer<float> dense1(2, 16), dense2(16, 5);
    const regions_svg::box b{-1.0, -1.0, 2.0};
    const std::uint64_t grid = 30;
    const std::vector<std::uint8_t> whole = regions_svg::most_probable(regions_svg::probabilities(
        dense1, dense2, regions_svg::grid_points(b, grid, 0, grid * grid)));
    ASSERT_EQ(whole.size(), grid * grid);
    // The network is not constant: several classes appear.
    std::uint64_t distinct = 0;
    for (std::uint8_t k = 0; k < 5; ++k)
        distinct += std::find(whole.begin(), whole.end(), k) != whole.end();
    EXPECT_GE(distinct, 2u);
    for (const std::uint64_t batch : {1u, 7u, 900u, 1000u}) {
        SCOPED_TRACE(batch);
        std::uint64_t calls = 0;
        const std::vector<std::uint8_t> parts = regions_svg::classes_by_batch(
            grid * grid, batch,
            [&](std::uint64_t begin, std::uint64_t end) {
                return regions_svg::grid_points(b, grid, begin, end);
            },
            [&](utils::Matrix<float> points) {
                ++calls;
                EXPECT_LE(points.rows, batch);
                return regions_svg::probabilities(dense1, dense2, std::move(points));
            });
        EXPECT_EQ(parts, whole);
        EXPECT_EQ(calls, (grid * grid + batch - 1) / batch);
    }
}

// Rows per batch: about 2^20 values per layer output, never none.
TEST(regions_svg, batchrows) {
    EXPECT_EQ(regions_svg::batch_rows(1), 1048576u);
    EXPECT_EQ(regions_svg::batch_rows(3), 349525u);  // 1048576 / 3, rounded down
    EXPECT_EQ(regions_svg::batch_rows(4096), 256u);
    EXPECT_EQ(regions_svg::batch_rows(2000000), 1u);
}

}  // namespace
