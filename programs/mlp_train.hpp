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
#include "programs/class_names.hpp"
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

// The gaps of both parts filled with the training rows' values, when the options fill them.
inline void fill_gaps(const train_options& opt, prepared& d) {
    if (opt.columns.missing == mlp_table::missing_kind::refuse) return;
    d.fill = mlp_table::fit_fill(d.training.X, d.training.encoding, opt.columns.missing,
                                 d.training.source);
    mlp_table::fill_gaps(d.training.X, d.fill);
    mlp_table::fill_gaps(d.validation.X, d.fill);
}

// Reads the data, drawing nothing, so that a refused table fails the run before its seed is
// printed: the table or the images, and the validation table in the training's encoding.
inline prepared read_data(const train_options& opt) {
    const io::csv_options table = table_options(!opt.no_header, opt.delimiter);
    prepared d;
    d.training = opt.images ? read_training_images(*opt.images, *opt.labels)
                            : read_training_table(*opt.data, table, *opt.target, opt.task,
                                                  opt.columns);
    if (opt.validation) {
        d.validation = read_table_for(
            *opt.validation, table, d.training.encoding,
            opt.columns.missing != mlp_table::missing_kind::refuse, false, *opt.target,
            d.training.classes);
        note_unseen(d.validation, "");
        if (!d.validation.has_target)
            throw std::runtime_error(*opt.validation + ": no column '" + *opt.target + "'");
    }
    return d;
}

// Without a validation table, splits a share of the rows off, drawn from utils::rng() (the
// stream's first draws); then fills the gaps, standardizes both parts and prints the summary.
inline void prepare(const train_options& opt, prepared& d) {
    const bool classify = opt.classify();
    const std::uint64_t all_rows = d.training.X.rows;
    if (!opt.validation) {
        std::vector<std::uint64_t> groups(d.training.X.rows, 0);
        if (classify)
            std::copy(d.training.labels.data.begin(), d.training.labels.data.end(), groups.begin());
        const mlp_data::split s =
            mlp_data::split_rows(groups, classify ? d.training.classes.size() : 1,
                                 opt.validation_split.value_or(0), utils::rng());
        d.validation = split_off(d.training, s);
    }
    fill_gaps(opt, d);
    d.transform = mlp_data::fit_standardization(d.training.X, d.training.unit);
    mlp_data::standardize(d.training.X, d.transform);
    mlp_data::standardize(d.validation.X, d.transform);
    if (!classify) {
        d.target = mlp_data::fit_standardization(d.training.values);
        d.learned = d.training.values;
        mlp_data::standardize(d.learned, d.target);
    }
    summarize(opt, d.training, d.validation, all_rows);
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
    for (const auto* list : {&m.features, &m.classes, &m.columns})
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
    m.task = classify ? io::task_kind::classify : io::task_kind::regress;
    m.features = d.training.features;
    if (d.training.encoding.categorical()) {
        m.columns = d.training.encoding.columns;
        m.categories = d.training.encoding.categories;
    }
    if (opt.columns.missing != mlp_table::missing_kind::refuse)
        m.missing = mlp_table::name_of(opt.columns.missing);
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
// A refit's keys (refit_keys) are added last, over the epochs_run of its own state.
inline std::string model_bytes(io::network_model saved, std::vector<io::dense_tensors> dense,
                               const prepared& d, const train_options& opt, std::uint64_t seed,
                               const run_state& state, std::uint64_t kept,
                               const std::map<std::string, std::string>& refit_keys = {}) {
    saved.dense = std::move(dense);
    saved.mean = d.transform.mean;
    saved.scale = d.transform.scale;
    saved.fill = d.fill;
    saved.target_mean = d.target.mean;
    saved.target_scale = d.target.scale;
    saved.metadata = training_settings(opt, seed);
    saved.metadata["epochs_run"] = std::to_string(state.epoch);
    if (kept) saved.metadata["kept_epoch"] = std::to_string(kept);
    add_state_keys(saved.metadata, state);
    for (const auto& [key, value] : refit_keys) saved.metadata[key] = value;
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

// ---- The refit -------------------------------------------------------------------------------

// The refit's options: the run's, on every row (--validation-split 0), for the epochs of the
// lowest validation loss, following nothing.
inline train_options refit_options(const train_options& opt, std::uint64_t epochs) {
    train_options o = opt;
    o.validation_split = 0.0f;
    o.epochs = epochs;
    o.patience = 0;
    o.keep = keep_kind::last;
    o.refit = false;
    return o;
}

// The model file's record of both runs: the first run's settings stay under their own keys,
// with its epochs run and kept; the refit's, where they differ, under refit.*.
inline std::map<std::string, std::string> refit_keys(const train_options& o,
                                                     const trained& first,
                                                     std::uint64_t first_kept,
                                                     std::uint64_t rows) {
    std::map<std::string, std::string> keys = {
        {"epochs_run", std::to_string(first.epochs)},
        {"refit.epochs", std::to_string(o.epochs)},
        {"refit.rows", std::to_string(rows)},
        {"refit.validation", "split 0"},
        {"refit.patience", "0"},
        {"refit.keep", "last"},
        {"refit.batch_size", std::to_string(*o.batch_size)},
    };
    if (first_kept) keys["kept_epoch"] = std::to_string(first_kept);
    return keys;
}

// A network trained again on every row, its options resolved on those rows, and what its
// epochs left.
struct refitted {
    prepared d;
    train_options opt;
    net_type net;
    trained run;
};

// The refit: the stream starts again from the seed and draws as a run of refit_options would
// (the split's shuffles, which hold nothing out; each dense layer's weights; the shuffles'
// engine; the dropout masks), so its model is that run's to the bit. The data is read again,
// in the table's order, and standardized on every row; the default batch is every row's.
inline refitted refit(const train_options& given, std::uint64_t seed,
                      const io::network_model& saved, neural_networks::communicator& ranks) {
    using ull = unsigned long long;
    if (given.warmup >= given.epochs)
        throw std::runtime_error("the refit's " + std::to_string(given.epochs) +
                                 " epochs are not above --warmup " + std::to_string(given.warmup));
    say("refit on every row for %llu epochs, the lowest validation loss's\n",
        static_cast<ull>(given.epochs));
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    refitted r{read_data(given), {}, {}, {}};
    prepare(given, r.d);
    r.opt = mlp_options::resolved(given, r.d.training.X.rows);
    r.net = build_network::network_of(saved.layers, saved.output, given.initialization(), given.l1,
                                      *r.opt.l2);
    r.net.threads = static_cast<int>(given.threads.value_or(0));
    std::mt19937 shuffle(utils::rng()());
    std::vector<std::uint64_t> order(r.d.training.X.rows);
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    epochs_plan plan{saved.layers, order, nullptr, {}, {}};
    r.run = run_epochs(r.opt, r.net, r.d, shuffle, ranks, plan);
    final_figures(r.opt, r.net, r.d, r.d.training, false, r.run);
    return r;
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
// network, the columns, a refit (whose second run has no state to go on from), the data's
// standardization and fills (before the settings, since a default such as the L2 follows the
// rows), the settings (all but the epochs' cap, which may grow), and the epochs left.
inline std::string continued_fault(const continued& c, const io::network_model& saved,
                                   const prepared& d, const train_options& opt,
                                   std::uint64_t seed) {
    const io::network_model& m = c.model;
    const std::string file = c.path + ": ";
    if (io::layer_text(m.layers) != io::layer_text(saved.layers) || m.output != saved.output)
        return file + "its network is " + io::layer_text(m.layers) + ", " +
               io::name_of(m.output) + "; this run's is " + io::layer_text(saved.layers) + ", " +
               io::name_of(saved.output);
    if (m.features != saved.features || m.target != saved.target || m.classes != saved.classes ||
        m.columns != saved.columns || m.categories != saved.categories)
        return file + "trained on other columns or classes";
    if (m.metadata.count("refit.epochs")) return file + "a refit's model, which is not continued";
    const auto same = [](const utils::Vector<float>& a, const utils::Vector<float>& b) {
        // Bit for bit; an empty vector's data() may be null, which memcmp must not see.
        return a.data.size() == b.data.size() &&
               (a.data.empty() ||
                std::memcmp(a.data.data(), b.data.data(), 4 * a.data.size()) == 0);
    };
    if (!same(m.mean, d.transform.mean) || !same(m.scale, d.transform.scale) ||
        !same(m.target_mean, d.target.mean) || !same(m.target_scale, d.target.scale))
        return file + "trained on other data (its standardization differs)";
    if (m.missing != saved.missing || !same(m.fill, d.fill))
        return file + "trained with other fills of missing cells";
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

// threads -> stage -> data -> seed -> split -> network -> (the file's run put back) -> epochs
// -> final figures -> files. Under mpirun every rank reads the data (and the file it continues) and
// trains; rank 0 alone stages and writes the files, checkpoints among them. Over 50 lines: the
// pipeline reads in the order it runs.
inline int train(const train_options& given, neural_networks::communicator& ranks) {
    program::check_threads(given.threads);
    const bool writes = ranks.rank() == 0;
    auto files = writes ? run_end::stage({given.save, given.plot, given.history})
                        : run_end::staged_files();
    std::optional<continued> from;
    if (given.resume) from = read_continued(*given.resume);
    prepared data = read_data(given);
    const std::uint64_t seed =
        seed_engine(from ? continued_seed(*from, given.seed) : given.seed, ranks);
    prepare(given, data);
    const prepared& d = data;
    const train_options opt = mlp_options::resolved(given, d.training.X.rows);
    const io::network_model saved = describe(opt, d);
    // A model that a file cannot hold (a name too long, a table too wide) fails the run now,
    // before its first epoch, not after its last; so do the picture's class names.
    if (opt.save) check_savable(saved);
    const std::vector<std::string> names =
        class_names::resolve(opt.class_names, d.training.classes);
    // Draws: every dense layer's weights in order, then the seed of the shuffles' engine; the
    // dropout masks draw from the stream as the epochs run.
    net_type net = build_network::network_of(saved.layers, saved.output, opt.initialization(),
                                             opt.l1, *opt.l2);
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
        static_cast<unsigned long long>(*opt.batch_size),
        static_cast<unsigned long long>(opt.epochs));
    if (from)
        say("continuing %s after epoch %llu\n", from->path.c_str(),
            static_cast<unsigned long long>(from->state.epoch));

    const trained run = run_epochs(opt, net, d, shuffle, ranks, plan);
    const bool validating = d.validation.X.rows > 0;
    const examples& last = validating ? d.validation : d.training;
    const figures f = final_figures(opt, net, d, last, validating, run);
    std::optional<refitted> again;
    if (opt.refit) again = refit(refit_options(given, run.best.epoch), seed, saved, ranks);
    if (!writes) return 0;
    const auto model = [&] {
        if (!again)
            return model_bytes(saved, dense_of(net), d, opt, seed, run.state, kept_epoch(opt, run));
        return model_bytes(saved, dense_of(again->net), again->d, opt, seed, again->run.state, 0,
                           refit_keys(again->opt, run, kept_epoch(opt, run),
                                      again->d.training.X.rows));
    };
    const auto picture = [&] {
        return render(opt, net, last, run.history, validating, io::layer_text(saved.layers), f,
                      {run.epochs, kept_epoch(opt, run)}, names);
    };
    const auto history = [&] { return history_csv(run.rows, opt.classify()); };
    using run_end::contents_of;
    run_end::write(files, {opt.save ? contents_of(model) : nullptr,
                           opt.plot ? contents_of(picture) : nullptr,
                           opt.history ? contents_of(history) : nullptr});
    return 0;
}

}  // namespace mlp
