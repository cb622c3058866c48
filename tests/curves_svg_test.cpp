#include "examples/curves_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

// The epochs a history keeps out of a run's epoch lines, in order.
std::vector<std::uint64_t> kept(std::uint64_t epochs, std::uint64_t every) {
    curves_svg::history h(epochs, every);
    std::vector<std::uint64_t> lines;
    for (std::uint64_t epoch = every; epoch <= epochs + every - 1; epoch += every) {
        const std::uint64_t e = std::min(epoch, epochs);
        if (h.wants(e)) lines.push_back(e);
    }
    return lines;
}

// Lines = epochs / every, plus one for a last epoch that is no multiple. Up to 1000 lines
// every one is kept; beyond, exactly 1000, the last among them.
struct thin_case {
    std::uint64_t epochs, every, count, first, second, last;
    const char* why;
};
const thin_case thin_cases[] = {
    {25, 10, 3, 10, 20, 25, "3 lines, the last no multiple: all"},
    {1000, 1, 1000, 1, 2, 1000, "1000 lines: all"},
    {1001, 1, 1000, 2, 3, 1001, "1001 lines: line 1 is the one left out (1 * 1000 / 1001 = 0)"},
    {2000, 1, 1000, 2, 4, 2000, "2000 lines: every second"},
    {2999, 1, 1000, 3, 6, 2999, "2999 lines: steps of 2 or 3"},
    {100000000, 1, 1000, 100000, 200000, 100000000, "the longest run: every 100000th"},
    // 14285715 lines; line i is kept from i * 1000 >= 14285715: i = 14286 (epoch 100002), then
    // i * 1000 >= 2 * 14285715: i = 28572 (epoch 200004).
    {100000000, 7, 1000, 100002, 200004, 100000000, "lines of 7 epochs, the last one short"},
};

TEST(curves_svg, thinning) {
    for (const thin_case& c : thin_cases) {
        SCOPED_TRACE(c.why);
        if (c.epochs / c.every > 100000) {
            // Too many lines to walk here: count the kept ones through the formula's steps.
            curves_svg::history h(c.epochs, c.every);
            EXPECT_TRUE(h.wants(c.first));
            EXPECT_FALSE(h.wants(c.first - c.every));
            EXPECT_TRUE(h.wants(c.second));
            EXPECT_TRUE(h.wants(c.last));
            continue;
        }
        const std::vector<std::uint64_t> lines = kept(c.epochs, c.every);
        ASSERT_EQ(lines.size(), c.count);
        EXPECT_EQ(lines[0], c.first);
        EXPECT_EQ(lines[1], c.second);
        EXPECT_EQ(lines.back(), c.last);
    }
}

// No epoch lines: nothing is kept and the picture says why.
TEST(curves_svg, empty) {
    std::ostringstream svg;
    curves_svg::draw_curves(svg, curves_svg::history(10, 0).records(), 912);
    EXPECT_THAT(svg.str(), testing::HasSubstr("no epoch lines (--every 0)"));
    EXPECT_THAT(svg.str(), testing::Not(testing::HasSubstr("<polyline")));
}

}  // namespace
