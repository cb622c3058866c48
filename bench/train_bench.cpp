#include "core/matrix.hpp"
#include "core/random.hpp"
#include "nn/classifier.hpp"
#include "nn/loss.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>

// Training speed: full-batch epochs of 2 -> 64 -> 3 on 100 x 3 spiral points with Adam (rate
// 0.05, decay 5e-7), the workload of ../shared/peers/torch_train.py. One iteration is one epoch
// (forward, accuracy, backward, step), so items per second are epochs per second. The argument
// is the thread count, 0 for the runtime's default; the "threads" counter shows the count run.

namespace {

void training_epoch(benchmark::State& state) {
    const int saved = omp_get_max_threads();
    if (state.range(0) > 0) omp_set_num_threads(static_cast<int>(state.range(0)));
    utils::rng().seed(1);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(100, 3, X, y);
    neural_networks::classifier<float> net(2, 64, 3);
    neural_networks::optimizer_adam<float> optimizer(net.layers(), 0.05f, 5e-7f);
    for (auto _ : state) {
        const float loss = net.forward(X, y);
        const double accuracy = neural_networks::accuracy(net.loss_activation.output, y);
        net.backward(y);
        optimizer.step();
        benchmark::DoNotOptimize(loss);
        benchmark::DoNotOptimize(accuracy);
    }
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    omp_set_num_threads(saved);
}

}  // namespace

BENCHMARK(training_epoch)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
