#pragma once

#include <cstdint>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "nn/spiral_data.hpp"

// The labelled spiral the network tests train on, drawn from a seed of the library's engine.
namespace {

struct spiral {
    utils::Matrix<float> X;
    utils::Vector<double> y;
};

// 100 points of each of 3 arms drawn from seed; the draws that follow are the weights'.
spiral spiral_from(std::uint32_t seed) {
    utils::rng().seed(seed);
    spiral s;
    neural_networks::create_spital_data(100, 3, s.X, s.y);
    return s;
}

}  // namespace
