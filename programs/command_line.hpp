#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "programs/standard_output.hpp"

// The programs' command lines on CLI11, with what we promise instead of its defaults: one line
// on standard error for any bad command line and exit status 2 (CLI11 has its own codes and
// adds a "Run with --help" line), whole numbers in decimal digits only, ranges whose ends and
// NaN are checked by us (CLI11's ranges are inclusive and let NaN through).
namespace command_line {

// Thrown by an option's callback with the line to print; CLI11 lets it through unchanged.
struct bad_command_line : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decimal digits only: a sign, a space or a base prefix is refused rather than wrapped or
// guessed, so "-1" is an error and not 18446744073709551615. A value past 64 bits fails the
// range check, even against a range that ends at 2^64 - 1.
inline std::uint64_t parse_count(const std::string& name, const std::string& text,
                                 std::uint64_t low, std::uint64_t high) {
    if (text.empty()) throw bad_command_line(name + " needs a number");
    std::uint64_t v = 0;
    bool past = false;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            throw bad_command_line(name + " needs a whole number, not '" + text + "'");
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        past = past || v > (UINT64_MAX - digit) / 10;
        v = past ? UINT64_MAX : v * 10 + digit;
    }
    if (past || v < low || v > high)
        throw bad_command_line(name + " must be from " + std::to_string(low) + " to " +
                               std::to_string(high) + ", not " + text);
    return v;
}

// A float as strtod reads it in the C locale, without leading blanks; the range is checked on
// the float itself, so 1e-50 is 0 and 1e39 is infinite, and `within` sees NaN as it is.
inline float parse_real(const std::string& name, const std::string& text,
                        const std::function<bool(float)>& within, const std::string& range) {
    if (text.empty()) throw bad_command_line(name + " needs a number");
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (std::isspace(static_cast<unsigned char>(text[0])) || end != text.c_str() + text.size())
        throw bad_command_line(name + " needs a number, not '" + text + "'");
    const float f = static_cast<float>(v);
    if (!std::isfinite(f) || !within(f))
        throw bad_command_line(name + " must be " + range + ", not " + text);
    return f;
}

// A file name, which must not be empty; anything else is the caller's to open or create.
inline std::string parse_file_name(const std::string& name, const std::string& text) {
    if (text.empty()) throw bad_command_line(name + " needs a file name");
    return text;
}

// An option with one value, handed to `take` as text; "--name" without a value hands it "", so
// each option says itself what is missing. The last use wins, as with the other options.
inline CLI::Option* add_value(CLI::App& app, const std::string& name,
                              std::function<void(const std::string&)> take) {
    return app.add_option_function<std::string>(name, std::move(take))
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A flag, taking no value, by its name: the word after it is never its value ("--no-header
// data.csv" names the table), and "--name=value" is refused before the parse (parse).
inline void add_flag(CLI::App& app, const std::string& name, bool& set) {
    app.add_option_function<std::string>(name, [&set](const std::string&) { set = true; })
        ->expected(0)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// "--name takes no value" when word is "--name=..." for a flag of app's, else "".
inline std::string flag_with_value(const CLI::App& app, const std::string& word) {
    const std::size_t equals = word.find('=');
    if (word.rfind("--", 0) != 0 || equals == std::string::npos) return "";
    const std::string name = word.substr(0, equals);
    for (const CLI::Option* option : app.get_options())
        if (option->check_lname(name.substr(2)) && option->get_expected_max() == 0)
            return name + " takes no value";
    return "";
}

// The kind of one of the choices' words; any other word is refused with the line naming them
// ("--task must be classify or regress, not 'x'"), so no word falls back to a default.
template <typename Kind, std::size_t count>
Kind parse_word(const std::string& name, const std::string& text,
                const std::pair<const char*, Kind> (&choices)[count]) {
    std::string list;
    for (std::size_t k = 0; k < count; ++k) {
        if (text == choices[k].first) return choices[k].second;
        list += std::string(k == 0 ? "" : k + 1 == count ? " or " : ", ") + choices[k].first;
    }
    throw bad_command_line(name + " must be " + list + ", not '" + text + "'");
}

// The word of a kind among the choices; the kind is one of them, since parse_word made it.
template <typename Kind, std::size_t count>
const char* word_of(Kind kind, const std::pair<const char*, Kind> (&choices)[count]) {
    for (const auto& [word, k] : choices)
        if (k == kind) return word;
    throw std::logic_error("word_of: a kind that is not among the choices");
}

// Options with one value, checked as parse_count, parse_real, parse_file_name or parse_word
// check it, into a plain value or an optional.
template <typename Into>
void add_count(CLI::App& app, const std::string& name, Into& into, std::uint64_t low,
               std::uint64_t high) {
    add_value(app, name, [&into, name, low, high](const std::string& v) {
        into = parse_count(name, v, low, high);
    });
}
template <typename Into>
void add_real(CLI::App& app, const std::string& name, Into& into, bool (*within)(float),
              const std::string& range) {
    add_value(app, name, [&into, name, within, range](const std::string& v) {
        into = parse_real(name, v, within, range);
    });
}
template <typename Into>
void add_file(CLI::App& app, const std::string& name, Into& into) {
    add_value(app, name, [&into, name](const std::string& v) { into = parse_file_name(name, v); });
}
// A positional word, a file name; a word past the last positional is left to the parser to
// refuse as unexpected.
template <typename Into>
void add_positional(CLI::App& app, const std::string& name, Into& into) {
    app.add_option_function<std::string>(
        name, [&into, name](const std::string& v) { into = parse_file_name(name, v); });
}
template <typename Into, typename Kind, std::size_t count>
void add_word(CLI::App& app, const std::string& name, Into& into,
              const std::pair<const char*, Kind> (&choices)[count]) {
    add_value(app, name, [&into, name, &choices](const std::string& v) {
        into = parse_word(name, v, choices);
    });
}

// The ranges the programs' reals are checked against.
inline bool above_0(float x) { return x > 0; }
inline bool at_least_0(float x) { return x >= 0; }
inline bool below_1(float x) { return x >= 0 && x < 1; }

// Parses argv. Returns nothing to go on, or the status to exit with: --help and --version
// print `help` or `version` on standard output and give 0 (a failed write throws the line to
// print, as every output does); a bad command line prints "program: <problem>" on standard
// error and gives 2. Both flags are ours, not CLI11's, so that "--help=yes" is refused as a
// flag with a value instead of read as a boolean.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, const std::string& program,
                                const std::string& help, const std::string& version) {
    bool help_asked = false, version_asked = false;
    app.set_help_flag();
    add_flag(app, "--help", help_asked);
    if (!version.empty()) add_flag(app, "--version", version_asked);
    // Unknown words stay in remaining(), so they are named as typed, not in CLI11's words.
    app.allow_extras();
    // CLI11 reads "--grid=" as "--grid" and takes the next word for its value; split it into
    // "--grid" and an empty word instead, so the option sees the empty value it was given.
    std::vector<std::string> words;
    std::string problem;
    for (int i = argc - 1; i >= 1; --i) {
        const std::string word = argv[i];
        if (const std::string fault = flag_with_value(app, word); !fault.empty()) problem = fault;
        if (word.size() > 3 && word.rfind("--", 0) == 0 && word.back() == '=' &&
            word.find('=') == word.size() - 1) {
            words.emplace_back();
            words.push_back(word.substr(0, word.size() - 1));
        } else {
            words.push_back(word);
        }
    }
    try {
        if (problem.empty()) app.parse(std::move(words));
        const auto rest = app.remaining();
        if (!rest.empty())
            problem = (rest[0].rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") +
                      rest[0] + "' (try --help)";
    } catch (const CLI::ParseError& e) {
        problem = e.what();
    } catch (const bad_command_line& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        std::cerr << program << ": " << problem << '\n';
        return 2;
    }
    // Written as any output is, so a full disk or a closed standard output is an error.
    if (help_asked)
        standard_output::write(help);
    else if (version_asked)
        standard_output::write(version + '\n');
    else
        return std::nullopt;
    return 0;
}

// The checks after the parse: nothing to go on when problem is "", else "program: problem" on
// standard error and status 2.
inline std::optional<int> refuse(const std::string& program, const std::string& problem) {
    if (problem.empty()) return std::nullopt;
    std::cerr << program << ": " << problem << '\n';
    return 2;
}

}  // namespace command_line
