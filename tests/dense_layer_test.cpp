#include "nn/dense_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/gradient_check.hpp"

using neural_networks::dense_layer;
using utils::Matrix;

TEST(dense_layer, construct) {
    // A copy, not a reference: the two constructors advance the shared engine, and the copy stays
    // at the old state to reproduce their draws.
    std::mt19937 replay = utils::rng();
    const dense_layer<float> first(2, 3);
    const dense_layer<float> second(3, 3);

    ASSERT_EQ(first.weights.rows, 2u);
    ASSERT_EQ(first.weights.cols, 3u);
    EXPECT_EQ(first.biases.data, (std::vector<float>{0, 0, 0}));
    // The output has no shape until the first forward, not even the 3 columns already known.
    EXPECT_EQ(first.output.rows, 0u);
    EXPECT_EQ(first.output.cols, 0u);
    EXPECT_TRUE(first.output.data.empty());

    // Row-major draws on [-1, 1), and the second layer goes on where the first stopped.
    for (float weight : first.weights.data) EXPECT_EQ(weight, utils::uniform(replay, -1.0f, 1.0f));
    for (float weight : second.weights.data) EXPECT_EQ(weight, utils::uniform(replay, -1.0f, 1.0f));
    // Equal engine states mean that exactly the 2*3 + 3*3 = 15 weights were drawn, and nothing for
    // the biases.
    EXPECT_EQ(replay, utils::rng());
}

TEST(dense_layer, empty_shapes) {
    const std::mt19937 before = utils::rng();
    const dense_layer<float> no_inputs(0, 5);
    const dense_layer<float> no_neurons(5, 0);
    // A layer without weights must not advance the stream, or the layers built after it would get
    // other weights.
    EXPECT_EQ(before, utils::rng());
    EXPECT_EQ(no_inputs.weights.rows, 0u);
    EXPECT_EQ(no_inputs.weights.cols, 5u);
    EXPECT_TRUE(no_inputs.weights.data.empty());
    // The biases follow the number of neurons alone, so 5 of them exist even with no inputs.
    EXPECT_EQ(no_inputs.biases.data, std::vector<float>(5, 0.0f));
    EXPECT_EQ(no_neurons.weights.rows, 5u);
    EXPECT_TRUE(no_neurons.weights.data.empty());
    EXPECT_TRUE(no_neurons.biases.data.empty());
}

TEST(dense_layer, forward) {
    dense_layer<float> layer(2, 3);
    layer.weights.data = {1, 2, 3, 4, 5, 6};
    layer.biases.data = {10, 20, 30};
    Matrix<float> input(2, 2);
    input.data = {1, 1, 2, 0.5f};
    layer.forward(input);
    EXPECT_EQ(layer.output.rows, 2u);
    EXPECT_EQ(layer.output.cols, 3u);
    // Row 0: 1*1 + 1*4 + 10 = 15, 1*2 + 1*5 + 20 = 27, 1*3 + 1*6 + 30 = 39.
    // Row 1: 2*1 + 0.5*4 + 10 = 14, 2*2 + 0.5*5 + 20 = 26.5, 2*3 + 0.5*6 + 30 = 39.
    EXPECT_EQ(layer.output.data, (std::vector<float>{15, 27, 39, 14, 26.5f, 39}));

    // Zero weights leave the biases on every row.
    layer.weights.data.assign(6, 0.0f);
    layer.biases.data = {1, 2, 3};
    // With zero weights any finite input gives the same result, so only the adding of the bias row
    // to each of the 300 rows is tested here.
    layer.forward(Matrix<float>(300, 2));
    ASSERT_EQ(layer.output.rows, 300u);
    for (std::uint64_t i = 0; i < 300; ++i)
        EXPECT_EQ(layer.output.get_row(i).data, (std::vector<float>{1, 2, 3}));

    // Each call replaces the output, shape included.
    layer.forward(Matrix<float>(5, 2));
    EXPECT_EQ(layer.output.rows, 5u);
    EXPECT_EQ(layer.output.data.size(), 15u);
    // An empty batch is valid input: the result has no rows but keeps one column for each neuron.
    layer.forward(Matrix<float>(0, 2));
    EXPECT_EQ(layer.output.rows, 0u);
    EXPECT_EQ(layer.output.cols, 3u);
    EXPECT_TRUE(layer.output.data.empty());
}

TEST(dense_layer, failures) {
    dense_layer<float> layer(2, 3);
    layer.forward(Matrix<float>(4, 2));
    // The result of a good forward, copied to show that the two failing calls below leave it in
    // place.
    const Matrix<float> before = layer.output;

    // 300 x 3 . 2 x 3: w = 900 >= 8t on one thread, so the element-parallel product reports it.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_THAT([&] { layer.forward(Matrix<float>(300, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_collapse_omp: dim mismatch")));
    // The thread count is global to the process, so it is put back for the tests that follow.
    // EXPECT_THAT does not return on failure, so this line is reached either way.
    omp_set_num_threads(saved);
    EXPECT_EQ(layer.output.rows, before.rows);
    EXPECT_EQ(layer.output.data, before.data);

    // Two biases for three neurons: the product 4 x 2 . 2 x 3 still fits, so the failure comes
    // from the later step that adds the biases.
    layer.biases.data = {0, 0};
    EXPECT_THAT([&] { layer.forward(Matrix<float>(4, 2)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("inplace_matadd_rowvec: dimension mismatch")));
    EXPECT_EQ(layer.output.rows, before.rows);
    EXPECT_EQ(layer.output.data, before.data);
}

TEST(dense_layer, backward) {
    dense_layer<float> layer(3, 2);
    layer.weights.data = {1, 2, 3, 4, 5, 6};
    Matrix<float> input(2, 3);
    input.data = {1, 2, 3, 4, 5, 6};
    layer.forward(input);
    // The backward pass is given only dvalues, so forward has to keep the input in the layer for
    // inputs^T . dvalues.
    EXPECT_EQ(layer.inputs.data, input.data);
    Matrix<float> dvalues(2, 2);
    dvalues.data = {1, -1, 2, 0.5f};
    layer.backward(dvalues);

    // inputs^T . dvalues: (0, 0) = 1*1 + 4*2 = 9, (0, 1) = 1*-1 + 4*0.5 = 1, (1, 0) = 2 + 10 = 12,
    // (1, 1) = -2 + 2.5 = 0.5, (2, 0) = 3 + 12 = 15, (2, 1) = -3 + 3 = 0.
    ASSERT_EQ(layer.dweights.rows, 3u);
    ASSERT_EQ(layer.dweights.cols, 2u);
    EXPECT_EQ(layer.dweights.data, (std::vector<float>{9, 1, 12, 0.5f, 15, 0}));
    EXPECT_EQ(layer.dbiases.data, (std::vector<float>{3, -0.5f}));  // 1 + 2, -1 + 0.5
    // dvalues . weights^T: row 0 = (1*1 - 1*2, 1*3 - 1*4, 1*5 - 1*6), row 1 = (2*1 + 0.5*2,
    // 2*3 + 0.5*4, 2*5 + 0.5*6).
    ASSERT_EQ(layer.dinputs.rows, 2u);
    ASSERT_EQ(layer.dinputs.cols, 3u);
    EXPECT_EQ(layer.dinputs.data, (std::vector<float>{-1, -1, -1, 3, 8, 13}));
}

namespace {

// One forward of a random 5-row input and one backward of random dvalues, both drawn from
// engine. dvalues is the gradient of sum(dvalues (.) output), so each analytic gradient is that
// scalar's derivative (plus the regularization loss's, when penalized) with respect to the
// input, the weights and the biases.
void expect_gradients(dense_layer<double> layer, std::mt19937& engine, bool penalized) {
    Matrix<double> input = random_matrix(engine, 5, layer.weights.rows);
    const Matrix<double> dvalues = random_matrix(engine, 5, layer.weights.cols);
    layer.forward(input);
    layer.backward(dvalues);
    dense_layer<double> probe = layer;
    auto objective = [&] {
        probe.forward(input);
        const double sum = weighted_sum(probe.output, dvalues);
        return penalized ? sum + neural_networks::regularization_loss(probe) : sum;
    };
    expect_gradient(layer.dinputs.data, central_differences(objective, input.data));
    expect_gradient(layer.dweights.data, central_differences(objective, probe.weights.data));
    expect_gradient(layer.dbiases.data, central_differences(objective, probe.biases.data));
}

}  // namespace

TEST(dense_layer, gradients) {
    std::mt19937 engine(11);
    dense_layer<double> layer(4, 3);
    layer.weights = random_matrix(engine, 4, 3);
    layer.biases.data = random_matrix(engine, 1, 3).data;
    expect_gradients(layer, engine, false);
}

TEST(dense_layer, backward_failures) {
    const auto mismatch = testing::ThrowsMessage<std::runtime_error>(
        testing::StrEq("dense_layer::backward: dimension mismatch"));
    dense_layer<float> layer(2, 3);
    // The column count is right here, so the refusal has to come from the lack of a forward and
    // not from a wrong number of neurons.
    EXPECT_THAT([&] { layer.backward(Matrix<float>(0, 3)); }, mismatch) << "before any forward";

    layer.forward(Matrix<float>(4, 2));
    layer.backward(Matrix<float>(4, 3));
    // Taken after a successful backward, so it holds the gradients that the refused calls below
    // must not change.
    const dense_layer<float> before = layer;
    // The one shape that fits is 4 x 3. These have a column too few, a row too few, a row too
    // many, and nothing at all.
    const std::pair<std::uint64_t, std::uint64_t> wrong_shapes[] = {{4, 2}, {3, 3}, {5, 3}, {0, 0}};
    for (const auto& [rows, cols] : wrong_shapes) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_THAT([&] { layer.backward(Matrix<float>(rows, cols)); }, mismatch);
    }
    // Weights reshaped since the forward no longer fit its inputs.
    layer.weights = Matrix<float>(3, 3);
    // This dvalues matches both the batch of 4 and the 3 neurons. Only the stored inputs disagree,
    // with 2 columns against the 3 rows of the new weights.
    EXPECT_THAT([&] { layer.backward(Matrix<float>(4, 3)); }, mismatch);
    EXPECT_EQ(layer.dweights.data, before.dweights.data);
    EXPECT_EQ(layer.dbiases.data, before.dbiases.data);
    EXPECT_EQ(layer.dinputs.data, before.dinputs.data);
    EXPECT_EQ(layer.dinputs.rows, before.dinputs.rows);
}

template <typename T>
class regularized : public testing::Test {};
using float_types = testing::Types<float, double>;
// Typed cases register as regularized/0 and regularized/1, so the plain TEST cases named
// regularized further down form a separate suite.
TYPED_TEST_SUITE(regularized, float_types);

// The backward case above with weight factors l1 = 0.5, l2 = 0.25 and bias factors 1, 0.5; every
// value below is exact in float.
TYPED_TEST(regularized, backward) {
    using T = TypeParam;
    // The factors come in the order weight l1, weight l2, bias l1, bias l2. Four different roles
    // but only three different values, so the fields are checked one by one below.
    dense_layer<T> layer(3, 2, T(0.5), T(0.25), T(1), T(0.5));
    EXPECT_EQ(layer.weight_regularizer_l1, T(0.5));
    EXPECT_EQ(layer.weight_regularizer_l2, T(0.25));
    EXPECT_EQ(layer.bias_regularizer_l1, T(1));
    EXPECT_EQ(layer.bias_regularizer_l2, T(0.5));
    layer.weights.data = {1, 2, 3, 4, 5, 6};
    layer.biases.data = {0, -1};
    Matrix<T> input(2, 3);
    input.data = {1, 2, 3, 4, 5, 6};
    layer.forward(input);
    Matrix<T> dvalues(2, 2);
    dvalues.data = {1, -1, 2, 0.5};
    // The penalty's gradient is added once for the whole batch, not once per row or divided by the
    // 2 rows, as the sums below show.
    layer.backward(dvalues);
    // (9, 1, 12, 0.5, 15, 0) + 0.5 sign(w) + 2 * 0.25 w: 9 + 0.5 + 0.5, 1 + 0.5 + 1,
    // 12 + 0.5 + 1.5, 0.5 + 0.5 + 2, 15 + 0.5 + 2.5, 0 + 0.5 + 3.
    EXPECT_EQ(layer.dweights.data, (std::vector<T>{10, 2.5, 14, 3, 18, 3.5}));
    // (3, -0.5) + 1 sign(b) + 2 * 0.5 b: 3 + 0 + 0 (sign(0) = 0), -0.5 - 1 - 1.
    EXPECT_EQ(layer.dbiases.data, (std::vector<T>{3, -2.5}));
    // The input's gradient carries no penalty.
    EXPECT_EQ(layer.dinputs.data, (std::vector<T>{-1, -1, -1, 3, 8, 13}));
    // 0.5 (1 + 2 + 3 + 4 + 5 + 6) + 0.25 (1 + 4 + 9 + 16 + 25 + 36) + 1 (0 + 1) + 0.5 (0 + 1)
    // = 10.5 + 22.75 + 1 + 0.5.
    EXPECT_EQ(neural_networks::regularization_loss(layer), T(34.75));
}

// The penalty's sums keep their fixed order, sixteen interleaved partial sums added pairwise:
// in float, one running sum of 2^24 and sixteen ones loses every one (2^24 + 1 rounds to 2^24),
// the interleaved order loses the two that meet 2^24 alone, at value 16 and in the first pair.
TYPED_TEST(regularized, sum_order) {
    using T = TypeParam;
    dense_layer<T> layer(1, 17, T(1), T(0));
    layer.weights.data.assign(17, T(1));
    layer.weights.data[0] = T(16777216);
    layer.biases.data.assign(17, T(0));
    const T want = std::is_same_v<T, float> ? T(16777230) : T(16777232);
    EXPECT_EQ(neural_networks::regularization_loss(layer), want);
}

// Factors of 0, given or defaulted: the same draws as the two-argument form, the same gradient
// bits as a layer without them, and a regularization loss of exactly 0 even over
// infinite weights.
TYPED_TEST(regularized, zero) {
    using T = TypeParam;
    std::mt19937 engine(17);
    const std::mt19937 start = utils::rng();
    dense_layer<T> plain(4, 3);
    // Rewinds the shared generator so that the next layer draws the same weights as plain.
    utils::rng() = start;
    dense_layer<T> zeros(4, 3, T(0), T(0), T(0), T(0));
    EXPECT_EQ(plain.weights.data, zeros.weights.data);
    dense_layer<T> half(4, 3, T(0), T(0.5));  // l2 only on the weights
    const Matrix<double> input = random_matrix(engine, 5, 4), dvalues = random_matrix(engine, 5, 3);
    Matrix<T> x(5, 4), d(5, 3);
    // Both types start from the same double values, and assign converts each element to T.
    x.data.assign(input.data.begin(), input.data.end());
    d.data.assign(dvalues.data.begin(), dvalues.data.end());
    // This layer drew weights of its own, which must be replaced before its gradients can be
    // compared with those of plain.
    half.weights = plain.weights;
    for (dense_layer<T>* layer : {&plain, &zeros, &half}) {
        layer->forward(x);
        layer->backward(d);
    }
    // memcmp compares bits, so it also tells -0 from 0, which == treats as equal. The counts are
    // 4*3 weights, 3 biases and 5*4 inputs.
    EXPECT_EQ(std::memcmp(plain.dweights.data.data(), zeros.dweights.data.data(), 12 * sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(plain.dbiases.data.data(), zeros.dbiases.data.data(), 3 * sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(plain.dinputs.data.data(), zeros.dinputs.data.data(), 20 * sizeof(T)), 0);
    // Bias factors of 0 leave the biases' gradient as it was beside a weight penalty.
    EXPECT_EQ(std::memcmp(plain.dbiases.data.data(), half.dbiases.data.data(), 3 * sizeof(T)), 0);
    // The L2 term adds 2 * l2 * w, and with l2 = 0.5 that is the weight itself.
    for (std::size_t k = 0; k < 12; ++k)
        EXPECT_EQ(half.dweights.data[k], plain.dweights.data[k] + T(1) * plain.weights.data[k]) << k;
    // 0 * infinity is NaN, so a factor of 0 has to leave its sum out rather than multiply it.
    zeros.weights.data[0] = std::numeric_limits<T>::infinity();
    EXPECT_EQ(neural_networks::regularization_loss(zeros), T(0));
    // -0 == 0 holds, so the comparison above would let a negative zero pass.
    EXPECT_FALSE(std::signbit(neural_networks::regularization_loss(zeros)));
}

// The penalized gradient is the derivative of sum(dvalues (.) output) + regularization_loss.
TEST(regularized, gradients) {
    std::mt19937 engine(19);
    dense_layer<double> layer(4, 3, 0.03, 0.2, 0.05, 0.7);
    layer.weights = random_matrix(engine, 4, 3);
    layer.biases.data = random_matrix(engine, 1, 3).data;
    // Parameters at least 0.1 away from the kink of |w|.
    for (double& w : layer.weights.data) w += w < 0 ? -0.1 : 0.1;
    for (double& b : layer.biases.data) b += b < 0 ? -0.1 : 0.1;
    expect_gradients(layer, engine, true);
}

TEST(regularized, failures) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto bad = testing::ThrowsMessage<std::invalid_argument>(
        testing::StrEq("dense_layer: regularizer must be finite and >= 0"));
    const std::mt19937 before = utils::rng();
    for (int position = 0; position < 4; ++position)
        for (const float factor : {-1.0f, -std::numeric_limits<float>::denorm_min(), nan, inf, -inf}) {
            SCOPED_TRACE("factor " + std::to_string(position) + " = " + std::to_string(factor));
            float f[4] = {0, 0, 0, 0};
            // One bad factor at a time, the other three at a valid 0, so each of the four must be
            // checked by itself.
            f[position] = factor;
            EXPECT_THAT([&] { dense_layer<float> layer(3, 2, f[0], f[1], f[2], f[3]); }, bad);
        }
    // Nothing drawn: the stream stands where it stood.
    EXPECT_EQ(before, utils::rng());
}

// The bound is sqrt(6 / fan) in double, rounded once to T: He's fan is n_inputs, Glorot's
// n_inputs + n_neurons. One draw per weight in row-major order, as the uniform default.
struct bound_case {
    std::uint64_t n_inputs, n_neurons;
    neural_networks::initialization init;
    double bound;
    const char* why;
};
const bound_case bound_cases[] = {
    {24, 5, neural_networks::initialization::he, 0.5, "sqrt(6 / 24), exact"},
    {16, 8, neural_networks::initialization::glorot, 0.5, "sqrt(6 / (16 + 8)), exact"},
    {3, 7, neural_networks::initialization::he, std::sqrt(2.0), "sqrt(6 / 3), rounded once"},
    {2, 64, neural_networks::initialization::glorot, std::sqrt(6.0 / 66), "sqrt(6 / 66)"},
    {2, 3, neural_networks::initialization::uniform, 1, "uniform: [-1, 1) as the default"},
    {0, 4, neural_networks::initialization::he, 0, "no weights: no draw, no division by 0"},
};

template <typename T>
class initialized : public testing::Test {};
TYPED_TEST_SUITE(initialized, float_types);

TYPED_TEST(initialized, bounds) {
    using T = TypeParam;
    for (const bound_case& c : bound_cases) {
        SCOPED_TRACE(c.why);
        // Copied anew for each case, because the previous case's layer has moved the shared stream
        // on.
        std::mt19937 replay = utils::rng();
        const dense_layer<T> layer(c.n_inputs, c.n_neurons, T(0), T(0), T(0), T(0), c.init);
        // The expected bound is also rounded just once, from double to T. The draws are compared
        // exactly, so a root taken in float could differ in the last bit and fail.
        const T bound = static_cast<T>(c.bound);
        ASSERT_EQ(layer.weights.data.size(), c.n_inputs * c.n_neurons);
        for (const T w : layer.weights.data) {
            EXPECT_EQ(w, utils::uniform(replay, -bound, bound));
            EXPECT_GE(w, -bound);
            EXPECT_LT(w, bound);
        }
        // For the case with 0 inputs the loop above does not run, so this equality shows that
        // nothing was drawn.
        EXPECT_EQ(replay, utils::rng());
        EXPECT_EQ(layer.biases.data, std::vector<T>(c.n_neurons, T(0)));
    }
    // The seven-argument default is today's draw.
    std::mt19937 replay = utils::rng();
    const dense_layer<T> two(3, 2);
    for (const T w : two.weights.data) EXPECT_EQ(w, utils::uniform(replay, T(-1), T(1)));
}

// Without dinputs the parameters' gradients keep their bits and dinputs is left 0 x 0.
TEST(dense_layer, skip_dinputs) {
    std::mt19937 engine(23);
    // A weight penalty is set so that the comparison also covers its share of dweights when
    // dinputs is skipped.
    dense_layer<float> full(4, 3, 0.0f, 0.1f);
    EXPECT_TRUE(full.compute_dinputs);
    // Copied before the flag changes, so both layers have the same weights, biases and factors and
    // differ only in compute_dinputs.
    dense_layer<float> first = full;
    first.compute_dinputs = false;
    Matrix<float> x(5, 4), d(5, 3);
    for (float& v : x.data) v = utils::uniform(engine, -1.0f, 1.0f);
    for (float& v : d.data) v = utils::uniform(engine, -1.0f, 1.0f);
    for (dense_layer<float>* layer : {&full, &first}) {
        layer->forward(x);
        layer->backward(d);
    }
    EXPECT_EQ(first.dweights.data, full.dweights.data);
    EXPECT_EQ(first.dbiases.data, full.dbiases.data);
    EXPECT_EQ(full.dinputs.rows, 5u);
    EXPECT_EQ(first.dinputs.rows, 0u);
    EXPECT_EQ(first.dinputs.cols, 0u);
    EXPECT_TRUE(first.dinputs.data.empty());
}
