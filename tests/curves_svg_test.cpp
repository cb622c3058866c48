#include "programs/curves_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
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

// An error instead of accuracy: its axis runs to its largest value rounded up to a tenth
// (2.31 -> 2.4, the training 0.5 and the validation 2.31); without validation, training alone,
// on axes of the training values alone.
TEST(curves_svg, error) {
    const std::vector<curves_svg::record> records = {{1, 3.0f, 0.5, 4.0f, 2.31}};
    std::ostringstream both, alone;
    curves_svg::draw_curves(both, records, 72, "mae");
    curves_svg::draw_curves(alone, records, 72, "mae", false);
    EXPECT_THAT(both.str(), testing::HasSubstr(">mae</text>"));
    EXPECT_THAT(both.str(), testing::HasSubstr(">2.4</text>"));
    EXPECT_THAT(both.str(), testing::HasSubstr("class=\"validation-mae\""));
    const auto count = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find("<polyline"); at != std::string::npos;
             at = text.find("<polyline", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(both.str()), 4u);
    EXPECT_EQ(count(alone.str()), 2u);
    EXPECT_THAT(alone.str(), testing::Not(testing::HasSubstr("validation")));
    EXPECT_THAT(alone.str(), testing::HasSubstr(">3.0</text>"));  // the loss axis: 3, not 4
    EXPECT_THAT(alone.str(), testing::HasSubstr(">0.5</text>"));
}

}  // namespace
