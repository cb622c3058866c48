#include "nn/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <variant>

#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"
#include "tests/chunk_table.hpp"
#include "tests/spiral_points.hpp"
#include "tests/thread_ranks.hpp"

using neural_networks::activation_linear;
using neural_networks::activation_relu;
using neural_networks::activation_sigmoid;
using neural_networks::activation_softmax_loss_categorical_crossentropy;
using neural_networks::dense_layer;
using neural_networks::dropout_layer;
using neural_networks::epoch_record;
using neural_networks::network;
using neural_networks::optimizer_adam;
using neural_networks::output_kind;
using neural_networks::relu_network;
using neural_networks::training;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Every weight and bias of the layers, in order, for bit comparisons.
std::vector<float> parameters(const std::vector<dense_layer<float>*>& layers) {
    std::vector<float> all;
    for (const dense_layer<float>* l : layers) {
        all.insert(all.end(), l->weights.data.begin(), l->weights.data.end());
        all.insert(all.end(), l->biases.data.begin(), l->biases.data.end());
    }
    return all;
}

std::vector<float> parameters(network<float>& net) { return parameters(net.dense_layers()); }

// The reference: 2 -> 64 -> 3 trained through each layer's own forward and backward, full
// batch, Adam (0.05, decay 5e-7), as the library's first training loop was written.
std::vector<float> train_plain_layers(std::uint32_t seed, int epochs) {
    // matmul_auto's regions would only slow the reference; its bits are the same on one thread.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const spiral s = spiral_from(seed);
    dense_layer<float> dense1(2, 64);
    activation_relu<float> relu;
    dense_layer<float> dense2(64, 3);
    activation_softmax_loss_categorical_crossentropy<float> loss_activation;
    optimizer_adam<float> optimizer({&dense1, &dense2}, 0.05f, 5e-7f);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        dense1.forward(s.X);
        relu.forward(dense1.output);
        dense2.forward(relu.output);
        loss_activation.forward(dense2.output, s.y);
        loss_activation.backward(loss_activation.output, s.y);
        dense2.backward(loss_activation.dinputs);
        relu.backward(dense2.dinputs);
        dense1.backward(relu.dinputs);
        optimizer.step();
    }
    omp_set_num_threads(saved);
    return parameters({&dense1, &dense2});
}

// The same through the network's train(), full batch, with `threads` per product.
std::vector<float> train_network(std::uint32_t seed, int epochs, int threads) {
    const spiral s = spiral_from(seed);
    network<float> net = relu_network<float>({2, 64, 3});
    net.threads = threads;
    optimizer_adam<float> optimizer(net.dense_layers(), 0.05f, 5e-7f);
    training plan;
    plan.epochs = static_cast<std::uint64_t>(epochs);
    plan.batch_size = 300;
    net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
    return parameters(net);
}

}  // namespace

// The network's buffered passes keep every element's roundings: over thousands of epochs, where
// Adam's state and the probabilities reach subnormal values, its weights are the plain layers'
// bits, at one thread per product and (for the first seed) at three, whatever the runtime's count.
TEST(network, plain) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::vector<float> plain = train_plain_layers(seed, 1500);
        EXPECT_EQ(train_network(seed, 1500, seed == 1 ? 3 : 1), plain);
    }
}

// Inference gives the training pass's probabilities to the bit, and changes nothing.
TEST(network, predict) {
    const spiral s = spiral_from(4);
    network<float> net = relu_network<float>({2, 16, 16, 3});
    net.forward(s.X, s.y);
    const network<float> before = net;
    const utils::Matrix<float> p = static_cast<const network<float>&>(net).predict(s.X);
    EXPECT_EQ(p.rows, 300u);
    EXPECT_EQ(p.cols, 3u);
    EXPECT_EQ(p.data, net.output().data);
    EXPECT_EQ(parameters(net), parameters(const_cast<network<float>&>(before)));
    const neural_networks::evaluation e = net.evaluate(s.X, s.y);
    EXPECT_EQ(static_cast<float>(e.data_loss), net.data_loss);
    EXPECT_EQ(e.accuracy, neural_networks::accuracy(net.output(), s.y));
}

// In double too: predict gives the training pass's probabilities to the bit.
TEST(network, double) {
    utils::rng().seed(4);
    utils::Matrix<double> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(50, 3, X, y);
    network<double> net = relu_network<double>({2, 16, 3});
    optimizer_adam<double> optimizer(net.parameters(), 0.01);
    training plan;
    plan.epochs = 20;
    plan.batch_size = 16;
    net.train(optimizer, X, y, plan, [](const epoch_record&) {});
    net.forward(X, y);
    EXPECT_EQ(net.predict(X).data, net.output().data);
}

// Mini-batches of 32 (the tenth one short: 300 = 9 * 32 + 12), rows shuffled every epoch from an
// engine seeded here: a deeper network learns, and one seed gives one run at any thread count.
TEST(network, batches) {
    auto run = [](int threads) {
        const spiral s = spiral_from(5);
        network<float> net = relu_network<float>({2, 32, 32, 3});
        net.threads = threads;
        optimizer_adam<float> optimizer(net.dense_layers(), 0.01f, 1e-4f);
        std::mt19937 shuffle(5);
        training plan;
        plan.epochs = 150;
        plan.batch_size = 32;
        plan.shuffle = &shuffle;
        std::vector<epoch_record> records;
        net.train(optimizer, s.X, s.y, plan, [&](const epoch_record& r) { records.push_back(r); });
        EXPECT_EQ(optimizer.steps(), 150u * 10u);
        return std::make_pair(records, parameters(net));
    };
    const auto [records, weights] = run(1);
    ASSERT_EQ(records.size(), 150u);
    EXPECT_EQ(records.front().epoch, 1u);
    EXPECT_EQ(records.back().epoch, 150u);
    EXPECT_GT(records.front().data_loss, 0.9);
    EXPECT_LT(records.back().data_loss, 0.35);
    EXPECT_GE(records.back().accuracy, 0.85);
    EXPECT_EQ(records.back().regularization_loss, 0);
    EXPECT_EQ(records.front().learning_rate, static_cast<double>(0.01f));
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(run(3).second, weights);
    EXPECT_EQ(run(0).second, weights);
    omp_set_num_threads(saved);
}

// A callback that returns false stops training after that epoch.
TEST(network, stop) {
    const spiral s = spiral_from(6);
    network<float> net = relu_network<float>({2, 8, 3});
    optimizer_adam<float> optimizer(net.dense_layers());
    training plan;
    plan.epochs = 10;
    plan.batch_size = 100;
    std::uint64_t last = 0;
    net.train(optimizer, s.X, s.y, plan, [&](const epoch_record& r) {
        last = r.epoch;
        return r.epoch < 4;
    });
    EXPECT_EQ(last, 4u);
    EXPECT_EQ(optimizer.steps(), 4u * 3u);
}

// A run continued with the epoch it stopped at and its order, on the same engine and optimizer,
// is the run that never stopped: 8 epochs, or 5 and then 3. The order replays with
// shuffle_rows from a fresh engine, and one of the wrong size is refused before any change.
TEST(network, continued) {
    const spiral s = spiral_from(7);
    auto fresh = [] {  // the same weights each time
        utils::rng().seed(3);
        return relu_network<float>({2, 8, 3});
    };
    network<float> whole = fresh();
    optimizer_adam<float> whole_optimizer(whole.dense_layers(), 0.01f);
    std::mt19937 whole_engine(9);
    training plan;
    plan.epochs = 8;
    plan.batch_size = 64;
    plan.shuffle = &whole_engine;
    whole.train(whole_optimizer, s.X, s.y, plan, [](const epoch_record&) {});

    network<float> parts = fresh();
    optimizer_adam<float> parts_optimizer(parts.dense_layers(), 0.01f);
    std::mt19937 parts_engine(9);
    std::vector<std::uint64_t> order(s.X.rows);
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    plan.shuffle = &parts_engine;
    plan.order = &order;
    plan.epochs = 5;
    parts.train(parts_optimizer, s.X, s.y, plan, [](const epoch_record&) {});
    // Five epochs' shuffles from a fresh engine give the order and the engine again.
    std::mt19937 replay(9);
    std::vector<std::uint64_t> replayed(s.X.rows);
    for (std::uint64_t i = 0; i < replayed.size(); ++i) replayed[i] = i;
    for (int e = 0; e < 5; ++e) neural_networks::shuffle_rows(replayed, replay);
    EXPECT_EQ(replayed, order);
    EXPECT_TRUE(replay == parts_engine);

    plan.first_epoch = 6;
    plan.epochs = 3;
    std::vector<std::uint64_t> numbers;
    parts.train(parts_optimizer, s.X, s.y, plan,
                [&](const epoch_record& r) { numbers.push_back(r.epoch); });
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{6, 7, 8}));
    EXPECT_EQ(parameters(parts), parameters(whole));

    std::vector<std::uint64_t> short_order(3, 0);
    plan.order = &short_order;
    const auto before = parameters(parts);
    EXPECT_THAT([&] { parts.train(parts_optimizer, s.X, s.y, plan, [](const epoch_record&) {}); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("network: the order is not one index per row")));
    EXPECT_EQ(parameters(parts), before);
}

// Each refusal comes before anything changes: the weights and the optimizer's steps stay.
TEST(network, errors) {
    const spiral s = spiral_from(8);
    network<float> net = relu_network<float>({2, 8, 3});
    optimizer_adam<float> optimizer(net.dense_layers());
    const std::vector<float> weights = parameters(net);
    auto train_with = [&](std::uint64_t batch_size, const utils::Vector<double>& y) {
        training plan;
        plan.batch_size = batch_size;
        net.train(optimizer, s.X, y, plan, [](const epoch_record&) {});
    };
    utils::Vector<double> short_y = s.y, bad_y = s.y;
    short_y.resize(299);
    bad_y.data[299] = 3;  // one past the last class
    struct error_case {
        std::uint64_t batch_size;
        const utils::Vector<double>* y;
        const char* message;
    };
    const error_case cases[] = {
        {0, &s.y, "network: batch size must be at least 1"},
        {32, &short_y, "loss: dimension mismatch"},
        {32, &bad_y, "loss: label out of range"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { train_with(c.batch_size, *c.y); },
                    ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
        EXPECT_EQ(parameters(net), weights);
        EXPECT_EQ(optimizer.steps(), 0u);
    }
    EXPECT_THAT([&] { net.forward(s.X, s.X); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("network: the softmax stage takes class labels")));
    // relu_network refuses before its first draw: the engine is where it was.
    struct build_case {
        std::vector<std::uint64_t> widths;
        output_kind kind;
        const char* message;
    };
    const build_case builds[] = {
        {{2}, output_kind::softmax_crossentropy, "network: need at least two widths"},
        {{2}, static_cast<output_kind>(4), "network: need at least two widths"},
        {{2, 3}, static_cast<output_kind>(4), "network: unknown output kind"},
        {{2, 3}, static_cast<output_kind>(-1), "network: unknown output kind"},
    };
    for (const build_case& c : builds) {
        SCOPED_TRACE(c.message);
        const std::mt19937 engine = utils::rng();
        EXPECT_THAT([&] { relu_network<float>(c.widths, c.kind); },
                    ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
        EXPECT_TRUE(utils::rng() == engine);
    }
}

namespace {

// The reference for any network: each layer's own forward (dropout in training) and backward in
// turn, the stage's own forward and backward, full batch; the network only holds the layers.
template <typename Targets>
void train_plain(network<float>& net, const utils::Matrix<float>& X, const Targets& y,
                 optimizer_adam<float>& optimizer, int epochs) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);  // matmul_auto's regions would only slow the reference down
    for (int epoch = 0; epoch < epochs; ++epoch) {
        const utils::Matrix<float>* in = &X;
        for (auto& l : net.layers)
            std::visit([&](auto& each) {
                if constexpr (std::is_same_v<std::decay_t<decltype(each)>, dropout_layer<float>>)
                    each.forward(*in, true);
                else
                    each.forward(*in);
                in = &each.output;
            }, l);
        const utils::Matrix<float>* d = nullptr;
        std::visit([&](auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>,
                                         activation_softmax_loss_categorical_crossentropy<float>>) {
                if constexpr (neural_networks::detail::is_labels<Targets>::value) {
                    s.forward(*in, y);
                    s.backward(s.output, y);
                }
            } else if constexpr (!neural_networks::detail::is_labels<Targets>::value) {
                s.calculate(*in, y);
                s.backward(*in, y);
            }
            d = &s.dinputs;
        }, net.stage);
        for (std::size_t i = net.layers.size(); i-- > 0;)
            std::visit([&](auto& each) { each.backward(*d); d = &each.dinputs; }, net.layers[i]);
        optimizer.step();
    }
    omp_set_num_threads(saved);
}

// Points uniform on [-1, 1)^2, target 1 inside the circle of radius 0.7, else 0.
void disc(std::uint64_t n, utils::Matrix<float>& X, utils::Matrix<float>& Y) {
    X = utils::Matrix<float>(n, 2);
    Y = utils::Matrix<float>(n, 1);
    for (float& x : X.data) x = utils::uniform(utils::rng(), -1.0f, 1.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float a = X.data[2 * i], b = X.data[2 * i + 1];
        Y.data[i] = a * a + b * b < 0.49f ? 1.0f : 0.0f;
    }
}

// sin(2 pi x) at n points evenly spaced on [0, 1].
void sine(std::uint64_t n, utils::Matrix<float>& X, utils::Matrix<float>& Y) {
    X = utils::Matrix<float>(n, 1);
    Y = utils::Matrix<float>(n, 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        X.data[i] = static_cast<float>(static_cast<double>(i) / static_cast<double>(n - 1));
        Y.data[i] = static_cast<float>(std::sin(2 * 3.141592653589793 * X.data[i]));
    }
}

// 2 -> 16 -> ReLU -> dropout 0.1 -> 16 (L1 1e-4 and L2 5e-4 on weights and biases) -> ReLU -> 3.
network<float> regularized_network() {
    return network<float>({dense_layer<float>(2, 16), activation_relu<float>(), dropout_layer<float>(0.1f),
                           dense_layer<float>(16, 16, 1e-4f, 5e-4f, 1e-4f, 5e-4f),
                           activation_relu<float>(), dense_layer<float>(16, 3)},
                          activation_softmax_loss_categorical_crossentropy<float>());
}

}  // namespace

// Every kind of layer and stage: the network's training, full batch, gives the plain layers'
// weights to the bit after 200 epochs at three seeds (dropout draws in the same order), at one
// thread per product and (for the first seed) at three.
TEST(network, layers) {
    for (const std::uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        for (const int threads : {1, 3}) {
            if (threads == 3 && seed != 11) continue;
            // Labels, with dropout and the penalties.
            spiral s = spiral_from(seed);
            network<float> a = regularized_network(), b = a;
            const std::mt19937 after_weights = utils::rng();
            optimizer_adam<float> oa(a.parameters(), 0.01f), ob(b.dense_layers(), 0.01f);
            a.threads = threads;
            training plan;
            plan.epochs = 200;
            plan.batch_size = 300;
            a.train(oa, s.X, s.y, plan, [](const epoch_record&) {});
            utils::rng() = after_weights;
            train_plain(b, s.X, s.y, ob, 200);
            EXPECT_EQ(parameters(a), parameters(b));
            // Target matrices, through each target stage.
            utils::Matrix<float> X, Y;
            disc(200, X, Y);
            for (const output_kind kind : {output_kind::binary_crossentropy,
                                           output_kind::squared_error, output_kind::absolute_error}) {
                network<float> c = relu_network<float>({2, 8, 1}, kind), d = c;
                optimizer_adam<float> oc(c.parameters(), 0.01f), od(d.parameters(), 0.01f);
                c.threads = threads;
                c.train(oc, X, Y, plan, [](const epoch_record&) {});
                train_plain(d, X, Y, od, 200);
                EXPECT_EQ(parameters(c), parameters(d));
            }
        }
    }
}

// A layer type the network has no fused pass for, tanh, trains through its own forward and
// backward: the network's weights are the plain layers' bits, at one thread and at three.
TEST(network, tanh) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const spiral s = spiral_from(14);
        network<float> a({dense_layer<float>(2, 16), neural_networks::activation_tanh<float>(),
                          dense_layer<float>(16, 3)},
                         activation_softmax_loss_categorical_crossentropy<float>());
        network<float> b = a;
        const std::vector<float> start = parameters(a);
        optimizer_adam<float> oa(a.parameters(), 0.02f), ob(b.parameters(), 0.02f);
        a.threads = threads;
        training plan;
        plan.epochs = 100;
        plan.batch_size = 300;
        a.train(oa, s.X, s.y, plan, [](const epoch_record&) {});
        train_plain(b, s.X, s.y, ob, 100);
        EXPECT_EQ(parameters(a), parameters(b));
        EXPECT_NE(parameters(a), start) << "no step taken";
    }
}

// Two hidden layers with dropout and L2, in shuffled mini-batches: the spiral is learned, the
// regularization loss is reported apart from the data loss, and a seed gives one run at one
// thread and at three.
TEST(network, regularized) {
    auto run = [](int threads) {
        spiral s = spiral_from(21);
        network<float> net({dense_layer<float>(2, 32, 0, 5e-5f, 0, 5e-5f), activation_relu<float>(),
                            dropout_layer<float>(0.05f),
                            dense_layer<float>(32, 32, 0, 5e-5f, 0, 5e-5f), activation_relu<float>(),
                            dense_layer<float>(32, 3)},
                           activation_softmax_loss_categorical_crossentropy<float>());
        net.threads = threads;
        optimizer_adam<float> optimizer(net.parameters(), 0.02f, 1e-4f);
        std::mt19937 shuffle(21);
        training plan;
        plan.epochs = 200;
        plan.batch_size = 32;
        plan.shuffle = &shuffle;
        epoch_record last{};
        net.train(optimizer, s.X, s.y, plan, [&](const epoch_record& r) { last = r; });
        const neural_networks::evaluation e = net.evaluate(s.X, s.y);
        return std::make_tuple(last, e, parameters(net));
    };
    const auto [last, e, weights] = run(1);
    EXPECT_GT(last.regularization_loss, 0);
    EXPECT_LT(last.data_loss, 0.5);
    EXPECT_GE(e.accuracy, 0.85);  // inference: no dropout
    EXPECT_GT(e.regularization_loss, 0);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(std::get<2>(run(3)), weights);
    omp_set_num_threads(saved);
}

// A sigmoid output with the binary cross-entropy learns which points lie inside a circle, and a
// linear output with the squared error fits sin(2 pi x) on [0, 1]; each the same at 1 and 3.
TEST(network, targets) {
    struct target_case {
        output_kind kind;
        std::vector<std::uint64_t> widths;
        std::uint64_t epochs;
        const char* why;
    };
    const target_case cases[] = {
        {output_kind::binary_crossentropy, {2, 32, 1}, 150, "inside a circle"},
        {output_kind::squared_error, {1, 32, 32, 1}, 300, "sin(2 pi x)"},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> weights[2];
        neural_networks::evaluation e{};
        for (const int threads : {1, 3}) {
            utils::rng().seed(31);
            utils::Matrix<float> X, Y;
            if (c.kind == output_kind::binary_crossentropy) disc(500, X, Y); else sine(200, X, Y);
            network<float> net = relu_network<float>(c.widths, c.kind, neural_networks::initialization::he);
            net.threads = threads;
            optimizer_adam<float> optimizer(net.parameters(), 0.01f);
            std::mt19937 shuffle(31);
            training plan;
            plan.epochs = c.epochs;
            plan.batch_size = 16;
            plan.shuffle = &shuffle;
            net.train(optimizer, X, Y, plan, [](const epoch_record&) {});
            e = net.evaluate(X, Y);
            weights[threads == 1 ? 0 : 1] = parameters(net);
        }
        EXPECT_EQ(weights[0], weights[1]);
        if (c.kind == output_kind::binary_crossentropy)
            EXPECT_GE(e.accuracy, 0.95);
        else {
            EXPECT_LT(e.data_loss, 0.01);
            EXPECT_TRUE(std::isnan(e.accuracy));
        }
    }
}

// The first dense layer computes no dinputs; a lone dense layer still does.
TEST(network, first) {
    const spiral s = spiral_from(9);
    network<float> net = relu_network<float>({2, 8, 3});
    net.forward(s.X, s.y);
    net.backward(s.y);
    const std::vector<dense_layer<float>*> dense = net.dense_layers();
    EXPECT_EQ(dense[0]->dinputs.rows, 0u);
    EXPECT_EQ(dense[1]->dinputs.rows, 300u);
    EXPECT_EQ(dense[1]->dinputs.cols, 8u);
}

namespace {

using softmax_stage = activation_softmax_loss_categorical_crossentropy<float>;

// Every buffer of a dense -> ReLU -> dense network with the softmax stage, and the first
// layer's parameters: what a pass sets, or a refused one must leave as it was.
std::vector<utils::Matrix<float>> fields(const network<float>& net) {
    const auto& d1 = std::get<dense_layer<float>>(net.layers[0]);
    const auto& relu = std::get<activation_relu<float>>(net.layers[1]);
    const auto& d2 = std::get<dense_layer<float>>(net.layers[2]);
    const auto& stage = std::get<softmax_stage>(net.stage);
    const auto row = [](const utils::Vector<float>& v) {
        utils::Matrix<float> m(1, v.data.size());
        m.data = v.data;
        return m;
    };
    return {d1.weights,   row(d1.biases), d1.inputs,       d1.output,   d1.dweights,
            row(d1.dbiases), d1.dinputs, relu.output,     relu.dinputs,
            d2.inputs,    d2.output,      d2.dweights,     row(d2.dbiases), d2.dinputs,
            stage.activation.output, stage.output, stage.dinputs};
}

// Shapes and bits alike (+0 and -0 differ).
void expect_same_fields(const network<float>& got, const network<float>& want) {
    const std::vector<utils::Matrix<float>> a = fields(got), b = fields(want);
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("field " + std::to_string(k));
        ASSERT_EQ(a[k].rows, b[k].rows);
        ASSERT_EQ(a[k].cols, b[k].cols);
        if (a[k].data.empty()) continue;  // an empty field's store may be null: no memcmp
        EXPECT_EQ(std::memcmp(a[k].data.data(), b[k].data.data(), a[k].data.size() * sizeof(float)),
                  0);
    }
}

// Each layer's own forward and backward in turn, and the stage's, on the layers of `net`.
float by_hand(network<float>& net, const utils::Matrix<float>& X, const utils::Vector<double>& y) {
    auto& d1 = std::get<dense_layer<float>>(net.layers[0]);
    auto& relu = std::get<activation_relu<float>>(net.layers[1]);
    auto& d2 = std::get<dense_layer<float>>(net.layers[2]);
    auto& stage = std::get<softmax_stage>(net.stage);
    d1.forward(X);
    relu.forward(d1.output);
    d2.forward(relu.output);
    const float loss = stage.forward(d2.output, y);
    stage.backward(stage.output, y);
    d2.backward(stage.dinputs);
    relu.backward(d2.dinputs);
    d1.backward(relu.dinputs);
    return loss;
}

// The first `rows` rows of the spiral.
spiral first_rows(const spiral& s, std::uint64_t rows) {
    spiral part;
    part.X = utils::Matrix<float>(rows, s.X.cols);
    std::copy_n(s.X.data.begin(), rows * s.X.cols, part.X.data.begin());
    part.y.data.assign(s.y.data.begin(), s.y.data.begin() + static_cast<std::ptrdiff_t>(rows));
    return part;
}

}  // namespace

// The network takes the fused dense + ReLU passes for layers 0 and 1 (nn/fused_passes.hpp);
// they set every field the two layers' own passes set: the dense layer's inputs, both layers'
// outputs and gradients, the first layer's dinputs only when compute_dinputs asks for them,
// and the stage's activation after them. 300 rows are three chunks of the chunk tree.
TEST(network, fusedfields) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const spiral s = spiral_from(12);
    const network<float> start = relu_network<float>({2, 4, 3});
    struct fields_case { std::uint64_t rows; bool compute_dinputs; };
    const fields_case cases[] = {{7, false}, {7, true}, {300, true}};
    for (const fields_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + (c.compute_dinputs ? " rows, dinputs" : " rows"));
        const spiral part = first_rows(s, c.rows);
        network<float> fused = start, plain = start;
        for (network<float>* net : {&fused, &plain})
            net->dense_layers()[0]->compute_dinputs = c.compute_dinputs;
        const float loss = fused.forward(part.X, part.y);
        fused.backward(part.y);
        const float plain_loss = by_hand(plain, part.X, part.y);
        if (c.rows <= neural_networks::chunk_rows) {  // over several chunks, the tree's mean
            EXPECT_EQ(loss, plain_loss);
        }
        EXPECT_EQ(fused.dense_layers()[0]->dinputs.rows, c.compute_dinputs ? c.rows : 0u);
        expect_same_fields(fused, plain);
    }
    omp_set_num_threads(saved);
}

// A refused fused pass throws what the two layers' own passes throw, before any field changes.
// The stage's gradient always fits, so the wrong gradients go straight into the pass the
// network takes for layers 0 and 1. One thread: w = 7 x 4 = 28 >= 8t, so matmul_auto names
// the collapse product for a mismatched input.
TEST(network, fusederrors) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const spiral part = first_rows(spiral_from(13), 7);
    network<float> warm = relu_network<float>({2, 4, 3});
    warm.forward(part.X, part.y);
    warm.backward(part.y);
    struct fault_case {
        bool backward;
        std::uint64_t rows, cols;  // the input's, or the gradient's
        bool cut_biases;           // the first layer's biases cut to 3, no longer its weights'
        const char* message;
    };
    const fault_case cases[] = {
        {false, 7, 3, false, "matmul_collapse_omp: dim mismatch"},
        {false, 7, 2, true, "inplace_matadd_rowvec: dimension mismatch"},
        {true, 7, 3, false, "activation_relu::backward: dimension mismatch"},
        {true, 6, 4, false, "activation_relu::backward: dimension mismatch"},
        {true, 7, 4, true, "dense_layer::backward: dimension mismatch"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(std::string(c.backward ? "backward " : "forward ") + std::to_string(c.rows) +
                     " x " + std::to_string(c.cols) + (c.cut_biases ? ", biases cut" : ""));
        network<float> fused = warm, plain = warm;
        for (network<float>* net : {&fused, &plain})
            if (c.cut_biases) net->dense_layers()[0]->biases.resize(3);
        const network<float> before = fused;
        const utils::Matrix<float> values(c.rows, c.cols);
        const utils::Vector<double> labels(c.rows);
        auto& d1 = std::get<dense_layer<float>>(fused.layers[0]);
        auto& relu = std::get<activation_relu<float>>(fused.layers[1]);
        auto& plain_d1 = std::get<dense_layer<float>>(plain.layers[0]);
        auto& plain_relu = std::get<activation_relu<float>>(plain.layers[1]);
        const auto fails = ThrowsMessage<std::runtime_error>(StrEq(c.message));
        if (c.backward) {
            EXPECT_THAT([&] { neural_networks::backward_relu_dense(relu, d1, values); }, fails);
            EXPECT_THAT([&] {
                plain_relu.backward(values);
                plain_d1.backward(plain_relu.dinputs);
            }, fails);
        } else {
            EXPECT_THAT([&] { fused.forward(values, labels); }, fails);
            EXPECT_THAT([&] { plain_d1.forward(values); }, fails);
        }
        expect_same_fields(fused, before);
    }
    omp_set_num_threads(saved);
}

// Target stages refuse labels and bad targets before anything changes.
TEST(network, targeterrors) {
    utils::rng().seed(10);
    utils::Matrix<float> X, Y;
    disc(50, X, Y);
    network<float> net = relu_network<float>({2, 4, 1}, output_kind::binary_crossentropy);
    optimizer_adam<float> optimizer(net.parameters());
    const std::vector<float> weights = parameters(net);
    utils::Matrix<float> outside = Y, wide(50, 2);
    outside.data[49] = 2;
    utils::Vector<double> labels(50);
    training plan;
    plan.batch_size = 10;
    auto message = [](const char* text) { return ThrowsMessage<std::invalid_argument>(StrEq(text)); };
    EXPECT_THAT([&] { net.train(optimizer, X, outside, plan, [](const epoch_record&) {}); },
                message("loss: target out of range"));
    EXPECT_THAT([&] { net.train(optimizer, X, wide, plan, [](const epoch_record&) {}); },
                message("loss: dimension mismatch"));
    EXPECT_THAT([&] { net.train(optimizer, X, labels, plan, [](const epoch_record&) {}); },
                message("network: this stage takes a target matrix"));
    EXPECT_THAT([&] { net.forward(X, labels); }, message("network: this stage takes a target matrix"));
    EXPECT_EQ(parameters(net), weights);
    EXPECT_EQ(optimizer.steps(), 0u);
}

// The shuffle's index draw, replayed from a copy of the engine: one output times the bound, its
// high half, below 2^32 (no rejection happens for these outputs); two outputs as one 64-bit value
// modulo the bound above it. The copy and the engine end in the same state.
TEST(network, shuffle) {
    std::mt19937 engine(5);
    std::mt19937 copy = engine;
    for (const std::uint64_t bound : {std::uint64_t(1), std::uint64_t(2), std::uint64_t(3),
                                      std::uint64_t(300), std::uint64_t(1) << 32}) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(neural_networks::detail::uniform_index(engine, bound),
                  (static_cast<std::uint64_t>(copy()) * bound) >> 32);
    }
    const std::uint64_t big = (std::uint64_t(1) << 32) + 5;
    const std::uint64_t high = copy(), low = copy();
    EXPECT_EQ(neural_networks::detail::uniform_index(engine, big), ((high << 32) | low) % big);
    EXPECT_TRUE(engine == copy);
}

namespace {

struct chunk_run {
    std::vector<epoch_record> records;
    std::vector<float> weights;
    std::uint64_t hash;
};

// `net` trained for 6 epochs of Adam on t in shuffled batches of `batch` rows, at `threads`,
// on one rank of `ranks` (null: alone); dropout draws from utils::rng() seeded 44.
chunk_run train_chunked(network<float> net, const chunk_table::table& t, std::uint64_t batch, int threads,
                        neural_networks::communicator* ranks) {
    if (ranks == nullptr) utils::rng().seed(44);
    net.threads = threads;
    optimizer_adam<float> optimizer(net.parameters(), 0.01f, 1e-3f);
    std::mt19937 shuffle(43);
    training plan;
    plan.epochs = 6;
    plan.batch_size = batch;
    plan.shuffle = &shuffle;
    plan.ranks = ranks;
    chunk_run r;
    net.train(optimizer, t.X, t.y, plan, [&](const epoch_record& e) { r.records.push_back(e); });
    r.weights = parameters(net);
    r.hash = neural_networks::weights_hash(net);
    return r;
}

// Every epoch record the same to the bit.
void expect_same_records(const std::vector<epoch_record>& got,
                         const std::vector<epoch_record>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("epoch " + std::to_string(i + 1));
        EXPECT_EQ(got[i].epoch, want[i].epoch);
        EXPECT_EQ(got[i].data_loss, want[i].data_loss);
        EXPECT_EQ(got[i].regularization_loss, want[i].regularization_loss);
        EXPECT_EQ(got[i].accuracy, want[i].accuracy);
        EXPECT_EQ(got[i].learning_rate, want[i].learning_rate);
    }
}

}  // namespace

// Batches of several chunks run on lanes: dropout's masks, the penalties, the losses and the
// weights are the same bits at 1, 2, 3 and 7 threads and at the default count (each asked of
// train() as network::threads, the default under a runtime of 7), and learn.
TEST(network, chunkthreads) {
    const chunk_table::table t = chunk_table::synthetic(1001);
    const network<float> start = chunk_table::chunk_network(true);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(7);
    for (const std::uint64_t batch : chunk_table::batches) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const chunk_run one = train_chunked(start, t, batch, 1, nullptr);
        EXPECT_LT(one.records.back().data_loss, one.records.front().data_loss);
        EXPECT_GT(one.records.back().regularization_loss, 0);
        for (const int threads : {2, 3, 7, 0}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const chunk_run many = train_chunked(start, t, batch, threads, nullptr);
            expect_same_records(many.records, one.records);
            EXPECT_EQ(many.weights, one.weights);
        }
    }
    omp_set_num_threads(saved);
}

// P ranks as P threads, each training its own copy on all the rows with the same shuffle, each
// at 1 or 2 threads: every rank's weights and records are the one-process run's bits, and the
// weights' hashes agree. (No dropout here: its draws come from the process's one engine.)
TEST(network, chunkranks) {
    const chunk_table::table t = chunk_table::synthetic(1001);
    const network<float> start = chunk_table::chunk_network(false);
    for (const std::uint64_t batch : chunk_table::batches) {
        const chunk_run alone = train_chunked(start, t, batch, 1, nullptr);
        for (int size = 1; size <= 4; ++size)
            for (const int threads : {1, 2}) {
                SCOPED_TRACE("batch " + std::to_string(batch) + ", " + std::to_string(size) +
                             " ranks at " + std::to_string(threads) + " threads");
                std::vector<chunk_run> runs(static_cast<std::size_t>(size));
                on_thread_ranks(size, [&](neural_networks::communicator& comm) {
                    runs[static_cast<std::size_t>(comm.rank())] =
                        train_chunked(start, t, batch, threads, &comm);
                });
                for (const chunk_run& r : runs) {
                    expect_same_records(r.records, alone.records);
                    EXPECT_EQ(r.weights, alone.weights);
                    EXPECT_EQ(r.hash, alone.hash);
                }
            }
    }
}

// The hash reads every bit of every weight and bias: a copy hashes the same, one flipped bit
// anywhere changes it.
TEST(network, hash) {
    network<float> net = chunk_table::chunk_network(false);
    const std::uint64_t hash = neural_networks::weights_hash(net);
    EXPECT_EQ(neural_networks::weights_hash(network<float>(net)), hash);
    for (dense_layer<float>* dense : net.dense_layers())
        for (std::vector<float>* values : {&dense->weights.data, &dense->biases.data}) {
            float& last = values->back();
            const float kept = last;
            last = std::nextafter(last, 2.0f);
            EXPECT_NE(neural_networks::weights_hash(net), hash);
            last = kept;
        }
    EXPECT_EQ(neural_networks::weights_hash(net), hash);
}
