// spiral_forward: one forward pass through a tiny network, top to bottom.
//   X (300 x 2) -> dense 2 -> 3 -> ReLU -> dense 3 -> 3 -> softmax -> 300 x 3 probabilities
// and the first five rows printed. Every run draws a new dataset and new weights.
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "core/matrix.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/spiral_data.hpp"

// Any failure (an allocation, say) is one line on standard error and status 1.
int main() try {
    // 100 points of each of 3 classes; the generator reshapes X and y and makes the first
    // 600 draws, then the two layers take 6 and 9 weights, in that order.
    utils::Matrix<float> X(10, 2);
    utils::Vector<double> y(10);
    neural_networks::create_spital_data(100, 3, X, y);

    neural_networks::dense_layer<float> dense1(2, 3);
    neural_networks::activation_relu<float> relu;
    neural_networks::dense_layer<float> dense2(3, 3);
    neural_networks::activation_softmax<float> softmax;

    dense1.forward(X);
    relu.forward(dense1.output);
    dense2.forward(relu.output);
    softmax.forward(dense2.output);

    // Flushed line by line, so whatever was printed survives an exception on a later row; a
    // write that failed (a full disk, a closed output) leaves the stream failed.
    for (std::uint64_t i = 0; i < 5; ++i) std::cout << softmax.output.get_row(i) << std::endl;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
    return 0;
} catch (const std::exception& e) {
    std::cerr << "spiral_forward: " << e.what() << '\n';
    return 1;
}
