#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "programs/command_line.hpp"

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
    "  --activation NAME      relu or sigmoid, after every hidden layer (default relu)\n"
    "  --init NAME            uniform (on [-1, 1)), he or glorot (default he for relu,\n"
    "                         glorot for sigmoid)\n"
    "  --dropout R            a dropout layer after every hidden activation dropping this\n"
    "                         share, 0 to below 1 (default 0: none)\n"
    "  --l1 F, --l2 F         weight regularization of every dense layer, 0 or above\n"
    "                         (default 0)\n"
    "\n"
    "Training:\n"
    "  --optimizer NAME       sgd, adam, adagrad or rmsprop (default adam)\n"
    "  --learning-rate X      above 0 (default 0.001 for adam and rmsprop, 0.01 for sgd\n"
    "                         and adagrad)\n"
    "  --decay X              0 or above; the rate is X / (1 + decay * steps) (default 0)\n"
    "  --momentum X           sgd only, from 0 to below 1 (default 0.9)\n"
    "  --batch-size B         rows per step, 1 to 100000000 (default 32); the rows are\n"
    "                         shuffled every epoch\n"
    "  --epochs E             1 to 1000000 (default 100)\n"
    "  --seed N               seed every draw with N (0 to 4294967295); without it a seed\n"
    "                         is read from the random device, printed and saved\n"
    "  --threads N            the training's thread count, 1 to 1024 (default: chosen by\n"
    "                         the training from the size of its products)\n"
    "\n"
    "Output:\n"
    "  --every N              print an epoch line every N epochs and after the last, 0 for\n"
    "                         none (default 10)\n"
    "  --save MODEL           write the trained model to MODEL (safetensors)\n"
    "  --plot FILE.svg        draw the learning curves and, for classification, the\n"
    "                         validation confusion matrix to FILE.svg\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Files are written to temporaries beside them and renamed into place once all are\n"
    "complete.\n"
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

struct train_options {
    std::optional<std::string> data, target, images, labels, validation;
    std::string task = "classify";
    bool no_header = false;
    std::optional<float> validation_split;  // 0.2 unless --validation
    std::vector<std::uint64_t> layers = {64};
    std::string activation = "relu";
    std::optional<std::string> init;  // he for relu, glorot for sigmoid
    float dropout = 0, l1 = 0, l2 = 0;
    std::string optimizer = "adam";
    std::optional<float> learning_rate, momentum;  // defaults depend on the optimizer
    float decay = 0;
    std::uint64_t batch_size = 32, epochs = 100;
    std::optional<std::uint64_t> seed, threads;
    std::uint64_t every = 10;
    std::optional<std::string> save, plot;
};

struct predict_options {
    std::optional<std::string> model, data, images, labels, out;
    bool no_header = false;
};

// One of the listed words, or the line naming them.
inline std::string parse_word(const std::string& name, const std::string& text,
                              const std::vector<std::string>& words) {
    std::string list;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k] == text) return text;
        list += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + words[k];
    }
    throw command_line::bad_command_line(name + " must be " + list + ", not '" + text + "'");
}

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

// A flag: takes no value.
inline std::function<void(const std::string&)> flag(const std::string& name, bool& set) {
    return [name, &set](const std::string& v) {
        if (!v.empty()) throw command_line::bad_command_line(name + " takes no value");
        set = true;
    };
}

// A positional word, the first to `first`, the next to `second`; a third is left to the parser
// to refuse as an unexpected argument.
inline void add_positionals(CLI::App& app, std::optional<std::string>& first,
                            const std::string& first_name, std::optional<std::string>* second,
                            const std::string& second_name) {
    app.add_option_function<std::string>(first_name, [&first, first_name](const std::string& v) {
        first = command_line::parse_file_name(first_name, v);
    });
    if (second)
        app.add_option_function<std::string>(
            second_name, [second, second_name](const std::string& v) {
                *second = command_line::parse_file_name(second_name, v);
            });
}

inline void add_train_options(CLI::App& app, train_options& opt) {
    using command_line::add_value;
    using command_line::bad_command_line;
    using command_line::parse_count;
    using command_line::parse_file_name;
    using command_line::parse_real;
    add_positionals(app, opt.data, "DATA", nullptr, "");
    add_value(app, "--target", [&](const std::string& v) {
        if (v.empty()) throw bad_command_line("--target needs a column name");
        opt.target = v;
    });
    add_value(app, "--no-header", flag("--no-header", opt.no_header));
    add_value(app, "--images",
              [&](const std::string& v) { opt.images = parse_file_name("--images", v); });
    add_value(app, "--labels",
              [&](const std::string& v) { opt.labels = parse_file_name("--labels", v); });
    add_value(app, "--task", [&](const std::string& v) {
        opt.task = parse_word("--task", v, {"classify", "regress"});
    });
    add_value(app, "--validation",
              [&](const std::string& v) { opt.validation = parse_file_name("--validation", v); });
    add_value(app, "--validation-split", [&](const std::string& v) {
        opt.validation_split = parse_real(
            "--validation-split", v, [](float x) { return x >= 0 && x < 1; }, "from 0 to below 1");
    });
    add_value(app, "--layers", [&](const std::string& v) { opt.layers = parse_layers(v); });
    add_value(app, "--activation", [&](const std::string& v) {
        opt.activation = parse_word("--activation", v, {"relu", "sigmoid"});
    });
    add_value(app, "--init", [&](const std::string& v) {
        opt.init = parse_word("--init", v, {"uniform", "he", "glorot"});
    });
    add_value(app, "--dropout", [&](const std::string& v) {
        opt.dropout = parse_real(
            "--dropout", v, [](float x) { return x >= 0 && x < 1; }, "from 0 to below 1");
    });
    add_value(app, "--l1", [&](const std::string& v) {
        opt.l1 = parse_real(
            "--l1", v, [](float x) { return x >= 0; }, "0 or above");
    });
    add_value(app, "--l2", [&](const std::string& v) {
        opt.l2 = parse_real(
            "--l2", v, [](float x) { return x >= 0; }, "0 or above");
    });
    add_value(app, "--optimizer", [&](const std::string& v) {
        opt.optimizer = parse_word("--optimizer", v, {"sgd", "adam", "adagrad", "rmsprop"});
    });
    add_value(app, "--learning-rate", [&](const std::string& v) {
        opt.learning_rate = parse_real(
            "--learning-rate", v, [](float x) { return x > 0; }, "above 0");
    });
    add_value(app, "--decay", [&](const std::string& v) {
        opt.decay = parse_real(
            "--decay", v, [](float x) { return x >= 0; }, "0 or above");
    });
    add_value(app, "--momentum", [&](const std::string& v) {
        opt.momentum = parse_real(
            "--momentum", v, [](float x) { return x >= 0 && x < 1; }, "from 0 to below 1");
    });
    add_value(app, "--batch-size", [&](const std::string& v) {
        opt.batch_size = parse_count("--batch-size", v, 1, 100000000);
    });
    add_value(app, "--epochs",
              [&](const std::string& v) { opt.epochs = parse_count("--epochs", v, 1, 1000000); });
    add_value(app, "--seed",
              [&](const std::string& v) { opt.seed = parse_count("--seed", v, 0, 4294967295u); });
    add_value(app, "--threads",
              [&](const std::string& v) { opt.threads = parse_count("--threads", v, 1, 1024); });
    add_value(app, "--every",
              [&](const std::string& v) { opt.every = parse_count("--every", v, 0, UINT64_MAX); });
    add_value(app, "--save",
              [&](const std::string& v) { opt.save = parse_file_name("--save", v); });
    add_value(app, "--plot",
              [&](const std::string& v) { opt.plot = parse_file_name("--plot", v); });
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
    if (opt.images && opt.task == "regress") return "--images are for --task classify";
    if (opt.validation && opt.validation_split)
        return "--validation and --validation-split exclude each other";
    if (opt.validation && opt.images)
        return "--validation is a table; use --validation-split with --images";
    if (opt.momentum && opt.optimizer != "sgd") return "--momentum is for --optimizer sgd only";
    return "";
}

inline void add_predict_options(CLI::App& app, predict_options& opt) {
    using command_line::add_value;
    using command_line::parse_file_name;
    add_positionals(app, opt.model, "MODEL", &opt.data, "DATA");
    add_value(app, "--no-header", flag("--no-header", opt.no_header));
    add_value(app, "--images",
              [&](const std::string& v) { opt.images = parse_file_name("--images", v); });
    add_value(app, "--labels",
              [&](const std::string& v) { opt.labels = parse_file_name("--labels", v); });
    add_value(app, "--out", [&](const std::string& v) { opt.out = parse_file_name("--out", v); });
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
