#include "programs/curves_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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

// Axes over the data with about five steps at 1, 2 or 5 times a power of ten: of the nice steps
// near a fifth of the span, the one giving the count of steps nearest 5 between the ticks at or
// beyond the data, the ends within the floor (0) and the ceiling.
struct axis_case {
    double low, high, ceiling, axis_low, axis_high, step;
    int digits;
    const char* why;
};
const double inf = std::numeric_limits<double>::infinity();
const axis_case axis_cases[] = {
    {0.87, 0.94, 1, 0.86, 0.94, 0.02, 2, "0.01: 7 steps, 0.02: 4, 0.05: 2"},
    {0.5, 2.31, inf, 0.5, 2.5, 0.5, 1, "0.2: 10 steps, 0.5: 4, 1: 3"},
    {3, 4, inf, 3, 4, 0.2, 1, "0.1: 10 steps, 0.2: 5"},
    {0.2, 30985, inf, 0, 40000, 10000, 0, "5000: 7 steps, 10000: 4, 20000: 2"},
    {3, 3, inf, 2.8, 3.2, 0.1, 1, "one value: 2.85 to 3.15; 0.05: 6 steps, 0.1: 4, a tie"},
    {0.9, 1, 1, 0.9, 1, 0.02, 2, "0.02: 5 steps; the ceiling holds at 1"},
    {0.93, 0.99, 1, 0.92, 1, 0.02, 2, "0.02 reaches 1.00, within the ceiling"},
};

TEST(curves_svg, axes) {
    for (const axis_case& c : axis_cases) {
        SCOPED_TRACE(c.why);
        const curves_svg::axis a = curves_svg::nice_axis(c.low, c.high, 0, c.ceiling);
        EXPECT_NEAR(a.low, c.axis_low, 1e-12);
        EXPECT_NEAR(a.high, c.axis_high, 1e-12);
        EXPECT_NEAR(a.step, c.step, 1e-12);
        EXPECT_EQ(a.digits, c.digits);
    }
}

// Labels from 10,000 up in thousands or millions, with the step's decimals in that unit.
TEST(curves_svg, ticklabels) {
    EXPECT_EQ(curves_svg::tick_label({0, 1, 0.25, 2}, 0.75), "0.75");
    EXPECT_EQ(curves_svg::tick_label({0, 40000, 10000, 0}, 30000), "30k");
    EXPECT_EQ(curves_svg::tick_label({0, 40000, 10000, 0}, 0), "0");
    EXPECT_EQ(curves_svg::tick_label({0, 2.5e6, 5e5, 0}, 1.5e6), "1.5M");
    EXPECT_EQ(curves_svg::tick_label({0, 1e20, 2e19, 0}, 4e19), "4e+19");
}

// An error instead of accuracy: its axis ranges over its values (the training 0.5 and the
// validation 2.31: 0.5 to 2.5), the loss's over 3 and 4; without validation, training alone,
// on axes of the training values alone (the loss 3 alone: 2.8 to 3.2).
TEST(curves_svg, error) {
    const std::vector<curves_svg::record> records = {{1, 3.0f, 0.5, 4.0f, 2.31}};
    std::ostringstream both, alone;
    curves_svg::draw_curves(both, records, 72, "mae");
    curves_svg::draw_curves(alone, records, 72, "mae", false);
    EXPECT_THAT(both.str(), testing::HasSubstr(">mae</text>"));
    EXPECT_THAT(both.str(), testing::HasSubstr("text-anchor=\"end\">2.5</text>"));
    EXPECT_THAT(both.str(), testing::HasSubstr("text-anchor=\"end\">4.0</text>"));
    EXPECT_THAT(both.str(), testing::HasSubstr("class=\"validation-mae\""));
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(both.str(), "<polyline"), 4u);
    EXPECT_EQ(count(alone.str(), "<polyline"), 2u);
    // 3.0 to 4.0 by 0.2 and 0.5 to 2.5 by 0.5: 6 + 5 value ticks.
    EXPECT_EQ(count(both.str(), "class=\"tick-y\""), 11u);
    EXPECT_THAT(alone.str(), testing::Not(testing::HasSubstr("validation")));
    EXPECT_THAT(alone.str(), testing::HasSubstr(">3.2</text>"));  // the loss axis: 3, not 4
    EXPECT_THAT(alone.str(), testing::Not(testing::HasSubstr(">4.0</text>")));
    EXPECT_THAT(alone.str(), testing::HasSubstr(">0.50</text>"));
}

}  // namespace
