// mlp: trains a network of dense layers on a table or on images, and predicts with the model.
//   train:   table or images -> features X, target y -> seeded split, stratified by class ->
//            standardized with the training rows' mean and deviation -> dense, activation,
//            (dropout) ... dense, output stage -> epochs of shuffled mini-batches
//            -> model file (safetensors, format 2) and a picture of how it learned
//            (programs/mlp_train.hpp)
//   predict: model file -> table (feature columns found by name) or images -> the model's
//            transform -> the network's inference pass -> CSV of predictions, and the figures
//            on standard error when the data holds the target (programs/mlp_predict.hpp)
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "programs/command_line.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_predict.hpp"
#include "programs/mlp_train.hpp"
#include "programs/program.hpp"
#include "programs/ranks.hpp"
#include "programs/replace_file.hpp"

#ifndef SPIRAL_VERSION
#define SPIRAL_VERSION "unknown"
#endif

namespace {

// --class-names as an input file, unless it is the word for Fashion-MNIST's names.
void add_class_names(const std::optional<std::string>& names,
                     std::vector<replace_file::named>& inputs) {
    if (names && *names != "fashion-mnist") inputs.push_back({"--class-names", *names});
}

// The outputs against each other and against the inputs, as files: "" or the line to print.
std::string clash(const mlp_options::train_options& opt) {
    std::vector<replace_file::named> outputs, inputs;
    if (opt.save) outputs.push_back({"--save", *opt.save});
    if (opt.plot) outputs.push_back({"--plot", *opt.plot});
    if (opt.history) outputs.push_back({"--history", *opt.history});
    if (opt.data) inputs.push_back({"the table", *opt.data});
    if (opt.validation) inputs.push_back({"--validation", *opt.validation});
    if (opt.images) inputs.push_back({"--images", *opt.images});
    if (opt.labels) inputs.push_back({"--labels", *opt.labels});
    add_class_names(opt.class_names, inputs);
    std::string problem = replace_file::clash(outputs, inputs);
    // --save may replace the model it continues, which is read whole before the first epoch;
    // --plot and --history may not.
    if (problem.empty() && opt.resume) {
        std::vector<replace_file::named> others;
        if (opt.plot) others.push_back({"--plot", *opt.plot});
        if (opt.history) others.push_back({"--history", *opt.history});
        problem = replace_file::clash(others, {{"--resume", *opt.resume}});
    }
    return problem;
}

std::string clash(const mlp_options::predict_options& opt) {
    std::vector<replace_file::named> outputs;
    if (opt.out) outputs.push_back({"--out", *opt.out});
    if (opt.plot) outputs.push_back({"--plot", *opt.plot});
    if (outputs.empty()) return "";
    std::vector<replace_file::named> inputs = {{"the model", *opt.model}};
    if (opt.data) inputs.push_back({"the table", *opt.data});
    if (opt.images) inputs.push_back({"--images", *opt.images});
    if (opt.labels) inputs.push_back({"--labels", *opt.labels});
    add_class_names(opt.class_names, inputs);
    return replace_file::clash(outputs, inputs);
}

// Parses one command's line into opt: nothing to go on, or the status to exit with.
template <typename Options, typename Add>
std::optional<int> parse(int argc, char** argv, const std::string& command, const char* usage,
                         Options& opt, Add add) {
    CLI::App app("mlp " + command);
    add(app, opt);
    if (const auto status = command_line::parse(app, argc, argv, "mlp", usage,
                                                std::string("mlp ") + SPIRAL_VERSION))
        return status;
    std::string problem = mlp_options::check(opt);
    if (problem.empty()) problem = clash(opt);
    return command_line::refuse("mlp", problem);
}

}  // namespace

// The first word names the command; each command has a CLI11 parser of its own, so that its
// --help lists its options and an option of the other command is refused as unknown. Under
// mpirun every rank trains; predict runs on rank 0 alone.
int main(int argc, char** argv) {
    return ranks::run("mlp", argc, argv, [&](neural_networks::communicator& ranks) {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "train") {
            mlp_options::train_options opt;
            if (const auto status = parse(argc - 1, argv + 1, command, mlp_options::train_usage,
                                          opt, mlp_options::add_train_options))
                return *status;
            return mlp::train(opt, ranks);
        }
        if (command == "predict") {
            mlp_options::predict_options opt;
            if (const auto status = parse(argc - 1, argv + 1, command, mlp_options::predict_usage,
                                          opt, mlp_options::add_predict_options))
                return *status;
            if (ranks.rank() != 0) return 0;
            return mlp::predict(opt);
        }
        if (command.empty() || command[0] == '-') {
            CLI::App app("mlp");
            if (const auto status = command_line::parse(app, argc, argv, "mlp", mlp_options::usage,
                                                        std::string("mlp ") + SPIRAL_VERSION))
                return *status;
        }
        std::cerr << "mlp: "
                  << (command.empty() ? "needs a command, train or predict (try --help)"
                                      : "unknown command '" + command + "' (try --help)")
                  << '\n';
        return 2;
    });
}
