#include "linalg/matmul.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

// GFLOP/s of the four products and of Eigen's, on real time: the CPU column counts only the
// main thread. The network's own shapes come first, then the training's forward products
// (300 x 2 . 2 x 64 and 300 x 64 . 64 x 3), then squares, then a tall thin product.
// The parallel products, matmul_auto's pick and Eigen's threaded run use 7 threads whatever
// the machine offers, so runs on different machines compare like with like.

using utils::Matrix;

namespace {

constexpr int threads = 7;

struct shape { std::int64_t n, m, p; };
const shape shapes[] = {
    {300, 2, 3}, {300, 3, 3}, {300, 2, 64}, {300, 64, 3}, {64, 64, 64}, {256, 256, 256},
    {1024, 1024, 1024}, {100000, 3, 3},
};

void all_shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "m", "p"});
    for (const auto& s : shapes) b->Args({s.n, s.m, s.p});
}

Matrix<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::mt19937& gen) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Matrix<float> m(rows, cols);
    for (auto& x : m.data) x = uniform(gen);
    return m;
}

// 2nmp floating-point operations per product; kIsRate divides by wall time: GFLOP per second.
void count_flops(benchmark::State& state) {
    const double flops = 2.0 * static_cast<double>(state.range(0)) *
                         static_cast<double>(state.range(1)) * static_cast<double>(state.range(2));
    state.counters["GFLOP"] = benchmark::Counter(
        flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

using product = Matrix<float> (*)(const Matrix<float>&, const Matrix<float>&);

void ours(benchmark::State& state, product f) {
    omp_set_num_threads(threads);
    std::mt19937 gen(1);
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto m = static_cast<std::uint64_t>(state.range(1));
    const auto p = static_cast<std::uint64_t>(state.range(2));
    const Matrix<float> a = random_matrix(n, m, gen), b = random_matrix(m, p, gen);
    for (auto _ : state) {
        Matrix<float> c = f(a, b);
        benchmark::DoNotOptimize(c.data.data());
        benchmark::ClobberMemory();
    }
    count_flops(state);
}

using eigen_matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A fresh result every iteration, as ours allocate theirs.
void eigen(benchmark::State& state, int eigen_threads) {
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

// Timing a product that computes something else would be meaningless: every product must
// give matmul's bits at every shape measured, on the thread count measured.
bool all_identical() {
    omp_set_num_threads(threads);
    struct named { const char* name; product f; };
    const named others[] = {{"matmul_rows_omp", numerics::matmul_rows_omp<float>},
                            {"matmul_collapse_omp", numerics::matmul_collapse_omp<float>},
                            {"matmul_auto", numerics::matmul_auto<float>}};
    std::mt19937 gen(2);
    bool ok = true;
    for (const auto& s : shapes) {
        const auto n = static_cast<std::uint64_t>(s.n), m = static_cast<std::uint64_t>(s.m),
                   p = static_cast<std::uint64_t>(s.p);
        const Matrix<float> a = random_matrix(n, m, gen), b = random_matrix(m, p, gen);
        const Matrix<float> expected = numerics::matmul(a, b);
        for (const auto& other : others) {
            const Matrix<float> c = other.f(a, b);
            if (c.rows != n || c.cols != p ||
                std::memcmp(c.data.data(), expected.data.data(), n * p * sizeof(float)) != 0) {
                std::fprintf(stderr, "%s differs from matmul at %llu x %llu x %llu\n", other.name,
                             static_cast<unsigned long long>(n), static_cast<unsigned long long>(m),
                             static_cast<unsigned long long>(p));
                ok = false;
            }
        }
    }
    return ok;
}

}  // namespace

BENCHMARK_CAPTURE(ours, matmul, numerics::matmul<float>)->Apply(all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(ours, matmul_rows_omp, numerics::matmul_rows_omp<float>)
    ->Apply(all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(ours, matmul_collapse_omp, numerics::matmul_collapse_omp<float>)
    ->Apply(all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(ours, matmul_auto, numerics::matmul_auto<float>)
    ->Apply(all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(eigen, one_thread, 1)->Apply(all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(eigen, seven_threads, threads)->Apply(all_shapes)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!all_identical()) {
        std::fprintf(stderr, "matmul_bench: the products disagree; nothing timed\n");
        std::abort();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
