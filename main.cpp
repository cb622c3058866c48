#include "core/matrix.hpp"
#include "nn/spiral_data.hpp"

int main() {
    utils::Matrix<float> X(10, 2);
    utils::Vector<double> y(10);
    neural_networks::create_spital_data(100, 3, X, y);
    return 0;
}
