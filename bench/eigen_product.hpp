#pragma once

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>

// What matmul_bench and eigen_native_bench share: the shapes timed, the GFLOP/s counter and
// Eigen's product. The network's own shapes come first, then the training's forward products
// (300 x 2 . 2 x 64 and 300 x 64 . 64 x 3) and the backward pass's transposed ones (64 x 300 .
// 300 x 3 and 300 x 3 . 3 x 64), then squares, then a tall thin product. Threaded
// runs use 7 threads whatever the machine offers, so runs on different machines compare like
// with like.
namespace bench {

constexpr int threads = 7;

struct shape { std::int64_t n, m, p; };
const shape shapes[] = {
    {300, 2, 3},   {300, 3, 3},       {300, 2, 64},  {300, 64, 3},    {64, 300, 3},
    {300, 3, 64},  {64, 64, 64},      {256, 256, 256}, {1024, 1024, 1024}, {100000, 3, 3},
};

inline void all_shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "m", "p"});
    for (const auto& s : shapes) b->Args({s.n, s.m, s.p});
}

// 2nmp floating-point operations per product; kIsRate divides by wall time: GFLOP per second.
inline void count_flops(benchmark::State& state) {
    const double flops = 2.0 * static_cast<double>(state.range(0)) *
                         static_cast<double>(state.range(1)) * static_cast<double>(state.range(2));
    state.counters["GFLOP"] = benchmark::Counter(
        flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

using eigen_matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A fresh result every iteration, as ours allocate theirs.
inline void eigen(benchmark::State& state, int eigen_threads) {
    Eigen::setNbThreads(eigen_threads);
    std::srand(1);
    const eigen_matrix a = eigen_matrix::Random(state.range(0), state.range(1));
    const eigen_matrix b = eigen_matrix::Random(state.range(1), state.range(2));
    for (auto _ : state) {
        eigen_matrix c = a * b;
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    count_flops(state);
}

}  // namespace bench
