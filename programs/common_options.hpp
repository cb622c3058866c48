#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "programs/command_line.hpp"

// The options more than one program takes, written once so that each has one range, one
// message and one meaning everywhere: --seed, --threads, the optimizer's settings, --every,
// --save and --plot.
namespace common_options {

// The optimizers the programs train with; each program offers some of them.
enum class optimizer_kind { sgd, adam, adagrad, rmsprop, adamw };
inline const std::pair<const char*, optimizer_kind> all_optimizers[5] = {
    {"sgd", optimizer_kind::sgd},
    {"adam", optimizer_kind::adam},
    {"adagrad", optimizer_kind::adagrad},
    {"rmsprop", optimizer_kind::rmsprop},
    {"adamw", optimizer_kind::adamw}};
inline const char* name_of(optimizer_kind kind) {
    return command_line::word_of(kind, all_optimizers);
}

// --seed N: every draw from N, 0 to 4294967295 (the engine's seed is 32 bits).
inline void add_seed(CLI::App& app, std::optional<std::uint64_t>& seed) {
    command_line::add_count(app, "--seed", seed, 0, 4294967295u);
}

// --threads N: the thread count of the products, 1 to 1024; results are the same at every count.
inline void add_threads(CLI::App& app, std::optional<std::uint64_t>& threads) {
    command_line::add_count(app, "--threads", threads, 1, 1024);
}

// --learning-rate above 0, --decay 0 or above, --momentum from 0 to below 1; the defaults are
// each program's.
template <typename Decay>
void add_rates(CLI::App& app, std::optional<float>& learning_rate, Decay& decay,
               std::optional<float>& momentum) {
    using command_line::add_real;
    add_real(app, "--learning-rate", learning_rate, command_line::above_0, "above 0");
    add_real(app, "--decay", decay, command_line::at_least_0, "0 or above");
    add_real(app, "--momentum", momentum, command_line::below_1, "from 0 to below 1");
}

// --every N: an epoch line every N epochs and after the last, 0 for none.
inline void add_every(CLI::App& app, std::uint64_t& every) {
    command_line::add_count(app, "--every", every, 0, UINT64_MAX);
}

// --save MODEL, --plot FILE.
inline void add_outputs(CLI::App& app, std::optional<std::string>& save,
                        std::optional<std::string>& plot) {
    command_line::add_file(app, "--save", save);
    command_line::add_file(app, "--plot", plot);
}

// The check across the optimizer's options: the problem to print, or "".
inline std::string momentum_problem(const std::optional<float>& momentum,
                                    optimizer_kind optimizer) {
    if (momentum && optimizer != optimizer_kind::sgd)
        return "--momentum is for --optimizer sgd only";
    return "";
}

}  // namespace common_options
