#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "io/layer_text.hpp"
#include "io/model_file.hpp"
#include "programs/build_network.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_epochs.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_report.hpp"
#include "programs/program.hpp"
#include "programs/run_end.hpp"

// `mlp train`: the data, the network the options describe, the epochs, the report, the files.
// The seed fixes every draw (the split, the weights, the shuffles, the dropout masks), and the
// fixed summation order makes the model the same bytes at every thread count.
namespace mlp {

// Reads the data and splits it: the validation table, or a share of the rows drawn from
// utils::rng() (the stream's first draws); then standardizes both parts and prints the summary.
inline prepared prepare(const train_options& opt) {
    const bool classify = opt.classify();
    prepared d;
    d.training = opt.images ? read_training_images(*opt.images, *opt.labels)
                            : read_training_table(*opt.data, !opt.no_header, *opt.target, classify);
    const std::uint64_t all_rows = d.training.X.rows;
    if (opt.validation) {
        d.validation = read_table_for(*opt.validation, !opt.no_header, d.training.features,
                                      *opt.target, d.training.classes);
        if (!d.validation.has_target)
            throw std::runtime_error(*opt.validation + ": no column '" + *opt.target + "'");
    } else {
        std::vector<std::uint64_t> groups(d.training.X.rows, 0);
        if (classify)
            std::copy(d.training.labels.data.begin(), d.training.labels.data.end(), groups.begin());
        const mlp_data::split s =
            mlp_data::split_rows(groups, classify ? d.training.classes.size() : 1,
                                 opt.validation_split.value_or(0.2f), utils::rng());
        d.validation = split_off(d.training, s);
    }
    d.transform = mlp_data::fit_standardization(d.training.X, d.training.unit);
    mlp_data::standardize(d.training.X, d.transform);
    mlp_data::standardize(d.validation.X, d.transform);
    summarize(opt, d.training, d.validation, all_rows);
    return d;
}

// The layer text of the options: dense, activation, dropout for each hidden width, then the
// dense layer to the outputs.
inline std::vector<io::layer_spec> layer_specs(const train_options& opt, std::uint64_t inputs,
                                               std::uint64_t outputs) {
    std::vector<io::layer_spec> stack;
    std::uint64_t width = inputs;
    for (const std::uint64_t w : opt.layers) {
        stack.push_back({io::layer_kind::dense, width, w, 0});
        stack.push_back({opt.activation, 0, 0, 0});
        if (opt.dropout > 0) stack.push_back({io::layer_kind::dropout, 0, 0, opt.dropout});
        width = w;
    }
    stack.push_back({io::layer_kind::dense, width, outputs, 0});
    return stack;
}

// Throws "cannot save the model: FAULT" for a description that a model file cannot hold.
inline void check_savable(const io::network_model& m) {
    std::string fault = io::description_fault(m);
    std::vector<const std::string*> names = {&m.target};
    for (const auto* list : {&m.features, &m.classes})
        for (const std::string& name : *list) names.push_back(&name);
    for (const std::string* name : names)
        if (fault.empty() && !io::valid_utf8(*name))
            fault = "the name '" + *name + "' is not UTF-8";
    if (!fault.empty()) throw std::runtime_error("cannot save the model: " + fault);
}

// The model's description before training: the layers, the output the task trains with, and
// the names of the features, the target and the classes.
inline io::network_model describe(const train_options& opt, const prepared& d) {
    io::network_model m;
    const bool classify = opt.classify();
    m.layers =
        layer_specs(opt, d.training.features.size(), classify ? d.training.classes.size() : 1);
    m.output = classify ? io::output_kind::softmax_crossentropy : io::output_kind::linear_mse;
    m.task = opt.task;
    m.features = d.training.features;
    m.target = opt.images ? "label" : *opt.target;
    m.classes = d.training.classes;
    return m;
}

// The seed, known before the first draw whoever chose it, so the run can be repeated: the
// option's, or one from the random device, printed.
inline std::uint64_t seed_engine(const std::optional<std::uint64_t>& option) {
    const std::uint64_t seed = option ? *option : std::random_device("default")();
    if (!option) say("seed %llu\n", static_cast<unsigned long long>(seed));
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    return seed;
}

// The figures of the rows measured last, on the weights after the last step, and the closing
// lines; throws when the loss is not finite.
inline figures final_figures(const train_options& opt, const net_type& net, const examples& last,
                             bool validating, const trained& run) {
    const figures f = run.diverged ? figures{0, 0} : measure(net, last);
    run_end::check_loss(run.diverged, f.loss, opt.epochs);
    say(opt.classify() ? "%s  loss %.6f  accuracy %.4f\n" : "%s  loss %.6g  mae %.6g\n",
        validating ? "validation" : "training", f.loss, f.measure);
    run_end::say_trained(opt.epochs, run.seconds, true);
    return f;
}

// The trained model as bytes: the description, the network's dense layers, the transform and
// the run's settings.
inline std::string model_bytes(io::network_model saved, net_type& net, const prepared& d,
                               const train_options& opt, std::uint64_t seed) {
    for (neural_networks::dense_layer<float>* layer : net.dense_layers())
        saved.dense.push_back(build_network::tensors_of(*layer));
    saved.mean = d.transform.mean;
    saved.scale = d.transform.scale;
    saved.metadata = training_settings(opt, seed);
    return io::encode_model_v2(saved);
}

// threads -> stage -> seed -> data -> network -> epochs -> final figures -> files.
inline int train(const train_options& opt) {
    program::check_threads(opt.threads);
    auto files = run_end::stage(opt.save, opt.plot);
    const std::uint64_t seed = seed_engine(opt.seed);
    const prepared d = prepare(opt);
    const io::network_model saved = describe(opt, d);
    // A model that a file cannot hold (a name too long, a table too wide) fails the run now,
    // before its first epoch, not after its last.
    if (opt.save) check_savable(saved);
    // Draws: every dense layer's weights in order, then the seed of the shuffles' engine; the
    // dropout masks draw from the stream as the epochs run.
    net_type net =
        build_network::network_of(saved.layers, saved.output, opt.initialization(), opt.l1, opt.l2);
    net.threads = static_cast<int>(opt.threads.value_or(0));
    std::mt19937 shuffle(utils::rng()());
    say("network %s, %s; %s, batch %llu, %llu epochs\n", io::layer_text(saved.layers).c_str(),
        io::name_of(saved.output), common_options::name_of(opt.optimizer),
        static_cast<unsigned long long>(opt.batch_size),
        static_cast<unsigned long long>(opt.epochs));

    const trained run = run_epochs(opt, net, d, shuffle);
    const bool validating = d.validation.X.rows > 0;
    const examples& last = validating ? d.validation : d.training;
    const figures f = final_figures(opt, net, last, validating, run);
    run_end::write(
        files, opt.save.has_value(), [&] { return model_bytes(saved, net, d, opt, seed); },
        opt.plot.has_value(),
        [&] {
            return render(opt, net, last, run.history, validating, io::layer_text(saved.layers), f);
        });
    return 0;
}

}  // namespace mlp
