#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/layer_text.hpp"
#include "nn/dense_layer.hpp"
#include "programs/command_line.hpp"
#include "programs/common_options.hpp"

// mlp's two command lines, `mlp train` and `mlp predict`: what each accepts, its help text, and
// the checks that involve more than one option. Every value is checked as it is read, with the
// line to print; nothing here opens a file.
namespace mlp_options {

const char* const train_usage =
    "usage: mlp train DATA.csv --target COLUMN [options]\n"
    "       mlp train --images FILE --labels FILE [options]\n"
    "\n"
    "Trains a network of dense layers on a table (CSV: a header of column names, then one\n"
    "row per example, numbers in every feature column) or on IDX images and labels, in\n"
    "mini-batches, and reports the loss and accuracy (or error) as it learns. The features\n"
    "are standardized with the mean and the population standard deviation of the training\n"
    "rows (image pixels are divided by 255 first); the model file keeps both.\n"
    "\n"
    "Data:\n"
    "  DATA.csv               the table to train on (plain or gzip)\n"
    "  --target COLUMN        the column to learn; every other column is a feature\n"
    "  --no-header            the tables have no header: their columns are named 0, 1, ...\n"
    "  --images FILE          IDX images (plain or gzip) in place of a table, with\n"
    "  --labels FILE          their IDX labels; features are named 0 ... and the classes\n"
    "                         by their label values\n"
    "  --task NAME            classify (the target's distinct values, names or numbers,\n"
    "                         are the classes) or regress (fit its value) (default classify)\n"
    "  --validation FILE.csv  measure on this table instead of a part of DATA\n"
    "  --validation-split F   hold out this share of the rows for validation, 0 to below 1,\n"
    "                         drawn from the seed, stratified by class; 0 trains on every\n"
    "                         row (default 0.2; not with --validation)\n"
    "\n"
    "Network:\n"
    "  --layers W,W,...       the widths of the hidden layers, 1 to 16 of them, each 1 to\n"
    "                         4096 (default 64)\n"
    "  --activation NAME      relu, sigmoid or tanh, after every hidden layer (default\n"
    "                         relu)\n"
    "  --init NAME            uniform (on [-1, 1)), he or glorot (default he for relu,\n"
    "                         glorot for sigmoid and tanh)\n"
    "  --dropout R            a dropout layer after every hidden activation dropping this\n"
    "                         share, 0 to below 1 (default 0: none)\n"
    "  --l1 F, --l2 F         weight regularization of every dense layer, 0 or above\n"
    "                         (default 0)\n"
    "\n"
    "Training:\n"
    "  --optimizer NAME       sgd, adam, adagrad, rmsprop or adamw (default adam)\n"
    "  --learning-rate X      above 0 (default 0.001 for adam, adamw and rmsprop, 0.01 for\n"
    "                         sgd and adagrad)\n"
    "  --weight-decay X       adamw's decoupled weight decay, 0 or above (default 0.01)\n"
    "  --schedule NAME        the rate by epoch: constant, inverse (X / (1 + decay *\n"
    "                         steps)), step or cosine (X (1 + cos(pi k / K)) / 2 in epoch\n"
    "                         k of K, from 0) (default inverse)\n"
    "  --step-epochs N        step: the rate times --step-factor every N epochs, 1 to\n"
    "                         1000000 (default 30)\n"
    "  --step-factor F        step: above 0 and at most 1 (default 0.1)\n"
    "  --decay X              0 or above, for inverse (default 0)\n"
    "  --warmup N             first N epochs at X e / N in epoch e, then the schedule over\n"
    "                         the rest; below --epochs (default 0)\n"
    "  --momentum X           sgd only, from 0 to below 1 (default 0.9)\n"
    "  --batch-size B         rows per step, 1 to 100000000 (default 32); the rows are\n"
    "                         shuffled every epoch\n"
    "  --epochs E             1 to 1000000 (default 100), the most a run trains\n"
    "  --patience N           stop once the validation loss has not been lower than its\n"
    "                         best for N epochs, 0 to 1000000, 0 for never (default 0)\n"
    "  --keep WHICH           best (the epoch of the lowest validation loss) or last: the\n"
    "                         weights saved and measured at the end (default last)\n"
    "  --seed N               seed every draw with N (0 to 4294967295); without it a seed\n"
    "                         is read from the random device, printed and saved\n"
    "  --threads N            the training's thread count, 1 to 1024 (default: chosen by\n"
    "                         the training from the size of its products)\n"
    "  --check-ranks K        under mpirun, compare a hash of the weights across the ranks\n"
    "                         after every K-th epoch and fail if they differ, 0 to 1000000\n"
    "                         (default 0: never)\n"
    "\n"
    "Output:\n"
    "  --every N              print an epoch line every N epochs and after the last, 0 for\n"
    "                         none (default 10)\n"
    "  --save MODEL           write the trained model to MODEL (safetensors), with what\n"
    "                         --resume needs to continue the run\n"
    "  --checkpoint-every N   also write MODEL after every N epochs, 0 to 1000000, 0 for\n"
    "                         never (default 0)\n"
    "  --resume MODEL         continue the run that wrote MODEL, on the same data and\n"
    "                         options (a higher --epochs may go on further); gives the\n"
    "                         same model as the run that never stopped\n"
    "  --plot FILE.svg        draw the learning curves and, for classification, the\n"
    "                         validation confusion matrix to FILE.svg\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Files are written to temporaries beside them and renamed into place once all are\n"
    "complete.\n"
    "\n"
    "Under mpirun -np P, every rank reads the same data and trains on its share of each\n"
    "batch, with --threads threads of its own; the model is the same bits at any P. Rank 0\n"
    "alone prints and writes files; a rank that fails or dies ends every rank.\n"
    "\n"
    "Exit status: 0 on success, 1 if a file cannot be read or written, the data is refused\n"
    "or the loss stops being finite, 2 for a bad command line.\n";

const char* const predict_usage =
    "usage: mlp predict MODEL DATA.csv [--out PRED.csv] [--no-header]\n"
    "       mlp predict MODEL --images FILE [--labels FILE] [--out PRED.csv]\n"
    "\n"
    "Runs a model that mlp train saved on every row of a table (its feature columns are\n"
    "found by name, in any order) or on IDX images, and writes CSV: for classification a\n"
    "header \"prediction,\" and the class names, then per row the most probable class and\n"
    "the probability of each; for regression the target's name, then the value per row.\n"
    "When the data holds the target, also prints accuracy and loss (classification) or\n"
    "mse, mae and r2 (regression) on standard error.\n"
    "\n"
    "  MODEL            the model file\n"
    "  DATA.csv         the table to predict (plain or gzip)\n"
    "  --no-header      the table has no header: its columns are named 0, 1, ...\n"
    "  --images FILE    IDX images in place of a table, with\n"
    "  --labels FILE    their IDX labels, if at hand (optional)\n"
    "  --out PRED.csv   write the predictions to PRED.csv instead of standard output\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if a file cannot be read or written or the data does not\n"
    "fit the model, 2 for a bad command line.\n";

const char* const usage =
    "usage: mlp train DATA.csv --target COLUMN [options]\n"
    "       mlp predict MODEL DATA.csv [--out PRED.csv]\n"
    "\n"
    "Trains a network of dense layers on a table of numbers or on images, and predicts\n"
    "with the model it saved. `mlp train --help` and `mlp predict --help` list the options.\n"
    "\n"
    "Exit status: 0 on success, 1 if a file cannot be read or written, the data is refused\n"
    "or the loss stops being finite, 2 for a bad command line.\n";

// The words of --task, --activation and --init, each read once into its kind (--optimizer's are
// common_options::all_optimizers).
inline const std::pair<const char*, io::task_kind> tasks[2] = {
    {"classify", io::task_kind::classify}, {"regress", io::task_kind::regress}};
inline const std::pair<const char*, io::layer_kind> activations[3] = {
    {"relu", io::layer_kind::relu}, {"sigmoid", io::layer_kind::sigmoid}, {"tanh", io::layer_kind::tanh}};
inline const std::pair<const char*, neural_networks::initialization> inits[3] = {
    {"uniform", neural_networks::initialization::uniform},
    {"he", neural_networks::initialization::he},
    {"glorot", neural_networks::initialization::glorot}};
using common_options::optimizer_kind;
// --schedule: how the rate moves from epoch to epoch (inverse: the optimizer's own decay by steps).
enum class schedule_kind { constant, inverse, step, cosine };
inline const std::pair<const char*, schedule_kind> schedules[4] = {
    {"constant", schedule_kind::constant},
    {"inverse", schedule_kind::inverse},
    {"step", schedule_kind::step},
    {"cosine", schedule_kind::cosine}};
// --keep: the weights of the epoch with the lowest validation loss, or of the last epoch.
enum class keep_kind { best, last };
inline const std::pair<const char*, keep_kind> keeps[2] = {{"best", keep_kind::best},
                                                           {"last", keep_kind::last}};

struct train_options {
    std::optional<std::string> data, target, images, labels, validation;
    io::task_kind task = io::task_kind::classify;
    bool no_header = false;
    std::optional<float> validation_split;  // 0.2 unless --validation
    std::vector<std::uint64_t> layers = {64};
    io::layer_kind activation = io::layer_kind::relu;     // or sigmoid, tanh
    std::optional<neural_networks::initialization> init;  // he for relu, else glorot
    float dropout = 0, l1 = 0, l2 = 0;
    optimizer_kind optimizer = optimizer_kind::adam;
    std::optional<float> learning_rate, momentum;  // defaults depend on the optimizer
    float decay = 0;
    schedule_kind schedule = schedule_kind::inverse;
    std::uint64_t warmup = 0;
    std::optional<std::uint64_t> step_epochs;  // 30 unless given
    std::optional<float> step_factor;          // 0.1 unless given
    std::optional<float> weight_decay;         // adamw: 0.01 unless given
    std::uint64_t batch_size = 32, epochs = 100;
    std::optional<std::uint64_t> patience;  // 0 (none) unless given
    keep_kind keep = keep_kind::last;
    std::uint64_t checkpoint_every = 0;  // 0: no checkpoint
    std::optional<std::string> resume;
    std::optional<std::uint64_t> seed, threads;
    std::uint64_t check_ranks = 0;  // epochs between the ranks' weight checks, 0 for none
    std::uint64_t every = 10;
    std::optional<std::string> save, plot;

    bool classify() const { return task == io::task_kind::classify; }
    // Whether some rows are held out to measure on: a table, or a share above 0.
    bool validating() const { return validation || validation_split.value_or(0.2f) > 0; }
    std::uint64_t stop_after() const { return patience.value_or(0); }
    // Whether each epoch's validation loss is followed: for early stopping or the best epoch.
    bool follows_best() const { return stop_after() > 0 || keep == keep_kind::best; }
    // --init, or he for relu and glorot for sigmoid and tanh.
    neural_networks::initialization initialization() const {
        return init.value_or(activation == io::layer_kind::relu
                                 ? neural_networks::initialization::he
                                 : neural_networks::initialization::glorot);
    }
};

// The rate the options give, or the optimizer's default: 0.001 for Adam and RMSprop, whose
// steps are scaled by the gradients' own size, 0.01 for SGD and Adagrad.
inline float learning_rate(const train_options& opt) {
    const bool scaled = opt.optimizer == optimizer_kind::adam ||
                        opt.optimizer == optimizer_kind::adamw ||
                        opt.optimizer == optimizer_kind::rmsprop;
    return opt.learning_rate.value_or(scaled ? 0.001f : 0.01f);
}

struct predict_options {
    std::optional<std::string> model, data, images, labels, out;
    bool no_header = false;
};

// "64,32": widths from 1 to 4096, 1 to 16 of them, in decimal digits only.
inline std::vector<std::uint64_t> parse_layers(const std::string& text) {
    if (text.empty()) throw command_line::bad_command_line("--layers needs a list of widths");
    std::vector<std::uint64_t> widths;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string width = text.substr(start, comma - start);
        if (width.empty())
            throw command_line::bad_command_line("--layers needs widths between its commas, not '" +
                                                 text + "'");
        widths.push_back(command_line::parse_count("--layers", width, 1, 4096));
        if (widths.size() > 16)
            throw command_line::bad_command_line("--layers takes at most 16 widths");
        if (comma == std::string::npos) return widths;
        start = comma + 1;
    }
}

// The options in the order CLI11 runs their checks, which is the order they are added: with
// two bad values, the first added is the one named.
inline void add_train_options(CLI::App& app, train_options& opt) {
    using namespace command_line;
    add_positional(app, "DATA", opt.data);
    add_value(app, "--target", [&](const std::string& v) {
        if (v.empty()) throw bad_command_line("--target needs a column name");
        opt.target = v;
    });
    add_flag(app, "--no-header", opt.no_header);
    add_file(app, "--images", opt.images);
    add_file(app, "--labels", opt.labels);
    add_word(app, "--task", opt.task, tasks);
    add_file(app, "--validation", opt.validation);
    add_real(app, "--validation-split", opt.validation_split, below_1, "from 0 to below 1");
    add_value(app, "--layers", [&](const std::string& v) { opt.layers = parse_layers(v); });
    add_word(app, "--activation", opt.activation, activations);
    add_word(app, "--init", opt.init, inits);
    add_real(app, "--dropout", opt.dropout, below_1, "from 0 to below 1");
    add_real(app, "--l1", opt.l1, at_least_0, "0 or above");
    add_real(app, "--l2", opt.l2, at_least_0, "0 or above");
    add_word(app, "--optimizer", opt.optimizer, common_options::all_optimizers);
    common_options::add_rates(app, opt.learning_rate, opt.decay, opt.momentum);
    add_word(app, "--schedule", opt.schedule, schedules);
    add_count(app, "--warmup", opt.warmup, 0, 1000000);
    add_count(app, "--step-epochs", opt.step_epochs, 1, 1000000);
    add_real(app, "--step-factor", opt.step_factor, [](float x) { return x > 0 && x <= 1; },
             "above 0 and at most 1");
    add_real(app, "--weight-decay", opt.weight_decay, at_least_0, "0 or above");
    add_count(app, "--batch-size", opt.batch_size, 1, 100000000);
    add_count(app, "--epochs", opt.epochs, 1, 1000000);
    add_count(app, "--patience", opt.patience, 0, 1000000);
    add_word(app, "--keep", opt.keep, keeps);
    add_count(app, "--checkpoint-every", opt.checkpoint_every, 0, 1000000);
    add_file(app, "--resume", opt.resume);
    common_options::add_seed(app, opt.seed);
    common_options::add_threads(app, opt.threads);
    add_count(app, "--check-ranks", opt.check_ranks, 0, 1000000);
    common_options::add_every(app, opt.every);
    common_options::add_outputs(app, opt.save, opt.plot);
}

// The checks across options, after every value passed its own: the problem to print, or "".
// Whether two names are one file is the caller's to check (replace_file::clash).
inline std::string check(const train_options& opt) {
    if (opt.images && opt.data) return "a table and --images exclude each other";
    if (opt.images && !opt.labels) return "--images needs --labels";
    if (opt.labels && !opt.images) return "--labels needs --images";
    if (opt.images && opt.target) return "--target is for a table; --images takes no --target";
    if (opt.images && opt.no_header) return "--no-header is for a table, not --images";
    if (!opt.images && !opt.data) return "train needs a table to learn from (try --help)";
    if (opt.data && !opt.target) return "train needs --target COLUMN";
    if (opt.images && !opt.classify()) return "--images are for --task classify";
    if (opt.validation && opt.validation_split)
        return "--validation and --validation-split exclude each other";
    if (opt.validation && opt.images)
        return "--validation is a table; use --validation-split with --images";
    if (opt.stop_after() > 0 && !opt.validating())
        return "--patience needs validation rows (--validation, or --validation-split above 0)";
    if (opt.keep == keep_kind::best && !opt.validating())
        return "--keep best needs validation rows (--validation, or --validation-split above 0)";
    if (opt.decay > 0 && opt.schedule != schedule_kind::inverse)
        return "--decay is for --schedule inverse";
    if ((opt.step_epochs || opt.step_factor) && opt.schedule != schedule_kind::step)
        return "--step-epochs and --step-factor are for --schedule step";
    if (opt.warmup >= opt.epochs) return "--warmup must be below --epochs";
    if (opt.checkpoint_every > 0 && !opt.save) return "--checkpoint-every needs --save";
    if (opt.weight_decay && opt.optimizer != optimizer_kind::adamw)
        return "--weight-decay is for --optimizer adamw";
    return common_options::momentum_problem(opt.momentum, opt.optimizer);
}

// MODEL, then DATA; a third positional word is left to the parser to refuse as unexpected.
inline void add_predict_options(CLI::App& app, predict_options& opt) {
    using namespace command_line;
    add_positional(app, "MODEL", opt.model);
    add_positional(app, "DATA", opt.data);
    add_flag(app, "--no-header", opt.no_header);
    add_file(app, "--images", opt.images);
    add_file(app, "--labels", opt.labels);
    add_file(app, "--out", opt.out);
}

inline std::string check(const predict_options& opt) {
    if (!opt.model) return "predict needs a model file (try --help)";
    if (opt.images && opt.data) return "a table and --images exclude each other";
    if (opt.labels && !opt.images) return "--labels needs --images";
    if (opt.images && opt.no_header) return "--no-header is for a table, not --images";
    if (!opt.images && !opt.data) return "predict needs a table or --images";
    return "";
}

}  // namespace mlp_options
