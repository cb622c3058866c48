#include "programs/mlp_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "io/byte_stream.hpp"
#include "io/csv.hpp"

// mlp's tables as the network takes them: the encoding chosen, the one-hot blocks, the fills.

namespace {

// The table in text, its delimiter chosen by its header unless one is given.
io::table table_of(const std::string& text, char delimiter = io::delimiter_auto,
                   const std::string& name = "t.csv") {
    io::byte_stream in(text, name);
    io::csv_options options;
    options.delimiter = delimiter;
    return io::read_csv(in, options);
}

const float gap = std::numeric_limits<float>::quiet_NaN();  // a missing cell, as encode gives it

}  // namespace

// A text column between two numbers: its block takes its place, its categories in byte order;
// a missing cell is no category when gaps are allowed, and an unknown one all zeros, counted.
TEST(mlp_table, encode) {
    const io::table t = table_of("a,c,b,y\n1,red,2,p\n3,blue,NA,q\n5,,6,p\n");
    mlp_table::column_options opt;
    opt.categorical = {"c"};
    const mlp_table::encoding e = mlp_table::choose(t, "y", opt);
    EXPECT_EQ(e.names(), (std::vector<std::string>{"a", "c=blue", "c=red", "b"}));
    const mlp_table::encoded x = mlp_table::encode(t, e, true, false);
    ASSERT_EQ(x.X.rows, 3u);
    ASSERT_EQ(x.X.cols, 4u);
    const float want[3][4] = {{1, 0, 1, 2}, {3, 1, 0, gap}, {5, 0, 0, 6}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
            const float got = x.X.data[i * 4 + j];
            if (std::isnan(want[i][j]))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, want[i][j]);
        }
    EXPECT_EQ(x.gaps, (std::vector<std::uint64_t>{0, 1, 1}));  // c's empty cell, b's NA
    // The same encoding on a table with a colour it never saw, and the columns in another order.
    const io::table other = table_of("b,c,a\n7,green,8\n9,red,10\n");
    const mlp_table::encoded y = mlp_table::encode(other, e, false, false);
    EXPECT_EQ(y.X.data, (std::vector<float>{8, 0, 0, 7, 10, 0, 1, 9}));
    EXPECT_EQ(y.unseen, (std::vector<std::uint64_t>{0, 1, 0}));
    EXPECT_THAT([&] { mlp_table::encode(other, e, false, true); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "t.csv:2: column 'c': category 'green' is not one of the model's")));
    EXPECT_THAT([&] { mlp_table::encode(t, e, false, false); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("t.csv:3: column 'b': not a number: \"NA\"")));
}

// The choice's refusals, each the first fault it meets.
TEST(mlp_table, choose) {
    const io::table t = table_of("a;color=red;color;y\n1;2;red;p\n");
    mlp_table::column_options opt;
    opt.categorical_auto = true;
    EXPECT_THAT([&] { mlp_table::choose(t, "y", opt); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "t.csv: the feature name 'color=red' is both a column and a category's")));
    opt.ignore = {"color"};
    EXPECT_EQ(mlp_table::choose(t, "y", opt).names(), (std::vector<std::string>{"a", "color=red"}));
    opt.categorical_auto = false;
    opt.categorical = {"color"};
    EXPECT_THAT([&] { mlp_table::choose(t, "y", opt); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "t.csv: the categorical column 'color' is not among the features")));
    const io::table s = table_of("a;b;y\n1;2;p\n", ',', "s.csv");
    EXPECT_THAT([&] { mlp_table::choose(s, "y", {}); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "s.csv: no column 'y'; the header splits into 3 columns at ';' \u2014 try "
                    "--delimiter ';'")));
}

// The fills from the values present: the mean in double (1 + 2 + 4 = 7, / 3), the median (the
// middle of 1 2 4; the mean of the middle two of 1 2 4 8), zero; a one-hot block gets 0.
TEST(mlp_table, fill) {
    const mlp_table::encoding e{{"x", "c"}, {{}, {"a", "b"}}};
    utils::Matrix<float> X(4, 3);
    X.data = {1, 1, 0, gap, 0, 1, 2, 1, 0, 4, 0, 1};
    EXPECT_EQ(mlp_table::fit_fill(X, e, mlp_table::missing_kind::mean, "t").data,
              (std::vector<float>{static_cast<float>(7.0 / 3), 0, 0}));
    EXPECT_EQ(mlp_table::fit_fill(X, e, mlp_table::missing_kind::median, "t").data,
              (std::vector<float>{2, 0, 0}));
    EXPECT_EQ(mlp_table::fit_fill(X, e, mlp_table::missing_kind::zero, "t").data,
              (std::vector<float>{0, 0, 0}));
    X.data[1 * 3] = 8;
    EXPECT_EQ(mlp_table::fit_fill(X, e, mlp_table::missing_kind::median, "t").data[0], 3.0f);
    utils::Matrix<float> filled = X;
    filled.data[0] = gap;
    utils::Vector<float> fill(3);
    fill.data = {-1, 5, 5};
    mlp_table::fill_gaps(filled, fill);
    EXPECT_EQ(filled.data, (std::vector<float>{-1, 1, 0, 8, 0, 1, 2, 1, 0, 4, 0, 1}));
    utils::Matrix<float> empty(2, 3);
    empty.data = {gap, 1, 0, gap, 0, 1};
    EXPECT_THAT([&] { mlp_table::fit_fill(empty, e, mlp_table::missing_kind::mean, "t.csv"); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "t.csv: column 'x': every training row misses it, there is no value to fill "
                    "with")));
}
