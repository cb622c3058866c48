/*
 * Turns the words of a train or predict command line into a plain struct of options and refuses
 * combinations that make no sense. The add functions bind each option to a field by reference, so
 * the struct is filled while the CLI11 app parses, and the parse functions throw on a malformed
 * value. Afterwards check reads the filled struct and returns the first conflict as text, or an
 * empty string. Defaults that need the number of training rows or the optimizer are left unset in
 * the struct and worked out later by resolved and learning_rate. Many fields are therefore
 * optionals: check and the defaults both need to tell an option that was given from one that was
 * not.
 */
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/csv.hpp"
#include "io/layer_text.hpp"
#include "nn/dense_layer.hpp"
#include "programs/command_line.hpp"
#include "programs/common_options.hpp"
#include "programs/mlp_table.hpp"

// mlp's two command lines, `mlp train` and `mlp predict`: what each accepts, its help text, and
// the checks that involve more than one option. Every value is checked as it is read, with the
// line to print; nothing here opens a file.
namespace mlp_options {

// The limits and defaults quoted here are plain text, with nothing tying them to the code: 4096
// and 16 are also in parse_layers, 32, 200 and 300 in resolved, the learning rates in
// learning_rate, and the ranges in add_train_options. A change to one of those has to be made here
// as well. The adjacent literals join into a single string, so a line without its own \n would run
// into the next.
const char* const train_usage =
    "usage: mlp train DATA.csv --target COLUMN [options]\n"
    "       mlp train --images FILE --labels FILE [options]\n"
    "\n"
    "Trains a network of dense layers on a table (CSV: a header of column names, then one\n"
    "row per example, numbers or text categories in the feature columns) or on IDX images\n"
    "and labels, in mini-batches, and reports the loss and accuracy (or error) as it\n"
    "learns. The features are standardized with the mean and the population standard\n"
    "deviation of the training rows (image pixels are divided by 255 first); the model\n"
    "file keeps both, and the categories and the fill values.\n"
    "\n"
    "Data:\n"
    "  DATA.csv               the table to train on (plain or gzip)\n"
    "  --target COLUMN        the column to learn; the other columns are the features\n"
    "  --features A,B,...     only these columns are features, in this order\n"
    "  --ignore A,B,...       these columns are not features\n"
    "  --categorical A,B,...  one-hot encode these columns: one feature per category,\n"
    "                         named COLUMN=CATEGORY; auto takes every feature column with\n"
    "                         a cell that is neither a number nor missing\n"
    "  --missing HOW          a missing cell (empty, NA, NaN or ?) of a feature: refuse it,\n"
    "                         or fill it with the training rows' mean or median of its\n"
    "                         column, or zero (default refuse)\n"
    "  --delimiter D          ',', ';', tab or auto: the header line picks the one that\n"
    "                         splits it into the most columns (default auto)\n"
    "  --no-header            the tables have no header: their columns are named 0, 1, ...\n"
    "  --images FILE          IDX images (plain or gzip) in place of a table, with\n"
    "  --labels FILE          their IDX labels; features are named 0 ... and the classes\n"
    "                         by their label values\n"
    "  --task NAME            classify (the target's distinct values, names or numbers,\n"
    "                         are the classes) or regress (fit its value); without it a\n"
    "                         target of more than 20 numbers, or of numbers not all whole,\n"
    "                         is refused, and any other is classified\n"
    "  --validation FILE.csv  measure on this table instead of a part of DATA\n"
    "  --validation-split F   hold out this share of the rows for validation, 0 to below 1,\n"
    "                         drawn from the seed, stratified by class; 0 trains on every\n"
    "                         row (default 0: every row; not with --validation)\n"
    "\n"
    "Network:\n"
    "  --layers W,W,...       the widths of the hidden layers, 1 to 16 of them, each 1 to\n"
    "                         4096 (default 128)\n"
    "  --activation NAME      relu, sigmoid or tanh, after every hidden layer (default\n"
    "                         relu)\n"
    "  --init NAME            uniform (on [-1, 1)), he or glorot (default he for relu,\n"
    "                         glorot for sigmoid and tanh)\n"
    "  --dropout R            a dropout layer after every hidden activation dropping this\n"
    "                         share, 0 to below 1 (default 0: none)\n"
    "  --l1 F, --l2 F         weight regularization of every dense layer, 0 or above\n"
    "                         (default 0; --l2 0.5 / the training rows, 0.1 for --task\n"
    "                         regress)\n"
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
    "  --batch-size B         rows per step, 1 to 100000000 (default the training rows /\n"
    "                         300, at least 32 and at most 200); the rows are shuffled\n"
    "                         every epoch\n"
    "  --epochs E             1 to 1000000 (default 100), the most a run trains\n"
    "  --patience N           stop once the validation loss has not been lower than its\n"
    "                         best for N epochs, 0 to 1000000, 0 for never (default 0)\n"
    "  --keep WHICH           best (the epoch of the lowest validation loss) or last: the\n"
    "                         weights saved and measured at the end (default last)\n"
    "  --refit                then train a new network on every row (the validation rows\n"
    "                         too) for the epochs of the lowest validation loss, from the\n"
    "                         same seed, and save that one; needs --validation-split\n"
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
    "  --history FILE.csv     write one row per epoch: epoch, loss, accuracy (mae), the\n"
    "                         validation rows' loss and accuracy (mae), learning rate,\n"
    "                         seconds since the first epoch began\n"
    "  --class-names FILE     name the picture's classes, one name a line in the classes'\n"
    "                         order, or fashion-mnist for Fashion-MNIST's ten\n"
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
    "or the loss stops being finite, 2 for a bad command line or a target whose kind needs\n"
    "--task.\n";

// The order of MODEL and DATA.csv shown here is the order in which add_predict_options adds its
// positionals. Swapping them in one place means swapping them in the other.
const char* const predict_usage =
    "usage: mlp predict MODEL DATA.csv [--out PRED.csv] [--no-header] [--delimiter D]\n"
    "                   [--strict] [--report] [--plot FILE.svg [--class-names FILE]]\n"
    "       mlp predict MODEL --images FILE [--labels FILE] [--out PRED.csv] [--report]\n"
    "                   [--plot FILE.svg [--class-names FILE]]\n"
    "\n"
    "Runs a model that mlp train saved on every row of a table (its feature columns are\n"
    "found by name, in any order, encoded and filled as in training) or on IDX images, and\n"
    "writes CSV: for classification a header \"prediction,\" and the class names, then per\n"
    "row the most probable class and the probability of each; for regression the target's\n"
    "name, then the value per row.\n"
    "When the data holds the target, also prints accuracy and loss (classification) or\n"
    "mse, mae and r2 (regression) on standard error.\n"
    "\n"
    "  MODEL            the model file\n"
    "  DATA.csv         the table to predict (plain or gzip)\n"
    "  --no-header      the table has no header: its columns are named 0, 1, ...\n"
    "  --delimiter D    ',', ';', tab or auto (default auto, as in training)\n"
    "  --strict         refuse a category the model was not trained on (default: all\n"
    "                   zeros, counted on standard error)\n"
    "  --images FILE    IDX images in place of a table, with\n"
    "  --labels FILE    their IDX labels, if at hand (optional)\n"
    "  --out PRED.csv   write the predictions to PRED.csv instead of standard output\n"
    "  --report         with a classifier and the target in the data, also print each\n"
    "                   class's precision, recall and F1 and the confusion matrix on\n"
    "                   standard error\n"
    "  --plot FILE.svg  draw the confusion matrix of the rows to FILE.svg (as --report)\n"
    "  --class-names FILE\n"
    "                   name the picture's classes, one name a line in the classes'\n"
    "                   order, or fashion-mnist for Fashion-MNIST's ten\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if a file cannot be read or written or the data does not\n"
    "fit the model, 2 for a bad command line (a table and a model given in each other's\n"
    "place among them).\n";

// The short text covering both commands. Like the two above, it is a const pointer at namespace
// scope, which has internal linkage in C++, so several source files can include this header
// without a duplicate definition.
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
// These tables give their length explicitly, so a new word needs the number raised too. Raising
// the number without adding an entry still compiles, but leaves a last pair whose word is a null
// pointer.
inline const std::pair<const char*, io::layer_kind> activations[3] = {
    {"relu", io::layer_kind::relu}, {"sigmoid", io::layer_kind::sigmoid}, {"tanh", io::layer_kind::tanh}};
// No entry stands for the default: when --init is absent the optional stays empty and
// train_options::initialization() chooses by the activation.
inline const std::pair<const char*, neural_networks::initialization> inits[3] = {
    {"uniform", neural_networks::initialization::uniform},
    {"he", neural_networks::initialization::he},
    {"glorot", neural_networks::initialization::glorot}};
// "refuse" is also the value the columns are compared with in table_only_option to see whether
// --missing was used, so a different default there would need that test changed.
inline const std::pair<const char*, mlp_table::missing_kind> missing_kinds[4] = {
    {"refuse", mlp_table::missing_kind::refuse},
    {"mean", mlp_table::missing_kind::mean},
    {"median", mlp_table::missing_kind::median},
    {"zero", mlp_table::missing_kind::zero}};
using common_options::optimizer_kind;
// --schedule: how the rate moves from epoch to epoch (inverse: the optimizer's own decay by steps).
enum class schedule_kind { constant, inverse, step, cosine };
// Three of these words govern other options in check: --decay above 0 goes with inverse alone, and
// the two --step options with step alone.
inline const std::pair<const char*, schedule_kind> schedules[4] = {
    {"constant", schedule_kind::constant},
    {"inverse", schedule_kind::inverse},
    {"step", schedule_kind::step},
    {"cosine", schedule_kind::cosine}};
// --keep: the weights of the epoch with the lowest validation loss, or of the last epoch.
enum class keep_kind { best, last };
// "best" brings a requirement that "last" does not: check refuses it without validation rows,
// since there would be no validation loss to rank the epochs by.
inline const std::pair<const char*, keep_kind> keeps[2] = {{"best", keep_kind::best},
                                                           {"last", keep_kind::last}};

using mlp_table::column_options;

// What one train command line asked for. A field is an optional where being given matters in
// itself, either because check refuses it in some company or because its default depends on
// something else; the other fields start at their default. Code that reads an optional has to
// supply the default, through the methods below, resolved() or learning_rate().
struct train_options {
    // After check has passed, either data and target are set, or images and labels are, never a
    // mixture of the two.
    std::optional<std::string> data, target, images, labels, validation;
    // Kept empty rather than preset to classify because read_training_table checks the kind of a
    // numeric target only when no task was given.
    std::optional<io::task_kind> task;  // classify, unless the target's kind needs a choice
    bool no_header = false;
    // The auto value doubles as "not given" in table_only_option, so typing --delimiter auto
    // together with --images is accepted.
    char delimiter = io::delimiter_auto;
    column_options columns;
    std::optional<std::string> class_names;
    // An optional so that check can refuse it beside --validation even when the share given is 0.
    std::optional<float> validation_split;  // 0 unless given
    // One hidden layer of 128 unless --layers is given, which replaces the whole list rather than
    // adding to it.
    std::vector<std::uint64_t> layers = {128};
    io::layer_kind activation = io::layer_kind::relu;     // or sigmoid, tanh
    std::optional<neural_networks::initialization> init;  // he for relu, else glorot
    float dropout = 0, l1 = 0;
    std::optional<float> l2;  // resolved(): 0.5 / rows to classify, 0.1 to regress, unless given
    optimizer_kind optimizer = optimizer_kind::adam;
    // Momentum stays an optional up to momentum_problem, which gets it together with the
    // optimizer; the learning rate is settled by learning_rate() below.
    std::optional<float> learning_rate, momentum;  // defaults depend on the optimizer
    // A plain number, so check can only see whether it is above 0: --decay 0 is accepted with
    // every schedule.
    float decay = 0;
    schedule_kind schedule = schedule_kind::inverse;
    std::uint64_t warmup = 0;
    // This and the step factor are optionals so that check can refuse them under another schedule
    // even when the value typed equals the default.
    std::optional<std::uint64_t> step_epochs;  // 30 unless given
    std::optional<float> step_factor;          // 0.1 unless given
    std::optional<float> weight_decay;         // adamw: 0.01 unless given
    std::optional<std::uint64_t> batch_size;  // resolved(): by the training rows, unless given
    std::uint64_t epochs = 100;
    // Read it through stop_after(), which makes an absent --patience and --patience 0 the same
    // thing.
    std::optional<std::uint64_t> patience;  // 0 (none) unless given
    keep_kind keep = keep_kind::last;
    bool refit = false;
    std::uint64_t checkpoint_every = 0;  // 0: no checkpoint
    std::optional<std::string> resume;
    std::optional<std::uint64_t> seed, threads;
    std::uint64_t check_ranks = 0;  // epochs between the ranks' weight checks, 0 for none
    std::uint64_t every = 10;
    std::optional<std::string> save, plot, history;

    // An absent --task counts as classify here, before any data is read. A target of numbers that
    // does not look like classes is caught later, by check_target_kind, so true does not mean that
    // the data suits classification.
    bool classify() const {
        return task.value_or(io::task_kind::classify) == io::task_kind::classify;
    }
    // Whether some rows are held out to measure on: a table, or a share above 0.
    bool validating() const { return validation || validation_split.value_or(0) > 0; }
    // Epochs without improvement before stopping, where 0 means that no early stop was asked for;
    // check and follows_best() compare it with 0 rather than testing the optional.
    std::uint64_t stop_after() const { return patience.value_or(0); }
    // Whether each epoch's validation loss is followed: for early stopping, the best epoch, or
    // the refit that trains for as many epochs as the best.
    bool follows_best() const { return stop_after() > 0 || keep == keep_kind::best || refit; }
    // --init, or he for relu and glorot for sigmoid and tanh.
    neural_networks::initialization initialization() const {
        // With --layers and --activation tanh alone this gives glorot; adding --init he overrides
        // it whatever the activation.
        return init.value_or(activation == io::layer_kind::relu
                                 ? neural_networks::initialization::he
                                 : neural_networks::initialization::glorot);
    }
};

// The options with the defaults that depend on the data filled in: L2 0.1 on a regression's
// weights (its target is learned standardized, and a small table's fit needs the penalty), 0.5
// over the training rows for classification (a penalty of fixed weight against the summed loss,
// which the mean loss the network learns divides by the rows); batches of rows / 300 training
// rows, at least 32 and at most 200, so that a small table takes many steps an epoch and a large
// one fewer, larger steps.
inline train_options resolved(train_options opt, std::uint64_t training_rows) {
    // For 1,000 training rows a classifier gets 0.5 / 1000 = 0.0005, and a regression gets 0.1 at
    // any size. The count is a divisor, so it has to be above 0. An explicit --l2 0 is kept,
    // because the test is whether the option was given and not whether it is zero.
    if (!opt.l2) opt.l2 = opt.classify() ? 0.5f / static_cast<float>(training_rows) : 0.1f;
    // The division is between integers and is then clamped: 3,000 rows give 10 and so 32, 30,000
    // give 100, and 90,000 give 300 and so 200. Anything below 9,900 rows ends at 32, which can be
    // more than a small table has rows. A --batch-size the user gave is not clamped.
    if (!opt.batch_size)
        opt.batch_size =
            std::min<std::uint64_t>(200, std::max<std::uint64_t>(32, training_rows / 300));
    // The parameter is a copy, so the caller's own options still show what was really given.
    // Calling this again on the result changes nothing, as both fields are now set; a different
    // row count needs the unresolved options.
    return opt;
}

// The rate the options give, or the optimizer's default: 0.001 for Adam and RMSprop, whose
// steps are scaled by the gradients' own size, 0.01 for SGD and Adagrad.
inline float learning_rate(const train_options& opt) {
    // AdamW belongs with Adam and RMSprop here. An optimizer added to the enum falls to 0.01
    // unless it is listed.
    const bool scaled = opt.optimizer == optimizer_kind::adam ||
                        opt.optimizer == optimizer_kind::adamw ||
                        opt.optimizer == optimizer_kind::rmsprop;
    // The result is the base rate only; the schedule, warmup and decay play no part in it.
    return opt.learning_rate.value_or(scaled ? 0.001f : 0.01f);
}

// What one predict command line asked for. Nothing here says whether the model classifies or
// regresses, because that is known only once the model file is read, so check cannot judge
// --report or --plot against it.
struct predict_options {
    // Unlike in train, labels may be missing beside images: they are needed only to measure the
    // predictions, not to make them.
    std::optional<std::string> model, data, images, labels, out, plot, class_names;
    bool no_header = false, strict = false, report = false;
    char delimiter = io::delimiter_auto;
};

// "a,b": column names, one or more, none empty. Names are split at every comma.
inline std::vector<std::string> parse_names(const std::string& option, const std::string& text) {
    // Tested apart from the loop, which would also refuse an empty text but with a message quoting
    // nothing between its commas.
    if (text.empty())
        throw command_line::bad_command_line(option + " needs a list of column names");
    // Names are kept exactly as typed: a space after a comma becomes part of the name, and a name
    // given twice appears twice in the result.
    std::vector<std::string> names;
    // For "a,b" the first round finds the comma at 1, takes "a" and moves start to 2; the second
    // finds no comma, takes "b" and returns. The loop has no condition of its own: it ends by that
    // return or by the throw.
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma the length is npos - start, which substr cuts to the end of the
        // text. After a trailing comma start equals the text's size, which substr still allows,
        // giving an empty string.
        names.push_back(text.substr(start, comma - start));
        // This one test covers a leading, a doubled and a trailing comma, since each of them
        // yields an empty piece: "a," fails in its second round.
        if (names.back().empty())
            throw command_line::bad_command_line(option + " needs names between its commas, not '" +
                                                 text + "'");
        // Has to come after the push and the test above, or the last name would be lost or go
        // unchecked.
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

// --delimiter: ',', ';', tab or auto, each as one word.
inline void add_delimiter(CLI::App& app, char& delimiter) {
    // The callback writes through a reference to the caller's char, so that char has to outlive
    // the parse.
    command_line::add_value(app, "--delimiter", [&delimiter](const std::string& v) {
        const std::pair<const char*, char> words[4] = {
            {",", ','}, {";", ';'}, {"tab", '\t'}, {"auto", io::delimiter_auto}};
        // v is a std::string, so == compares the characters and not the pointers. The match is
        // exact: "TAB" or a literal tab character is refused.
        for (const auto& [word, d] : words)
            if (v == word) {
                delimiter = d;
                // Leaves the callback as soon as a word matches, so the throw after the loop is
                // reached only when none did.
                return;
            }
        throw command_line::bad_command_line("--delimiter must be ',', ';', tab or auto, not '" +
                                             v + "'");
    });
}

// "64,32": widths from 1 to 4096, 1 to 16 of them, in decimal digits only.
inline std::vector<std::uint64_t> parse_layers(const std::string& text) {
    // Same splitting as parse_names, but each piece is turned into a number at once, so a bad
    // width is reported before those after it are looked at.
    if (text.empty()) throw command_line::bad_command_line("--layers needs a list of widths");
    std::vector<std::uint64_t> widths;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string width = text.substr(start, comma - start);
        if (width.empty())
            throw command_line::bad_command_line("--layers needs widths between its commas, not '" +
                                                 text + "'");
        // Width 0 is outside the range because a layer needs at least one output.
        widths.push_back(command_line::parse_count("--layers", width, 1, 4096));
        // Counted after the push, so 16 widths pass and the 17th stops the parse without reading
        // the rest of a long list.
        if (widths.size() > 16)
            throw command_line::bad_command_line("--layers takes at most 16 widths");
        if (comma == std::string::npos) return widths;
        start = comma + 1;
    }
}

// The options in the order CLI11 runs their checks, which is the order they are added: with
// two bad values, the first added is the one named. Over 50 lines: one option a line, in one
// list, so that order reads as the code.
inline void add_train_options(CLI::App& app, train_options& opt) {
    using namespace command_line;
    // The callbacks and bindings below refer to opt itself, so it has to stay alive and in place
    // until the app has parsed.
    add_positional(app, "DATA", opt.data);
    // An empty name is refused here because check only asks whether a target was given, and an
    // empty string would count as given.
    add_value(app, "--target", [&](const std::string& v) {
        if (v.empty()) throw bad_command_line("--target needs a column name");
        opt.target = v;
    });
    add_value(app, "--features",
              [&](const std::string& v) { opt.columns.only = parse_names("--features", v); });
    add_value(app, "--ignore",
              [&](const std::string& v) { opt.columns.ignore = parse_names("--ignore", v); });
    // Both fields are set on either path, so the flag and the list are never in force together.
    // Only the whole value "auto" is special: "auto,b" is a list whose first column is named auto.
    add_value(app, "--categorical", [&](const std::string& v) {
        opt.columns.categorical_auto = v == "auto";
        opt.columns.categorical =
            v == "auto" ? std::vector<std::string>{} : parse_names("--categorical", v);
    });
    add_word(app, "--missing", opt.columns.missing, missing_kinds);
    add_delimiter(app, opt.delimiter);
    add_flag(app, "--no-header", opt.no_header);
    add_file(app, "--images", opt.images);
    add_file(app, "--labels", opt.labels);
    add_word(app, "--task", opt.task, tasks);
    add_file(app, "--validation", opt.validation);
    // The predicate and the phrase for the message are passed separately, so a change to the range
    // has to be made in both.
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
    // The upper end matches that of --epochs; that the warmup is shorter than this run's epochs is
    // left to check, since --epochs may come later on the command line.
    add_count(app, "--warmup", opt.warmup, 0, 1000000);
    add_count(app, "--step-epochs", opt.step_epochs, 1, 1000000);
    // 0 is excluded because it would bring the rate to nothing at the first step, and 1 is allowed
    // and leaves it constant. A NaN fails both comparisons and is refused too.
    add_real(app, "--step-factor", opt.step_factor, [](float x) { return x > 0 && x <= 1; },
             "above 0 and at most 1");
    add_real(app, "--weight-decay", opt.weight_decay, at_least_0, "0 or above");
    add_count(app, "--batch-size", opt.batch_size, 1, 100000000);
    // Starting at 1 guarantees that the default warmup of 0 passes the test in check that warmup
    // is below epochs.
    add_count(app, "--epochs", opt.epochs, 1, 1000000);
    add_count(app, "--patience", opt.patience, 0, 1000000);
    add_word(app, "--keep", opt.keep, keeps);
    add_flag(app, "--refit", opt.refit);
    add_count(app, "--checkpoint-every", opt.checkpoint_every, 0, 1000000);
    add_file(app, "--resume", opt.resume);
    common_options::add_seed(app, opt.seed);
    common_options::add_threads(app, opt.threads);
    add_count(app, "--check-ranks", opt.check_ranks, 0, 1000000);
    common_options::add_every(app, opt.every);
    common_options::add_outputs(app, opt.save, opt.plot);
    add_file(app, "--history", opt.history);
    add_file(app, "--class-names", opt.class_names);
}

// The first of the options for a table that was given with --images, or "".
inline std::string table_only_option(const train_options& opt) {
    // This looks at values, not at what was typed, so an option given its default value, such as
    // --missing refuse, goes unnoticed. A new table option needs a line here for --images to
    // refuse it.
    const column_options& c = opt.columns;
    if (!c.only.empty()) return "--features";
    if (!c.ignore.empty()) return "--ignore";
    // Either form of --categorical counts; "auto" leaves the list empty, so the list alone would
    // not show it.
    if (!c.categorical.empty() || c.categorical_auto) return "--categorical";
    if (c.missing != mlp_table::missing_kind::refuse) return "--missing";
    if (opt.delimiter != io::delimiter_auto) return "--delimiter";
    return opt.no_header ? "--no-header" : "";
}

// --class-names without --plot, in train and in predict: the problem to print, or "".
inline std::string class_names_problem(const std::optional<std::string>& class_names,
                                       const std::optional<std::string>& plot) {
    return class_names && !plot ? "--class-names names the classes of --plot; give --plot too"
                                : "";
}

// The checks across options, after every value passed its own: the problem to print, or "".
// Whether two names are one file is the caller's to check (replace_file::clash).
inline std::string check(const train_options& opt) {
    // The tests run from top to bottom and the first that fails is the one printed, so later ones
    // may rely on earlier ones. From here on at most one of the table and the images is set.
    if (opt.images && opt.data) return "a table and --images exclude each other";
    if (opt.images && !opt.labels) return "--images needs --labels";
    if (opt.labels && !opt.images) return "--labels needs --images";
    if (opt.images && opt.target) return "--target is for a table; --images takes no --target";
    if (opt.images && !table_only_option(opt).empty())
        return table_only_option(opt) + " is for a table, not --images";
    // Together with the first test this leaves exactly one source of data. It comes after the test
    // for stray --labels, so that mistake gets its own message.
    if (!opt.images && !opt.data) return "train needs a table to learn from (try --help)";
    if (opt.data && !opt.target) return "train needs --target COLUMN";
    // classify() is true without --task, so only an explicit --task regress is refused.
    if (opt.images && !opt.classify()) return "--images are for --task classify";
    // Tests whether both were given, not their values: --validation-split 0 beside --validation is
    // refused too.
    if (opt.validation && opt.validation_split)
        return "--validation and --validation-split exclude each other";
    if (opt.validation && opt.images)
        return "--validation is a table; use --validation-split with --images";
    if (const std::string problem = class_names_problem(opt.class_names, opt.plot);
        !problem.empty())
        return problem;
    if (opt.class_names && !opt.classify()) return "--class-names is for --task classify";
    // --patience 0 passes without validation rows, as it asks for no early stop.
    // --validation-split 0 does not count as having them.
    if (opt.stop_after() > 0 && !opt.validating())
        return "--patience needs validation rows (--validation, or --validation-split above 0)";
    if (opt.keep == keep_kind::best && !opt.validating())
        return "--keep best needs validation rows (--validation, or --validation-split above 0)";
    if (opt.refit && opt.resume) return "--refit and --resume exclude each other";
    // Has to come before the next test: a --validation table makes validating() true, so that test
    // would let it through.
    if (opt.refit && opt.validation)
        return "--refit trains again on every row of the data: it takes --validation-split, not "
               "--validation";
    if (opt.refit && !opt.validating())
        return "--refit needs validation rows (--validation-split above 0)";
    if (opt.refit && opt.checkpoint_every > 0)
        return "--refit and --checkpoint-every exclude each other";
    if (opt.decay > 0 && opt.schedule != schedule_kind::inverse)
        return "--decay is for --schedule inverse";
    // Tests for presence, so --step-factor 0.1 is refused under the default inverse schedule
    // although 0.1 is the default factor.
    if ((opt.step_epochs || opt.step_factor) && opt.schedule != schedule_kind::step)
        return "--step-epochs and --step-factor are for --schedule step";
    // With the default 100 epochs, --warmup 99 passes and 100 does not: at least one epoch has to
    // be left for the schedule.
    if (opt.warmup >= opt.epochs) return "--warmup must be below --epochs";
    if (opt.checkpoint_every > 0 && !opt.save) return "--checkpoint-every needs --save";
    if (opt.weight_decay && opt.optimizer != optimizer_kind::adamw)
        return "--weight-decay is for --optimizer adamw";
    // The last test hands its text straight back, so an empty string from it means that the whole
    // command line holds together.
    return common_options::momentum_problem(opt.momentum, opt.optimizer);
}

// MODEL, then DATA; a third positional word is left to the parser to refuse as unexpected.
inline void add_predict_options(CLI::App& app, predict_options& opt) {
    using namespace command_line;
    // Positionals are filled in the order they are added, so a single word is taken as the model.
    // That is what `mlp predict MODEL --images FILE` relies on: data stays empty there.
    add_positional(app, "MODEL", opt.model);
    add_positional(app, "DATA", opt.data);
    add_flag(app, "--no-header", opt.no_header);
    add_delimiter(app, opt.delimiter);
    add_flag(app, "--strict", opt.strict);
    add_file(app, "--images", opt.images);
    add_file(app, "--labels", opt.labels);
    add_file(app, "--out", opt.out);
    add_flag(app, "--report", opt.report);
    add_file(app, "--plot", opt.plot);
    add_file(app, "--class-names", opt.class_names);
}

// The same contract as the check for train: the first problem as text, or an empty string. The
// overload is chosen by the type of the options, and it too runs after each value has been parsed.
inline std::string check(const predict_options& opt) {
    if (!opt.model) return "predict needs a model file (try --help)";
    if (opt.images && opt.data) return "a table and --images exclude each other";
    if (opt.labels && !opt.images) return "--labels needs --images";
    // Train's table_only_option takes a train_options, so the options for a table are tested one
    // by one here. A new one for predict needs its own line.
    if (opt.images && opt.no_header) return "--no-header is for a table, not --images";
    if (opt.images && opt.delimiter != io::delimiter_auto)
        return "--delimiter is for a table, not --images";
    if (opt.images && opt.strict) return "--strict is for a table, not --images";
    // A lone table name lands in MODEL and ends up here, with the table reported as the thing that
    // is absent.
    if (!opt.images && !opt.data) return "predict needs a table or --images";
    // Both compare predictions with true classes, which for images can come only from --labels.
    // Whether a table holds its target is not known until it is read, so nothing is refused for a
    // table here.
    if ((opt.report || opt.plot) && opt.images && !opt.labels)
        return "--report and --plot need --labels with --images";
    return class_names_problem(opt.class_names, opt.plot);
}

}  // namespace mlp_options
