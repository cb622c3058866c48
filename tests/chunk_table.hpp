#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/matmul.hpp"
#include "nn/network.hpp"

// The data and the network of the chunk tests (network_test, mpi_network_test): batches that
// are no multiple of chunk_rows, nor of a rank count, through every kind of step a batch has.
namespace chunk_table {

// A table of `rows` rows of 12 features uniform on [-1, 1), each labelled with the largest of
// four fixed random linear scores: something to learn.
struct table {
    utils::Matrix<float> X;
    utils::Vector<double> y;
};
inline table synthetic(std::uint64_t rows) {
    utils::rng().seed(41);
    table t{utils::Matrix<float>(rows, 12), utils::Vector<double>(rows)};
    utils::Matrix<float> map(12, 4);
    for (float& x : t.X.data) x = utils::uniform(utils::rng(), -1.0f, 1.0f);
    for (float& w : map.data) w = utils::uniform(utils::rng(), -1.0f, 1.0f);
    const utils::Matrix<float> scores = numerics::matmul(t.X, map);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto row = scores.data.begin() + static_cast<std::ptrdiff_t>(i * 4);
        t.y.data[i] = static_cast<double>(std::max_element(row, row + 4) - row);
    }
    return t;
}

// 12 -> 24 -> ReLU -> [dropout 0.1] -> 16 (L1 and L2 on weights and biases) -> ReLU -> 4, its
// weights drawn from seed 42.
inline neural_networks::network<float> chunk_network(bool dropout) {
    using namespace neural_networks;
    utils::rng().seed(42);
    std::vector<layer<float>> layers{dense_layer<float>(12, 24), activation_relu<float>()};
    if (dropout) layers.emplace_back(dropout_layer<float>(0.1f));
    layers.emplace_back(dense_layer<float>(24, 16, 1e-4f, 5e-4f, 1e-4f, 5e-4f));
    layers.emplace_back(activation_relu<float>());
    layers.emplace_back(dense_layer<float>(16, 4));
    return network<float>(std::move(layers),
                          activation_softmax_loss_categorical_crossentropy<float>());
}

// The batch sizes of the chunk tests: several chunks with a short last one (300 = 2 * 128 +
// 44), one more row than a chunk, less than one chunk, and the whole table of 1,001 rows
// (7 * 128 + 105) as one batch.
const std::uint64_t batches[] = {300, 129, 100, 1001};

}  // namespace chunk_table
