#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/matmul_kernels.hpp"
#include "nn/classifier.hpp"
#include "nn/network.hpp"
#include "nn/reduction.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"
#include "tests/kernel_paths.hpp"

// Training through the library (vector exp and log, divisions and updates carried in double)
// against the same epochs written as plain float loops, to the bit, on every kernel path, at
// two seeds, for 2,000 epochs: by then the first moments of units that stopped learning have
// decayed below 2^-126 and some probabilities with them, which the plain run checks it met.

namespace {

// The weights of 2 -> 64 -> 3 after `epochs` of Adam (rate 0.05, decay 5e-7) on the spiral of
// `seed`, and how many first moments ended subnormal (the plain run counts them).
struct result {
    std::vector<float> w1, b1, w2, b2;
    int subnormal_moments = 0;
};

result library_run(std::uint64_t seed, int epochs) {
    utils::rng().seed(seed);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(100, 3, X, y);
    neural_networks::classifier<float> net(2, 64, 3);
    neural_networks::optimizer_adam<float> optimizer(net.layers(), 0.05f, 5e-7f);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        net.forward(X, y);
        net.backward(y);
        optimizer.step();
    }
    return {net.dense1.weights.data, net.dense1.biases.data, net.dense2.weights.data,
            net.dense2.biases.data};
}

// The layers' weights then biases, in order, as one flat vector; the layers' gradients the
// same way; and flat values put back into the layers.
std::vector<float> flat(const std::vector<neural_networks::dense_layer<float>*>& layers) {
    std::vector<float> all;
    for (const auto* l : layers) {
        all.insert(all.end(), l->weights.data.begin(), l->weights.data.end());
        all.insert(all.end(), l->biases.data.begin(), l->biases.data.end());
    }
    return all;
}
std::vector<float> flat_gradients(const std::vector<neural_networks::dense_layer<float>*>& layers) {
    std::vector<float> all;
    for (const auto* l : layers) {
        all.insert(all.end(), l->dweights.data.begin(), l->dweights.data.end());
        all.insert(all.end(), l->dbiases.data.begin(), l->dbiases.data.end());
    }
    return all;
}
void unflat(const std::vector<float>& all,
            const std::vector<neural_networks::dense_layer<float>*>& layers) {
    auto at = all.begin();
    for (auto* l : layers) {
        std::copy_n(at, l->weights.data.size(), l->weights.data.begin());
        at += static_cast<std::ptrdiff_t>(l->weights.data.size());
        std::copy_n(at, l->biases.data.size(), l->biases.data.begin());
        at += static_cast<std::ptrdiff_t>(l->biases.data.size());
    }
}

// The gradient of the mean loss over a batch of n rows for scores of rows [first, ...) of the
// labels: the softmax as plain float loops (std::exp), minus one at the label, divided by n.
utils::Matrix<float> softmax_gradient(const utils::Matrix<float>& scores,
                                      const utils::Vector<double>& y, std::uint64_t first,
                                      float n) {
    utils::Matrix<float> gradient(scores.rows, scores.cols);
    for (std::uint64_t i = 0; i < scores.rows; ++i) {
        const float* row = scores.data.data() + i * scores.cols;
        float* g = gradient.data.data() + i * scores.cols;
        float largest = row[0];
        for (std::uint64_t j = 1; j < scores.cols; ++j) largest = row[j] > largest ? row[j] : largest;
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < scores.cols; ++j) {
            g[j] = std::exp(row[j] - largest);
            sum = sum + g[j];
        }
        for (std::uint64_t j = 0; j < scores.cols; ++j) g[j] = g[j] / sum;
        const auto label = static_cast<std::uint64_t>(y.data[first + i]);
        g[label] = g[label] - 1.0f;
    }
    for (float& x : gradient.data) x = x / n;
    return gradient;
}

// The softmax, the loss's backward and Adam as the plain loops of one float operation each;
// the products, the bias and the ReLU come from the layers.
result plain_run(std::uint64_t seed, int epochs) {
    utils::rng().seed(seed);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(100, 3, X, y);
    neural_networks::dense_layer<float> dense1(2, 64), dense2(64, 3);
    neural_networks::activation_relu<float> relu;
    neural_networks::dense_layer<float>* layers[] = {&dense1, &dense2};
    std::vector<float> m[4], v[4];
    for (int p = 0; p < 4; ++p) {
        const std::size_t n = p % 2 == 0 ? layers[p / 2]->weights.data.size()
                                         : layers[p / 2]->biases.data.size();
        m[p].assign(n, 0.0f);
        v[p].assign(n, 0.0f);
    }
    const float b1 = 0.9f, b2 = 0.999f, epsilon = 1e-7f;
    for (int epoch = 0; epoch < epochs; ++epoch) {
        dense1.forward(X);
        relu.forward(dense1.output);
        dense2.forward(relu.output);
        const utils::Matrix<float> gradient =
            softmax_gradient(dense2.output, y, 0, static_cast<float>(dense2.output.rows));
        dense2.backward(gradient);
        relu.backward(dense2.dinputs);
        dense1.backward(relu.dinputs);
        const float t1 = static_cast<float>(epoch + 1);
        const float rate = 0.05f / (1.0f + 5e-7f * static_cast<float>(epoch));
        const float correction_1 = 1.0f - std::pow(b1, t1), correction_2 = 1.0f - std::pow(b2, t1);
        for (int p = 0; p < 4; ++p) {
            neural_networks::dense_layer<float>& layer = *layers[p / 2];
            std::vector<float>& values = p % 2 == 0 ? layer.weights.data : layer.biases.data;
            const std::vector<float>& grads = p % 2 == 0 ? layer.dweights.data : layer.dbiases.data;
            for (std::size_t k = 0; k < values.size(); ++k) {
                float &w = values[k], &mk = m[p][k], &vk = v[p][k];
                const float g = grads[k];
                mk = b1 * mk + (1.0f - b1) * g;
                vk = b2 * vk + (1.0f - b2) * (g * g);
                const float m_hat = mk / correction_1, v_hat = vk / correction_2;
                w = w - rate * m_hat / (std::sqrt(v_hat) + epsilon);
            }
        }
    }
    result r{dense1.weights.data, dense1.biases.data, dense2.weights.data, dense2.biases.data};
    for (const auto& moments : m)
        for (const float x : moments) r.subnormal_moments += std::fpclassify(x) == FP_SUBNORMAL;
    return r;
}

}  // namespace

// One thread: the bits are the same at any count (classifier_test checks that), and a region
// per product would make the 12,000 small epochs slow on a busy machine.
TEST(plain_epoch, paths) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    constexpr int epochs = 2000;
    for (const std::uint64_t seed : {1, 7}) {
        const result want = plain_run(seed, epochs);
        EXPECT_GT(want.subnormal_moments, 0) << "seed " << seed << " meets no subnormal moment";
        for (const path_case& p : paths) {
            if (!numerics::supported(p.path)) continue;
            SCOPED_TRACE(std::string(p.name) + ", seed " + std::to_string(seed));
            const on_path use(p.path);
            const result got = library_run(seed, epochs);
            EXPECT_EQ(got.w1, want.w1);
            EXPECT_EQ(got.b1, want.b1);
            EXPECT_EQ(got.w2, want.w2);
            EXPECT_EQ(got.b2, want.b2);
        }
    }
    omp_set_num_threads(saved);
}

namespace {

// 2 -> 64 -> 3 after `epochs` epochs of Adam (rate 0.05, decay 5e-7) in batches of `batch` rows
// of the 645-point spiral of seed 3, rows in order, through train() at the default count.
std::vector<float> library_batches(std::uint64_t batch, int epochs) {
    utils::rng().seed(3);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(215, 3, X, y);
    neural_networks::network<float> net = neural_networks::relu_network<float>({2, 64, 3});
    neural_networks::optimizer_adam<float> optimizer(net.dense_layers(), 0.05f, 5e-7f);
    neural_networks::training plan;
    plan.epochs = static_cast<std::uint64_t>(epochs);
    plan.batch_size = batch;
    net.train(optimizer, X, y, plan, [](const neural_networks::epoch_record&) {});
    std::vector<float> all;
    for (const neural_networks::dense_layer<float>* l : net.dense_layers()) {
        all.insert(all.end(), l->weights.data.begin(), l->weights.data.end());
        all.insert(all.end(), l->biases.data.begin(), l->biases.data.end());
    }
    return all;
}

// The same as plain loops, chunk by chunk: each chunk's rows through the layers by hand (a chunk
// is at most chunk_rows rows, so each product is one plain product), the softmax and the loss's
// gradient as plain float loops divided by the batch's rows, the chunk's gradients as one leaf,
// the leaves combined by reduce_chunks (the reference tree), and Adam as plain loops.
std::vector<float> plain_batches(std::uint64_t batch, int epochs) {
    utils::rng().seed(3);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(215, 3, X, y);
    neural_networks::dense_layer<float> dense1(2, 64), dense2(64, 3);
    neural_networks::activation_relu<float> relu;
    std::vector<float> w = flat({&dense1, &dense2}), m(w.size(), 0.0f), v(w.size(), 0.0f);
    const float b1 = 0.9f, b2 = 0.999f, epsilon = 1e-7f;
    std::uint64_t steps = 0;
    for (int epoch = 0; epoch < epochs; ++epoch)
        for (std::uint64_t start = 0; start < X.rows; start += batch) {
            const std::uint64_t n = std::min(batch, X.rows - start);
            std::vector<neural_networks::chunk_sums<float>> leaves;
            for (std::size_t c = 0; c < neural_networks::chunk_count(n); ++c) {
                const neural_networks::chunk_range rows = neural_networks::chunk_rows_of(n, c);
                utils::Matrix<float> chunk(rows.last - rows.first, 2);
                std::copy_n(X.data.begin() + static_cast<std::ptrdiff_t>((start + rows.first) * 2),
                            chunk.data.size(), chunk.data.begin());
                dense1.forward(chunk);
                relu.forward(dense1.output);
                dense2.forward(relu.output);
                utils::Matrix<float> gradient = softmax_gradient(
                    dense2.output, y, start + rows.first, static_cast<float>(n));
                dense2.backward(gradient);
                relu.backward(dense2.dinputs);
                dense1.backward(relu.dinputs);
                leaves.push_back({flat_gradients({&dense1, &dense2}), 0, 0});
            }
            const std::vector<float> g = neural_networks::reduce_chunks(leaves).gradients;
            const float t1 = static_cast<float>(++steps);
            const float rate = 0.05f / (1.0f + 5e-7f * static_cast<float>(steps - 1));
            const float correction_1 = 1.0f - std::pow(b1, t1), correction_2 = 1.0f - std::pow(b2, t1);
            for (std::size_t k = 0; k < w.size(); ++k) {
                m[k] = b1 * m[k] + (1.0f - b1) * g[k];
                v[k] = b2 * v[k] + (1.0f - b2) * (g[k] * g[k]);
                const float m_hat = m[k] / correction_1, v_hat = v[k] / correction_2;
                w[k] = w[k] - rate * m_hat / (std::sqrt(v_hat) + epsilon);
            }
            unflat(w, {&dense1, &dense2});
        }
    return w;
}

}  // namespace

// A batch of at most chunk_rows rows is one plain pass; a larger one the per-chunk passes plus
// the tree: batches of 1, C - 1, C, C + 1 and 5C + 3 rows (C = 128; the last batch of an epoch
// of 645 rows is shorter), through train() at the default count, are the plain per-chunk loops'
// bits on every kernel path.
TEST(plain_epoch, chunks) {
    const std::uint64_t c = neural_networks::chunk_rows;
    for (const std::uint64_t batch : {std::uint64_t(1), c - 1, c, c + 1, 5 * c + 3}) {
        const std::vector<float> want = plain_batches(batch, 2);
        for (const path_case& p : paths) {
            if (!numerics::supported(p.path)) continue;
            SCOPED_TRACE(std::string(p.name) + ", batches of " + std::to_string(batch));
            const on_path use(p.path);
            EXPECT_EQ(library_batches(batch, 2), want);
        }
    }
}
