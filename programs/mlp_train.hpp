#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "io/layer_text.hpp"
#include "io/model_file.hpp"
#include "nn/communicator.hpp"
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
// utils::rng() (the stream's first draws); then standardizes both parts (and a regression's
// target, for the network to learn) and prints the summary.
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
    if (!classify) {
        d.target = mlp_data::fit_standardization(d.training.values);
        d.learned = d.training.values;
        mlp_data::standardize(d.learned, d.target);
    }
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
// option's, or one from rank 0's random device, printed and sent to every other rank.
inline std::uint64_t seed_engine(const std::optional<std::uint64_t>& option,
                                 neural_networks::communicator& ranks) {
    std::uint64_t seed = option.value_or(0);
    if (!option && ranks.rank() == 0) seed = std::random_device("default")();
    if (!option) ranks.broadcast(&seed, sizeof seed);
    if (!option) say("seed %llu\n", static_cast<unsigned long long>(seed));
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    return seed;
}

// Why the epochs ended and which epoch's weights are kept, when the run follows the best
// epoch; with --keep best those weights go back into net.
inline void keep_epoch(const train_options& opt, net_type& net, const trained& run) {
    if (!opt.follows_best() || run.diverged || run.best.epoch == 0) return;
    using ull = unsigned long long;
    if (run.stopped)
        say("stopped at epoch %llu: no lower validation loss for %llu epochs\n",
            static_cast<ull>(run.epochs), static_cast<ull>(opt.stop_after()));
    if (opt.keep == keep_kind::best) {
        run.best.restore(net);
        say("kept epoch %llu, the lowest validation loss\n", static_cast<ull>(run.best.epoch));
    } else {
        say("kept epoch %llu, the last (the lowest validation loss was epoch %llu's)\n",
            static_cast<ull>(run.epochs), static_cast<ull>(run.best.epoch));
    }
}

// The epoch whose weights the model holds, when the run followed the best epoch; else 0.
inline std::uint64_t kept_epoch(const train_options& opt, const trained& run) {
    if (!opt.follows_best() || run.best.epoch == 0) return 0;
    return opt.keep == keep_kind::best ? run.best.epoch : run.epochs;
}

// The figures of the rows measured last, on the kept weights, and the closing lines; throws
// when the loss is not finite.
inline figures final_figures(const train_options& opt, net_type& net, const prepared& d,
                             const examples& last, bool validating, const trained& run) {
    keep_epoch(opt, net, run);
    const figures f = run.diverged ? figures{0, 0} : measure(net, last, d.target);
    run_end::check_loss(run.diverged, f.loss, run.epochs);
    say(opt.classify() ? "%s  loss %.6f  accuracy %.4f\n" : "%s  loss %.6g  mae %.6g\n",
        validating ? "validation" : "training", f.loss, f.measure);
    run_end::say_trained(run.epochs - run.started, run.seconds, true);
    return f;
}

// The trained model as bytes: the description, the model's dense layers, the transforms, the
// run's settings and its state after epoch state.epoch.
inline std::string model_bytes(io::network_model saved, std::vector<io::dense_tensors> dense,
                               const prepared& d, const train_options& opt, std::uint64_t seed,
                               const run_state& state, std::uint64_t kept) {
    saved.dense = std::move(dense);
    saved.mean = d.transform.mean;
    saved.scale = d.transform.scale;
    saved.target_mean = d.target.mean;
    saved.target_scale = d.target.scale;
    saved.metadata = training_settings(opt, seed);
    saved.metadata["epochs_run"] = std::to_string(state.epoch);
    if (kept) saved.metadata["kept_epoch"] = std::to_string(kept);
    add_state_keys(saved.metadata, state);
    saved.state = state.tensors;
    return io::encode_model_v2(saved);
}

// The network's dense layers as a model file takes them (copies).
inline std::vector<io::dense_tensors> dense_of(net_type& net) {
    std::vector<io::dense_tensors> dense;
    for (neural_networks::dense_layer<float>* layer : net.dense_layers())
        dense.push_back(build_network::tensors_of(*layer));
    return dense;
}

// ---- Continuing a run -------------------------------------------------------------------------

// A file to continue: its model and its state.
struct continued {
    std::string path;
    io::network_model model;
    run_state state;
};

inline continued read_continued(const std::string& path) {
    continued c{path, load_network_model(path, true), {}};
    c.state = read_state(c.model, path);
    return c;
}

// The seed of a continued run: the file's, which --seed may repeat (a different one is named
// with the other settings).
inline std::optional<std::uint64_t> continued_seed(const continued& c,
                                                   const std::optional<std::uint64_t>& option) {
    if (option) return option;
    return state_count(c.model, c.path, "seed");
}

// The first way the file's run differs from this one, as the line to print, or "": the
// network, the columns, the settings (all but the epochs' cap, which may grow), the data's
// standardization, and the epochs left.
inline std::string continued_fault(const continued& c, const io::network_model& saved,
                                   const prepared& d, const train_options& opt,
                                   std::uint64_t seed) {
    const io::network_model& m = c.model;
    const std::string file = c.path + ": ";
    if (io::layer_text(m.layers) != io::layer_text(saved.layers) || m.output != saved.output)
        return file + "its network is " + io::layer_text(m.layers) + ", " +
               io::name_of(m.output) + "; this run's is " + io::layer_text(saved.layers) + ", " +
               io::name_of(saved.output);
    if (m.features != saved.features || m.target != saved.target || m.classes != saved.classes)
        return file + "trained on other columns or classes";
    std::map<std::string, std::string> ours = training_settings(opt, seed);
    std::map<std::string, std::string> theirs;
    for (const auto& [key, value] : m.metadata)
        if (key != "epochs_run" && key != "kept_epoch" && key.rfind("resume.", 0) != 0)
            theirs[key] = value;
    for (const auto* keys : {&ours, &theirs})
        for (const auto& [key, unused] : *keys) {
            const auto a = theirs.find(key), b = ours.find(key);
            const std::string was = a == theirs.end() ? "none" : a->second;
            const std::string is = b == ours.end() ? "none" : b->second;
            if (key != "epochs" && was != is)
                return file + "trained with " + key + " " + was + ", this run has " + is;
        }
    const auto same = [](const utils::Vector<float>& a, const utils::Vector<float>& b) {
        return a.data.size() == b.data.size() &&
               std::memcmp(a.data.data(), b.data.data(), 4 * a.data.size()) == 0;
    };
    if (!same(m.mean, d.transform.mean) || !same(m.scale, d.transform.scale) ||
        !same(m.target_mean, d.target.mean) || !same(m.target_scale, d.target.scale))
        return file + "trained on other data (its standardization differs)";
    if (c.state.epoch >= opt.epochs)
        return file + "its run has trained " + std::to_string(c.state.epoch) +
               " epochs; --epochs must be above that";
    if (opt.stop_after() > 0 && c.state.epoch - c.state.best_epoch >= opt.stop_after())
        return file + "its run stopped early, at epoch " + std::to_string(c.state.epoch);
    return "";
}

// Puts the file's run back: the shuffles of its epochs replayed into order (which must reach
// the file's engine), the weights it was at into net, its best epoch, and the dropout engine.
inline best_epoch restore_run(continued& c, const train_options& opt, net_type& net,
                              std::mt19937& shuffle, std::vector<std::uint64_t>& order) {
    for (std::uint64_t e = 0; e < c.state.epoch; ++e) neural_networks::shuffle_rows(order, shuffle);
    if (engine_text(shuffle) != c.state.shuffle)
        throw std::runtime_error(c.path + ": trained on other data (its shuffles do not replay)");
    const std::vector<neural_networks::dense_layer<float>*> layers = net.dense_layers();
    for (std::size_t k = 0; k < layers.size(); ++k) {
        layers[k]->weights = c.model.dense[k].weights;
        layers[k]->biases = c.model.dense[k].biases;
    }
    best_epoch best;
    best.epoch = c.state.best_epoch;
    best.loss = c.state.best_loss;
    if (opt.keep == keep_kind::best) {
        // The file's model is the best epoch's; the weights the run was at are state tensors.
        best.see(best.epoch, best.loss, net, true);
        const std::vector<io::state_tensor> wanted = current_tensors(net, c.model.layers);
        for (std::size_t k = 0; k < layers.size(); ++k) {
            take_tensor(c.state.tensors, wanted[2 * k], layers[k]->weights.data, c.path);
            take_tensor(c.state.tensors, wanted[2 * k + 1], layers[k]->biases.data, c.path);
        }
    }
    utils::rng() = engine_of(c.state.dropout, c.path, "resume.dropout");
    return best;
}

// stage -> seed -> data -> network -> (the file's run put back) -> epochs -> final figures ->
// files. Under mpirun every rank reads the data (and the file it continues) and trains; rank 0
// alone stages and writes the files, checkpoints among them. Over 50 lines: the pipeline reads
// in the order it runs.
inline int train(const train_options& opt, neural_networks::communicator& ranks) {
    const bool writes = ranks.rank() == 0;
    auto files = writes ? run_end::stage(opt.save, opt.plot) : run_end::staged_files();
    std::optional<continued> from;
    if (opt.resume) from = read_continued(*opt.resume);
    const std::uint64_t seed =
        seed_engine(from ? continued_seed(*from, opt.seed) : opt.seed, ranks);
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
    std::vector<std::uint64_t> order(d.training.X.rows);
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    epochs_plan plan{saved.layers, order, nullptr, {}, {}};
    if (from) {
        if (const std::string fault = continued_fault(*from, saved, d, opt, seed); !fault.empty())
            throw std::runtime_error(fault);
        plan.best = restore_run(*from, opt, net, shuffle, order);
        plan.resume = &from->state;
    }
    plan.checkpoint = [&](const run_state& state, const trained& so_far) {
        if (!writes) return;
        const bool best = opt.keep == keep_kind::best && so_far.best.epoch > 0;
        auto file = replace_file::stage({*opt.save});
        replace_file::replace_all(
            file, {model_bytes(saved, best ? so_far.best.weights : dense_of(net), d, opt, seed,
                               state, kept_epoch(opt, so_far))});
        say("checkpoint %s at epoch %llu\n", opt.save->c_str(),
            static_cast<unsigned long long>(state.epoch));
    };
    say("network %s, %s; %s, batch %llu, %llu epochs\n", io::layer_text(saved.layers).c_str(),
        io::name_of(saved.output), common_options::name_of(opt.optimizer),
        static_cast<unsigned long long>(opt.batch_size),
        static_cast<unsigned long long>(opt.epochs));
    if (from)
        say("continuing %s after epoch %llu\n", from->path.c_str(),
            static_cast<unsigned long long>(from->state.epoch));

    const trained run = run_epochs(opt, net, d, shuffle, ranks, plan);
    const bool validating = d.validation.X.rows > 0;
    const examples& last = validating ? d.validation : d.training;
    const figures f = final_figures(opt, net, d, last, validating, run);
    if (!writes) return 0;
    run_end::write(
        files, opt.save.has_value(),
        [&] {
            return model_bytes(saved, dense_of(net), d, opt, seed, run.state, kept_epoch(opt, run));
        },
        opt.plot.has_value(),
        [&] {
            return render(opt, net, last, run.history, validating, io::layer_text(saved.layers), f,
                          {run.epochs, kept_epoch(opt, run)});
        });
    return 0;
}

}  // namespace mlp
