#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/program.hpp"
#include "programs/replace_file.hpp"

// How a training run ends, the same for spiral_train and mlp: its files staged before the first
// epoch, the loss checked after the last, the time, then the model and the picture written and
// renamed into place together, each named on standard output.
namespace run_end {

using staged_files = std::vector<std::unique_ptr<replace_file::staged>>;

// --save, then --plot: each file's temporary is created now, so an unwritable file fails
// before the first epoch; the order is that of the wrote lines.
inline staged_files stage(const std::vector<std::optional<std::string>>& outputs) {
    std::vector<std::string> names;
    for (const auto& name : outputs)
        if (name) names.push_back(*name);
    return replace_file::stage(names);
}

inline staged_files stage(const std::optional<std::string>& save,
                          const std::optional<std::string>& plot) {
    return stage(std::vector<std::optional<std::string>>{save, plot});
}

// Throws "the loss is not finite at epoch N": the epoch whose loss was not (diverged, 0 when
// none was), or epochs + 1 when only the final loss is, the one the next epoch would start from.
inline void check_loss(std::uint64_t diverged, double final_loss, std::uint64_t epochs) {
    if (diverged || !std::isfinite(final_loss))
        throw std::runtime_error("the loss is not finite at epoch " +
                                 std::to_string(diverged ? diverged : epochs + 1));
}

// "trained N epochs in S s, R epochs/s"; with hundredths, R shows two decimals below 100, so a
// slow run shows more than "0".
inline void say_trained(std::uint64_t epochs, double seconds, bool hundredths) {
    const double rate = static_cast<double>(epochs) / std::max(seconds, 1e-9);
    char text[32];
    std::snprintf(text, sizeof text, hundredths && rate < 100 ? "%.2f" : "%.0f", rate);
    program::say("trained %llu epochs in %.2f s, %s epochs/s\n",
                 static_cast<unsigned long long>(epochs), seconds, text);
}

// The model's bytes when saved and the picture's when plotted, made in that order, then every
// file renamed into place at once and named on standard output.
// The same for any list of outputs: each given one's contents (null: not given), in the order
// they were staged.
using contents_of = std::function<std::string()>;

inline void write(staged_files& files, const std::vector<contents_of>& outputs) {
    std::vector<std::string> contents;
    for (const contents_of& make : outputs)
        if (make) contents.push_back(make());
    replace_file::replace_all(files, contents);
    for (const auto& file : files) program::say("wrote %s\n", file->name().c_str());
}

template <typename Model, typename Picture>
void write(staged_files& files, bool save, Model&& model, bool plot, Picture&& picture) {
    write(files, {save ? contents_of(model) : nullptr, plot ? contents_of(picture) : nullptr});
}

}  // namespace run_end
