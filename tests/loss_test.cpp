#include "nn/loss.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/gradient_check.hpp"
#include "tests/kernel_paths.hpp"

using neural_networks::accuracy;
using neural_networks::activation_softmax;
using neural_networks::activation_softmax_loss_categorical_crossentropy;
using neural_networks::loss_categorical_crossentropy;
using utils::Matrix;
using utils::Vector;

namespace {

// The list replaces the storage the constructor made, so its length must be rows * cols, row after
// row; nothing here checks that.
template <typename T>
Matrix<T> matrix(std::uint64_t rows, std::uint64_t cols, std::vector<T> data) {
    Matrix<T> m(rows, cols);
    m.data = std::move(data);
    return m;
}

// The label type is independent of the matrix's element type: the tests pass double, int, unsigned
// and 64-bit labels against float predictions.
template <typename L>
Vector<L> labels(std::vector<L> data) {
    Vector<L> y;
    y.data = std::move(data);
    return y;
}

// Rows of probabilities from random scores, none near the clip bounds.
Matrix<double> random_probabilities(std::mt19937& engine, std::uint64_t rows, std::uint64_t cols) {
    // Softmax makes each row positive with sum 1, so the result can stand as a batch of
    // predictions.
    activation_softmax<double> softmax;
    softmax.forward(random_matrix(engine, rows, cols));
    return softmax.output;
}

}  // namespace

TEST(loss, calculate) {
    const loss_categorical_crossentropy<float> loss;
    // Labels 1 and 0 pick 0.5 and 0.25: (-log 0.5 - log 0.25) / 2 = 1.5 log 2.
    const Matrix<float> p = matrix<float>(2, 3, {0.25f, 0.5f, 0.25f, 0.25f, 0.25f, 0.5f});
    EXPECT_NEAR(loss.calculate(p, labels<double>({1, 0})), 1.5 * std::log(2.0), 1e-6);
    // Clipped at 1e-7 and 1 - 1e-7: no infinity for a certain mistake, no -0 for a certain hit.
    const Matrix<float> certain = matrix<float>(1, 2, {0, 1});
    // Near 16.1 neighbouring floats are about 1.9e-6 apart, so 1e-5 leaves room for a few rounding
    // steps.
    EXPECT_NEAR(loss.calculate(certain, labels<double>({0})), -std::log(1e-7), 1e-5);
    // Strictly greater: -0 compares equal to 0 and would fail here.
    EXPECT_GT(loss.calculate(certain, labels<double>({1})), 0.0f);
    // A NaN at the label must come through the clip as NaN and not turn into a finite loss.
    EXPECT_TRUE(std::isnan(loss.calculate(matrix<float>(1, 2, {std::nanf(""), 0.5f}),
                                          labels<int>({0}))));
}

TEST(loss, backward) {
    loss_categorical_crossentropy<float> loss;
    const Matrix<float> p = matrix<float>(2, 2, {0.25f, 0.75f, 0.5f, 0.5f});
    loss.backward(p, labels<unsigned>({0, 1}));
    // -1 / (N p) at the label: -1 / (2 * 0.25) = -2, -1 / (2 * 0.5) = -1; +0 elsewhere.
    EXPECT_EQ(loss.dinputs.data, (std::vector<float>{-2, 0, 0, -1}));
    // Vector equality takes -0 and +0 as the same, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(loss.dinputs.data[1]));

    activation_softmax_loss_categorical_crossentropy<float> fused;
    // Equal scores give p = 1/2 each; the loss is log 2.
    EXPECT_NEAR(fused.forward(matrix<float>(1, 2, {3, 3}), labels<double>({1})), std::log(2.0), 1e-6);
    EXPECT_EQ(fused.output.data, (std::vector<float>{0.5f, 0.5f}));
    // The probabilities are reachable both on the fused object and on the softmax inside it, and
    // the two must agree.
    EXPECT_EQ(fused.output.data, fused.activation.output.data);
    // backward takes the probabilities that forward left in output, not the scores.
    fused.backward(fused.output, labels<double>({1}));
    // (p - onehot) / N = (0.5 - 0, 0.5 - 1) / 1.
    EXPECT_EQ(fused.dinputs.data, (std::vector<float>{0.5f, -0.5f}));
}

TEST(loss, gradients) {
    // The fixed seed gives the same scores on each run, so a failure can be repeated.
    std::mt19937 engine(3);
    const Vector<double> y = labels<double>({2, 0, 1, 2});
    // Not const, because the differences below vary its entries in place. A varied row no longer
    // sums to 1, which does no harm: calculate reads the entries as they are. Near a clip bound
    // the loss would go flat and the difference would miss the gradient.
    Matrix<double> p = random_probabilities(engine, 4, 3);
    loss_categorical_crossentropy<double> loss;
    loss.backward(p, y);
    // The lambda holds p by reference, so each call sees the entry that is being varied in p.data.
    expect_gradient(loss.dinputs.data, central_differences([&] { return loss.calculate(p, y); }, p.data));

    Matrix<double> scores = random_matrix(engine, 4, 3, -2, 2);
    activation_softmax_loss_categorical_crossentropy<double> fused;
    fused.forward(scores, y);
    fused.backward(fused.output, y);
    // forward overwrites output, so the differences run on a second object and leave fused as its
    // backward left it.
    activation_softmax_loss_categorical_crossentropy<double> probe;
    expect_gradient(fused.dinputs.data,
                    central_differences([&] { return probe.forward(scores, y); }, scores.data));

    // The fused gradient is the softmax's backward after the loss's, up to rounding.
    activation_softmax<double> softmax;
    // This order matters: softmax.backward is given only the loss's gradient and depends on what
    // its own forward kept. The loss object is reused, and its dinputs from the first half are
    // replaced.
    softmax.forward(scores);
    loss.backward(softmax.output, y);
    softmax.backward(loss.dinputs);
    // With four rows an entry (p - onehot) / 4 is at most 1/4 in size, so for the largest entries
    // 1e-15 is only a few dozen rounding steps.
    for (std::size_t k = 0; k < scores.data.size(); ++k)
        EXPECT_NEAR(softmax.dinputs.data[k], fused.dinputs.data[k], 1e-15) << k;
}

TEST(loss, accuracy) {
    const Matrix<float> p = matrix<float>(4, 3, {0.2f, 0.5f, 0.3f,    // largest at 1: right
                                                 0.4f, 0.4f, 0.2f,    // tie, lowest index 0: wrong
                                                 0.4f, 0.4f, 0.2f,    // the same tie, label 0: right
                                                 0.1f, 0.1f, 0.8f});  // 2 against label 0: wrong
    EXPECT_EQ(accuracy(p, labels<double>({1, 1, 0, 0})), 0.5);
    // Now each label names its row's largest entry, ties at the lowest index: 4 of 4, with int
    // labels.
    EXPECT_EQ(accuracy(p, labels<int>({1, 0, 0, 2})), 1.0);
}

// Every entry point refuses the same batches with the same message, before it changes anything.
// n labels 0, 1, 2, 0, ... with the last one `last`.
Vector<double> tail_label(std::size_t n, double last) {
    Vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y.data[i] = static_cast<double>(i % 3);
    y.data[n - 1] = last;
    return y;
}
struct bad_batch { Matrix<float> predictions; Vector<double> y; const char* message; const char* why; };

TEST(loss, failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const bad_batch cases[] = {
        {Matrix<float>(0, 3), labels<double>({}), "loss: empty batch", "no rows"},
        {Matrix<float>(0, 3), labels<double>({0}), "loss: empty batch", "no rows, one label"},
        {Matrix<float>(2, 3), labels<double>({0, 1, 2}), "loss: dimension mismatch", "3 labels, 2 rows"},
        {Matrix<float>(2, 3), labels<double>({0}), "loss: dimension mismatch", "1 label, 2 rows"},
        {Matrix<float>(2, 3), labels<double>({0, 3}), "loss: label out of range", "3 of 3 classes"},
        {Matrix<float>(2, 3), labels<double>({-1, 0}), "loss: label out of range", "negative"},
        {Matrix<float>(2, 3), labels<double>({0, 1.5}), "loss: label out of range", "not whole"},
        {Matrix<float>(2, 3), labels<double>({nan, 0}), "loss: label out of range", "NaN"},
        {Matrix<float>(2, 3), labels<double>({0, infinity}), "loss: label out of range", "infinity"},
        {Matrix<float>(2, 0), labels<double>({0, 0}), "loss: label out of range", "no classes"},
        // The whole-number test adds and takes away 2^52: each of these would pass as whole
        // if the sum's rounding were taken for the label.
        {Matrix<float>(2, 3), labels<double>({0, 0.5}), "loss: label out of range", "a half"},
        {Matrix<float>(2, 3), labels<double>({2.5, 0}), "loss: label out of range", "2.5"},
        {Matrix<float>(2, 3), labels<double>({1e-300, 0}), "loss: label out of range", "tiny"},
        {Matrix<float>(19, 3), tail_label(19, 1.0 + 0x1p-52), "loss: label out of range",
         "one past 1 in a vector loop's tail"},
    };
    loss_categorical_crossentropy<float> loss;
    activation_softmax_loss_categorical_crossentropy<float> fused;
    fused.forward(matrix<float>(1, 2, {1, 2}), labels<double>({1}));
    fused.backward(fused.output, labels<double>({1}));
    loss.backward(fused.output, labels<double>({1}));
    const std::vector<float> output = fused.output.data, fused_dinputs = fused.dinputs.data,
                             loss_dinputs = loss.dinputs.data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::pair<const char*, std::function<void()>> calls[] = {
            {"calculate", [&] { loss.calculate(c.predictions, c.y); }},
            {"loss backward", [&] { loss.backward(c.predictions, c.y); }},
            {"fused forward", [&] { fused.forward(c.predictions, c.y); }},
            {"fused backward", [&] { fused.backward(c.predictions, c.y); }},
            {"accuracy", [&] { accuracy(c.predictions, c.y); }},
        };
        for (const auto& [name, call] : calls)
            EXPECT_THAT(call, testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)))
                << name;
        EXPECT_EQ(fused.output.data, output);
        EXPECT_EQ(fused.dinputs.data, fused_dinputs);
        EXPECT_EQ(loss.dinputs.data, loss_dinputs);
    }
    // -0 is class 0, as its conversion to an index says.
    EXPECT_NO_THROW(loss.calculate(Matrix<float>(2, 3), labels<double>({-0.0, 2})));
    // Integer labels: a negative one, and one at the class count.
    EXPECT_THAT([&] { accuracy(Matrix<float>(1, 3), labels<int>({-1})); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("loss: label out of range")));
    EXPECT_THAT([&] { loss.backward(Matrix<float>(1, 3), labels<std::uint64_t>({3})); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("loss: label out of range")));
}

// The label check against is_class_index, one label at a time, on every kernel path: each hard
// value alone and in every lane of a run long enough for the vector loop and its tail.
TEST_P(path, label_check) {
    const on_path use(GetParam().path);
    const double hard[] = {0.0,  -0.0, 1.0, 2.0,  3.0,    0.5,     2.5,     1.0 + 0x1p-52,
                           -1.0, 1e-300, -1e-300, 0x1p52, 0x1p53, std::nan(""),
                           std::numeric_limits<double>::infinity()};
    for (const std::uint64_t classes : {0, 1, 3}) {
        for (const double label : hard) {
            for (std::size_t at = 0; at < 11; ++at) {
                Vector<double> y(11);  // zeros, class 0 of any count above 0
                y.data[at] = label;
                const bool want = neural_networks::detail::is_class_index(label, classes);
                EXPECT_EQ(neural_networks::detail::all_class_indices(y, classes), want)
                    << label << " at " << at << " of 11, " << classes << " classes";
            }
        }
    }
}
INSTANTIATE_TEST_SUITE_P(loss, path, testing::ValuesIn(paths), path_name);

using neural_networks::binary_accuracy;
using neural_networks::loss_binary_crossentropy;
using neural_networks::loss_mean_absolute_error;
using neural_networks::loss_mean_squared_error;

// An empty fixture that only carries the element type. GoogleTest adds a suffix to typed suites'
// names, so the plain tests below can use target_losses as well.
template <typename T>
class target_losses : public testing::Test {};
using float_types = testing::Types<float, double>;
TYPED_TEST_SUITE(target_losses, float_types);

// Predictions (2 x 2) against targets: every mean below is a mean over the row's two outputs,
// then over the two rows.
TYPED_TEST(target_losses, values) {
    using T = TypeParam;
    // The inputs and the squared and absolute results are small binary fractions, exact in float
    // and double alike, which is why EXPECT_EQ can be used on them. The first prediction equals
    // its target, to reach the zero gradient.
    const Matrix<T> p = matrix<T>(2, 2, {1, 2, 3, 4});
    const Matrix<T> y = matrix<T>(2, 2, {1, 0, 5, 4.5});
    // y - p = (0, -2, 2, 0.5): squares (0, 4, 4, 0.25), row means 2 and 2.125, mean 2.0625.
    loss_mean_squared_error<T> squared;
    EXPECT_EQ(squared.calculate(p, y), T(2.0625));
    // -2 (y - p) / 2 / 2 = -(y - p) / 2.
    squared.backward(p, y);
    EXPECT_EQ(squared.dinputs.data, (std::vector<T>{0, 1, -1, -0.25}));
    // |y - p| = (0, 2, 2, 0.5): row means 1 and 1.25, mean 1.125.
    loss_mean_absolute_error<T> absolute;
    EXPECT_EQ(absolute.calculate(p, y), T(1.125));
    // -sign(y - p) / 4, and +0 where p equals y.
    absolute.backward(p, y);
    EXPECT_EQ(absolute.dinputs.data, (std::vector<T>{0, 0.25, -0.25, -0.25}));
    // The comparison above would also accept -0, which negating a zero sign would give.
    EXPECT_FALSE(std::signbit(absolute.dinputs.data[0]));

    // Binary: p = (0.5, 0.25, 0.75, 0.5), y = (1, 0, 1, 0.5): the terms are -log 0.5,
    // -log 0.75, -log 0.75 and -(0.5 log 0.5 + 0.5 log 0.5) = log 2, so the mean is
    // (2 log 2 - 2 log 0.75) / 4 = log(8 / 3) / 2.
    const Matrix<T> q = matrix<T>(2, 2, {0.5, 0.25, 0.75, 0.5});
    // A target may lie between 0 and 1, as the last one does; both log terms then count.
    const Matrix<T> t = matrix<T>(2, 2, {1, 0, 1, 0.5});
    loss_binary_crossentropy<T> binary;
    EXPECT_NEAR(binary.calculate(q, t), std::log(8.0 / 3.0) / 2, 1e-6);
    // -(y / p - (1 - y) / (1 - p)) / 4: -(2 - 0) / 4, -(0 - 4 / 3) / 4, -(4 / 3 - 0) / 4, -(1 - 1) / 4.
    binary.backward(q, t);
    // Entries 0 and 3 are built from halves and come out exact; the two between contain 4/3, which
    // has no finite binary form, so they get a tolerance.
    EXPECT_EQ(binary.dinputs.data[0], T(-0.5));
    EXPECT_NEAR(binary.dinputs.data[1], 1.0 / 3.0, 1e-7);
    EXPECT_NEAR(binary.dinputs.data[2], -1.0 / 3.0, 1e-7);
    EXPECT_EQ(binary.dinputs.data[3], T(0));
}

// A certain answer, right or wrong, is clipped to 1e-7 from the end: the loss and its gradient
// stay finite. -log(1e-7) = 16.118; the upper bound 1 - 1e-7 rounds in T, so its loss is near it.
TYPED_TEST(target_losses, clip) {
    using T = TypeParam;
    // By column: wrong at 0, wrong at 1, right at 0, right at 1, so each clip bound is met once
    // from either side.
    const Matrix<T> p = matrix<T>(1, 4, {0, 1, 0, 1});
    const Matrix<T> y = matrix<T>(1, 4, {1, 0, 0, 1});
    loss_binary_crossentropy<T> binary;
    const T loss = binary.calculate(p, y);
    EXPECT_TRUE(std::isfinite(loss));
    // Two wrong answers over four outputs: 2 * 16.118 / 4 = 8.059. In float 1 - 1e-7 rounds to 1 -
    // 2^-23, whose wrong answer costs 15.942, so the mean is about 8.015, still within 0.1.
    EXPECT_NEAR(loss, 2 * 16.118 / 4, 0.1);
    binary.backward(p, y);
    for (const T g : binary.dinputs.data) EXPECT_TRUE(std::isfinite(g)) << g;
    // The exact value is -2.5e6; the looser limit tests the size and the sign without depending on
    // rounding.
    EXPECT_LT(binary.dinputs.data[0], T(-1e5));  // -1 / (4 * 1e-7)
    EXPECT_GT(binary.dinputs.data[1], T(1e5));
}

TEST(target_losses, gradients) {
    std::mt19937 engine(29);
    // Kept well inside 0 and 1, away from the clip and from the steep ends of the logarithm, where
    // a difference quotient is poor.
    Matrix<double> p = random_matrix(engine, 4, 3, 0.05, 0.95);
    // Drawn after p from the same engine, so swapping the two lines changes both matrices. The
    // range 0 to 1 is what the binary loss accepts.
    const Matrix<double> y = random_matrix(engine, 4, 3, 0, 1);
    loss_binary_crossentropy<double> binary;
    binary.backward(p, y);
    expect_gradient(binary.dinputs.data,
                    central_differences([&] { return binary.calculate(p, y); }, p.data));
    // Targets from another stream than the predictions: no p within h of its y.
    loss_mean_squared_error<double> squared;
    squared.backward(p, y);
    expect_gradient(squared.dinputs.data,
                    central_differences([&] { return squared.calculate(p, y); }, p.data));
    // The absolute error has a kink where p equals y. Each gradient entry is 1/12 or -1/12 for
    // these 12 outputs, while a difference taken across the kink would fall between the two.
    loss_mean_absolute_error<double> absolute;
    absolute.backward(p, y);
    expect_gradient(absolute.dinputs.data,
                    central_differences([&] { return absolute.calculate(p, y); }, p.data));
}

TEST(target_losses, accuracy) {
    // p > 0.5: yes, no, no (0.5 is not above), yes; y > 0.5: yes, no, yes, no. Two of four.
    const Matrix<float> p = matrix<float>(2, 2, {0.9f, 0.2f, 0.5f, 0.7f});
    EXPECT_EQ(binary_accuracy(p, matrix<float>(2, 2, {1, 0, 1, 0})), 0.5);
    // A target of 0.5 counts as no, just as a prediction of 0.5 does: yes, no, no, yes on both
    // sides.
    EXPECT_EQ(binary_accuracy(p, matrix<float>(2, 2, {1, 0.5f, 0, 1})), 1.0);
}

// The checks run in order (empty, shape, targets), so a batch with two faults names the first.
struct bad_targets {
    Matrix<float> predictions, y;
    const char* message;      // from every loss
    const char* binary_only;  // from the binary loss and binary_accuracy, where it differs
    const char* why;
};

TEST(target_losses, failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Unlike the label losses, a batch with rows but no columns is empty here. The 3 x 2 targets
    // hold as many elements as the 2 x 3 predictions, so comparing element counts would not catch
    // them. The 1 x 1 NaN must be reported by its shape first.
    const bad_targets cases[] = {
        {Matrix<float>(0, 3), Matrix<float>(0, 3), "loss: empty batch", nullptr, "no rows"},
        {Matrix<float>(2, 0), Matrix<float>(2, 0), "loss: empty batch", nullptr, "no columns"},
        {Matrix<float>(0, 3), Matrix<float>(2, 3), "loss: empty batch", nullptr, "empty and mismatched"},
        {Matrix<float>(2, 3), Matrix<float>(3, 2), "loss: dimension mismatch", nullptr, "3 x 2, same size"},
        {Matrix<float>(2, 3), Matrix<float>(2, 2), "loss: dimension mismatch", nullptr, "2 x 2"},
        {Matrix<float>(2, 1), matrix<float>(1, 1, {nan}), "loss: dimension mismatch", nullptr,
         "mismatched and NaN"},
        {Matrix<float>(1, 2), matrix<float>(1, 2, {0, nan}), "loss: target out of range", nullptr, "NaN"},
        {Matrix<float>(1, 2), matrix<float>(1, 2, {inf, 0}), "loss: target out of range", nullptr, "inf"},
        {Matrix<float>(1, 2), matrix<float>(1, 2, {-inf, 0}), "loss: target out of range", nullptr, "-inf"},
        {Matrix<float>(1, 2), matrix<float>(1, 2, {0, 1.5f}), nullptr, "loss: target out of range",
         "above 1"},
        {Matrix<float>(1, 2), matrix<float>(1, 2, {-0.5f, 1}), nullptr, "loss: target out of range",
         "below 0"},
    };
    loss_binary_crossentropy<float> binary;
    loss_mean_squared_error<float> squared;
    loss_mean_absolute_error<float> absolute;
    const Matrix<float> p = matrix<float>(1, 2, {0.5f, 0.25f}), y = matrix<float>(1, 2, {1, 0});
    // Gives each object a gradient from a valid batch, for the refused calls to leave alone.
    binary.backward(p, y);
    squared.backward(p, y);
    absolute.backward(p, y);
    // Indexed below by position: 0 binary, 1 squared, 2 absolute.
    const std::vector<float> before[] = {binary.dinputs.data, squared.dinputs.data, absolute.dinputs.data};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Matrix<float> predictions = c.predictions, targets = c.y;
        // The bool marks the calls that also demand targets from 0 to 1.
        const std::tuple<const char*, bool, std::function<void()>> calls[] = {
            {"binary calculate", true, [&] { binary.calculate(predictions, targets); }},
            {"binary backward", true, [&] { binary.backward(predictions, targets); }},
            {"binary_accuracy", true, [&] { binary_accuracy(predictions, targets); }},
            {"squared calculate", false, [&] { squared.calculate(predictions, targets); }},
            {"squared backward", false, [&] { squared.backward(predictions, targets); }},
            {"absolute calculate", false, [&] { absolute.calculate(predictions, targets); }},
            {"absolute backward", false, [&] { absolute.backward(predictions, targets); }},
        };
        for (const auto& [name, is_binary, call] : calls) {
            // A null result means the call must succeed. For the target 1.5, message is null, so
            // the binary calls expect binary_only and the squared and absolute calls expect no
            // throw.
            const char* message = c.message != nullptr ? c.message : (is_binary ? c.binary_only : nullptr);
            if (message != nullptr) {
                EXPECT_THAT(call, testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(message)))
                    << name;
            } else {
                EXPECT_NO_THROW(call()) << name;
            }
        }
        // Only the predictions are compared: some targets hold NaN, which is unequal to itself.
        EXPECT_EQ(predictions.data, c.predictions.data);
        if (c.message != nullptr || c.binary_only != nullptr) {
            EXPECT_EQ(binary.dinputs.data, before[0]);
        }
        // Where only the binary functions refuse, the squared and absolute backward calls succeed
        // and replace their dinputs. Those rows must stay last in the table: a row refused by
        // every loss placed after them would be compared with a snapshot that no longer applies.
        if (c.message != nullptr) {
            EXPECT_EQ(squared.dinputs.data, before[1]);
            EXPECT_EQ(absolute.dinputs.data, before[2]);
        }
    }
}
