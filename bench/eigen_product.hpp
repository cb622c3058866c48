#pragma once

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>
#include <string>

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
    {1437, 64, 64}, {1437, 64, 10},   {32, 64, 64},  {32, 64, 10},
};

// The backward pass's products of the spiral (2 -> 64 -> 3, 300 points) and of digits
// (64 -> 64 -> 10, 1437 points full batch and batches of 32), as n x m . m x p with one operand
// stored transposed: weight gradients inputs^T . dvalues (a^T, a stored m x n) and input
// gradients dvalues . weights^T (b^T, b stored p x m).
struct gradient_shape { bool a_transposed; std::int64_t n, m, p; };
const gradient_shape gradient_shapes[] = {
    {true, 64, 300, 3},    {true, 2, 300, 64},    {false, 300, 3, 64},
    {true, 64, 1437, 64},  {true, 64, 1437, 10},  {false, 1437, 10, 64}, {false, 1437, 64, 64},
    {true, 64, 32, 64},    {true, 64, 32, 10},    {false, 32, 10, 64},   {false, 32, 64, 64},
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

// The same products in Eigen, the transposed operand read through a transpose expression.
inline void eigen_gradient(benchmark::State& state, bool a_transposed) {
    Eigen::setNbThreads(1);
    std::srand(1);
    const std::int64_t n = state.range(0), m = state.range(1), p = state.range(2);
    const eigen_matrix a = a_transposed ? eigen_matrix::Random(m, n) : eigen_matrix::Random(n, m);
    const eigen_matrix b = a_transposed ? eigen_matrix::Random(m, p) : eigen_matrix::Random(p, m);
    for (auto _ : state) {
        eigen_matrix c = a_transposed ? eigen_matrix(a.transpose() * b) : eigen_matrix(a * b.transpose());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    count_flops(state);
}

// Each gradient shape under its product's name, "matmul_transposed_a" or "_b", for run(name, s).
template <typename F>
void register_gradients(const char* prefix, F run) {
    for (const auto& s : gradient_shapes) {
        const std::string name = std::string(prefix) +
                                 (s.a_transposed ? "matmul_transposed_a" : "matmul_transposed_b");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { run(state, s); })
            ->Args({s.n, s.m, s.p})
            ->ArgNames({"n", "m", "p"})
            ->UseRealTime();
    }
}

}  // namespace bench
