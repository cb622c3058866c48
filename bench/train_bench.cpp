#include "core/matrix.hpp"
#include "core/random.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"
#include "nn/classifier.hpp"
#include "nn/loss.hpp"
#include "nn/network.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include "bench/training_floor.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <random>
#include <string>
#include <vector>

// Training speed. training_epoch: full-batch epochs of 2 -> 64 -> 3 on 100 x 3 spiral points with
// Adam (rate 0.05, decay 5e-7), the workload of bench/torch_train.py; one iteration is one epoch
// (forward, accuracy, backward, step). The argument is the thread count, 0 for the runtime's
// default (the training then picks each product's count itself); the "threads" counter shows
// the runtime's count. batch_epoch: 64 -> 64 -> ReLU -> 10 with the softmax stage on 1,437 rows
// in shuffled batches of 32, Adam (rate 0.001), one thread, the workload of
// bench/torch_train_batches.py; one iteration is one epoch of 45 steps. Items per second are
// epochs per second. "allocations" counts the heap allocations of one epoch in steady state.
// digits_epoch and fashion_epoch train on the two public datasets of Debian's python3-sklearn
// and dataset-fashion-mnist, the workloads of bench/torch_train_data.py (see there), and are
// skipped with a message when a package is missing. Every one-thread case also shows its floor
// (bench/training_floor.hpp): "floor" in epochs per second and "share", ours over the floor,
// against the unfused peak and the copy bandwidths measured in the same run.

namespace {
std::uint64_t allocations = 0;
// The core's unfused peak, measured once at the start (0 without AVX-512: no floor shown).
double peak_gflops = 0;
// The real datasets, read once per process as bench/torch_train_data.py reads them.
struct dataset {
    utils::Matrix<float> X;
    utils::Vector<std::uint32_t> y;
    std::string missing;  // why it could not be read; empty when it was
};

// The first 1,437 rows (80 %) of sklearn's digits.csv.gz: 64 pixels (0 to 16) and the label,
// no header. Each column is standardized with the mean and population standard deviation of
// those rows, both in double, and each value rounded once to float; a constant column keeps
// scale 1.
const dataset& digits() {
    static const dataset data = [] {
        const char* path = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz";
        dataset d;
        try {
            const io::table t = io::read_csv(path, false);
            std::vector<std::string> columns;
            for (int j = 0; j < 64; ++j) columns.push_back(std::to_string(j));
            const utils::Matrix<float> all = t.features(columns);
            const utils::Vector<std::uint32_t> labels = t.classes("64").labels;
            const std::uint64_t rows = 1437, cols = 64;
            d.X = utils::Matrix<float>(rows, cols);
            d.y = utils::Vector<std::uint32_t>(rows);
            for (std::uint64_t j = 0; j < cols; ++j) {
                double mean = 0, variance = 0;
                for (std::uint64_t i = 0; i < rows; ++i) mean += all.data[i * cols + j];
                mean /= static_cast<double>(rows);
                for (std::uint64_t i = 0; i < rows; ++i) {
                    const double d0 = all.data[i * cols + j] - mean;
                    variance += d0 * d0;
                }
                double scale = std::sqrt(variance / static_cast<double>(rows));
                if (scale == 0) scale = 1;
                for (std::uint64_t i = 0; i < rows; ++i)
                    d.X.data[i * cols + j] =
                        static_cast<float>((all.data[i * cols + j] - mean) / scale);
            }
            for (std::uint64_t i = 0; i < rows; ++i) d.y.data[i] = labels.data[i];
        } catch (const std::exception& e) {
            d.missing = std::string(e.what()) + " (apt-get install python3-sklearn)";
        }
        return d;
    }();
    return data;
}

// Fashion-MNIST's 60,000 training images, each pixel divided by 255 in float, and their labels.
const dataset& fashion() {
    static const dataset data = [] {
        const std::string folder = "/usr/share/datasets/fashion-mnist/";
        dataset d;
        try {
            d.X = io::read_idx_images(folder + "train-images-idx3-ubyte.gz").pixels;
            for (float& x : d.X.data) x /= 255.0f;
            d.y = io::read_idx_labels(folder + "train-labels-idx1-ubyte.gz", 10);
        } catch (const std::exception& e) {
            d.missing = std::string(e.what()) + " (apt-get install dataset-fashion-mnist)";
        }
        return d;
    }();
    return data;
}

// inputs -> hidden -> ReLU -> 10 with the softmax stage, He initialization, Adam (rate 0.001),
// on data in batches of `batch` rows (0: the full batch, the rows as given; else shuffled every
// epoch), under a runtime of `threads` threads (0: its default count), the training choosing its
// lanes and products within it. One iteration is one epoch; a one-thread case shows its floor.
void data_epoch(benchmark::State& state, const dataset& data, std::int64_t hidden,
                std::int64_t batch, std::int64_t threads) {
    if (!data.missing.empty()) {
        state.SkipWithError(data.missing.c_str());
        return;
    }
    const int saved = omp_get_max_threads();
    if (threads > 0) omp_set_num_threads(static_cast<int>(threads));
    utils::rng().seed(1);
    neural_networks::network<float> net = neural_networks::relu_network<float>(
        {data.X.cols, static_cast<std::uint64_t>(hidden), 10},
        neural_networks::output_kind::softmax_crossentropy, neural_networks::initialization::he);
    neural_networks::optimizer_adam<float> optimizer(net.dense_layers(), 0.001f);
    std::mt19937 shuffle(1);
    neural_networks::training plan;
    plan.batch_size = batch > 0 ? static_cast<std::uint64_t>(batch) : data.X.rows;
    plan.shuffle = batch > 0 ? &shuffle : nullptr;
    double accuracy = 0;
    auto train = [&](std::uint64_t epochs) {
        plan.epochs = epochs;
        net.train(optimizer, data.X, data.y, plan,
                  [&](const neural_networks::epoch_record& r) { accuracy = r.accuracy; });
    };
    // Two epochs in one call less one: what an epoch allocates beyond train()'s start.
    train(1);
    std::uint64_t before = allocations;
    train(1);
    const std::uint64_t one = allocations - before;
    before = allocations;
    train(2);
    state.counters["allocations"] = static_cast<double>(allocations - before - one);
    for (auto _ : state) train(1);
    state.counters["accuracy"] = accuracy;
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (threads == 1)
        bench::report_floor(state,
                            {data.X.rows, data.X.cols, static_cast<std::uint64_t>(hidden), 10,
                             plan.batch_size},
                            peak_gflops);
    omp_set_num_threads(saved);
}

// range(0) the batch, range(1) the threads, range(2) the hidden units.
void digits_epoch(benchmark::State& state) {
    data_epoch(state, digits(), state.range(2), state.range(0), state.range(1));
}
void fashion_epoch(benchmark::State& state) {
    data_epoch(state, fashion(), state.range(2), state.range(0), state.range(1));
}
// Fashion-MNIST at range(0) hidden units, batch range(1), threads range(2): the scaling
// (bench/train_scaling.sh).
void fashion_scaling(benchmark::State& state) {
    data_epoch(state, fashion(), state.range(0), state.range(1), state.range(2));
}

}  // namespace

// Kept out of line: inlined, the free below would meet a pointer GCC knows came from new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    auto epoch = [&] {
        const float loss = net.forward(X, y);
        const double accuracy = neural_networks::accuracy(net.loss_activation.output, y);
        net.backward(y);
        optimizer.step();
        benchmark::DoNotOptimize(loss);
        benchmark::DoNotOptimize(accuracy);
    };
    epoch();
    const std::uint64_t before = allocations;
    epoch();
    state.counters["allocations"] = static_cast<double>(allocations - before);
    for (auto _ : state) epoch();
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (state.range(0) == 1) bench::report_floor(state, {X.rows, 2, 64, 3, X.rows}, peak_gflops);
    omp_set_num_threads(saved);
}

void batch_epoch(benchmark::State& state) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const std::uint64_t rows = 1437, inputs = 64, classes = 10;
    // Inputs uniform on [0, 1); each label is the class of a fixed random linear map's largest
    // output, so that there is something to learn.
    utils::rng().seed(1);
    utils::Matrix<float> X(rows, inputs), map(inputs, classes);
    for (float& x : X.data) x = utils::uniform(utils::rng(), 0.0f, 1.0f);
    for (float& w : map.data) w = utils::uniform(utils::rng(), -1.0f, 1.0f);
    const utils::Matrix<float> scores = numerics::matmul(X, map);
    utils::Vector<double> y(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        std::uint64_t best = 0;
        for (std::uint64_t j = 1; j < classes; ++j)
            if (scores.data[i * classes + j] > scores.data[i * classes + best]) best = j;
        y.data[i] = static_cast<double>(best);
    }
    neural_networks::network<float> net = neural_networks::relu_network<float>({inputs, 64, classes});
    neural_networks::optimizer_adam<float> optimizer(net.dense_layers(), 0.001f);
    std::mt19937 shuffle(1);
    neural_networks::training plan;
    plan.batch_size = 32;
    plan.shuffle = &shuffle;
    double accuracy = 0;
    auto train = [&](std::uint64_t epochs) {
        plan.epochs = epochs;
        net.train(optimizer, X, y, plan,
                  [&](const neural_networks::epoch_record& r) { accuracy = r.accuracy; });
    };
    // train() allocates its order and batch buffers when it starts; the rest is per epoch.
    train(1);
    std::uint64_t before = allocations;
    train(1);
    const std::uint64_t one = allocations - before;
    before = allocations;
    train(11);
    state.counters["allocations"] = static_cast<double>(allocations - before - one) / 10;
    for (auto _ : state) train(1);
    state.counters["accuracy"] = accuracy;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    bench::report_floor(state, {rows, inputs, 64, classes, 32}, peak_gflops);
    omp_set_num_threads(saved);
}

// One product of training's kind, rows x 64 times 64 x 64, into a kept buffer, serial or shared
// among `threads` threads: where sharing starts to pay is neural_networks::
// min_multiply_adds_per_thread.
void shared_product(benchmark::State& state) {
    const auto rows = static_cast<std::uint64_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    utils::Matrix<float> a(rows, 64), b(64, 64), out;
    for (float& x : a.data) x = utils::uniform(utils::rng(), -1.0f, 1.0f);
    for (float& x : b.data) x = utils::uniform(utils::rng(), -1.0f, 1.0f);
    for (auto _ : state) {
        numerics::matmul_into(a, b, out, threads);
        benchmark::DoNotOptimize(out.data.data());
    }
    state.counters["madds_per_thread"] = static_cast<double>(rows * 64 * 64) / threads;
}

// A full-batch epoch with products large enough to share: 8,192 rows, 256 -> 256 -> ReLU -> 10,
// Adam; at one thread and at the runtime's default count, where the training picks per product.
void large_epoch(benchmark::State& state) {
    const int saved = omp_get_max_threads();
    if (state.range(0) > 0) omp_set_num_threads(static_cast<int>(state.range(0)));
    const std::uint64_t rows = 8192, inputs = 256, classes = 10;
    utils::rng().seed(1);
    utils::Matrix<float> X(rows, inputs);
    for (float& x : X.data) x = utils::uniform(utils::rng(), 0.0f, 1.0f);
    utils::Vector<double> y(rows);
    for (std::uint64_t i = 0; i < rows; ++i) y.data[i] = static_cast<double>(i % classes);
    neural_networks::network<float> net =
        neural_networks::relu_network<float>({inputs, 256, classes});
    neural_networks::optimizer_adam<float> optimizer(net.dense_layers(), 0.001f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(net.forward(X, y));
        net.backward(y);
        optimizer.step();
    }
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    omp_set_num_threads(saved);
}

}  // namespace

BENCHMARK(shared_product)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{64, 256, 1024, 4096, 16384}, {1, 2, 4, 8}})
    ->UseRealTime();
BENCHMARK(large_epoch)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(training_epoch)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(batch_epoch)->UseRealTime()->MinTime(2.0);
BENCHMARK(digits_epoch)
    ->ArgNames({"batch", "threads", "hidden"})
    ->Args({0, 1, 64})
    ->Args({32, 1, 64})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(fashion_epoch)
    ->ArgNames({"batch", "threads", "hidden"})
    ->Args({32, 1, 64})
    ->Args({0, 1, 64})
    ->Args({32, 1, 256})
    ->Args({0, 0, 64})
    ->UseRealTime()
    ->MinTime(4.0);

BENCHMARK(fashion_scaling)
    ->ArgNames({"hidden", "batch", "threads"})
    ->ArgsProduct({{64, 256}, {0, 1024}, {1, 2, 4, 7, 10, 15, 0}})
    ->UseRealTime()
    ->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    peak_gflops = bench::measured_peak_gflops();
    // On standard error: standard output may be the JSON report.
    std::fprintf(stderr, "unfused peak of this core: %.1f GFLOP/s\n", peak_gflops);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
