/*
 * Splits the leading words of a command into options, so that a caller can tell where a wrapped
 * command begins. wrapper_options picks the table for a program name, and parse_options walks the
 * words with it, asking long_option to settle long names. The tables are constant and nothing is
 * kept between calls.
 */
#include "common/bash_scan.hpp"

namespace common::bash_scan {
namespace {

// Matches a long option (its name before any "=") exactly, else by unambiguous prefix.
std::optional<std::pair<std::string_view, bool>> long_option(std::string_view name, const OptionTable& table) {
    std::optional<std::pair<std::string_view, bool>> found;
    int matches = 0;
    auto consider = [&](std::span<const std::string_view> list, bool takes_value) -> bool {
        for (std::string_view o : list) {
            if (o == name) {
                found = {o, takes_value};
                return true;
            }
            if (o.starts_with(name)) {
                ++matches;
                found = {o, takes_value};
            }
        }
        return false;
    };
    if (consider(table.long_values, true) || consider(table.long_flags, false)) return found;
    // With the env table "--ch" fits only "--chdir" and is accepted, while "--ignore" fits
    // "--ignore-environment" and "--ignore-signal", so matches is 2 and nothing is returned.
    if (matches == 1) return found;
    return std::nullopt; // unknown or ambiguous: the program refuses it
}

// The list a name stands in decides whether parse_options takes the following word as its value,
// so a name in the wrong list shifts where the command is found.
constexpr std::string_view env_values[] = {"--unset", "--chdir", "--split-string"};
constexpr std::string_view env_flags[] = {"--ignore-environment", "--null", "--block-signal", "--default-signal",
                                          "--ignore-signal", "--list-signal-handling", "--debug", "--help", "--version"};
constexpr std::string_view time_values[] = {"--format", "--output"};
constexpr std::string_view time_flags[] = {"--append", "--verbose", "--quiet", "--portability", "--help", "--version"};
constexpr std::string_view nice_values[] = {"--adjustment"};
// watch: -d/--differences takes its value only attached ("-d1", "--differences=permanent"), and
// -p, -w are plain flags; reading any of them as taking the next word would swallow the command
// ("watch -d rm -rf /" runs rm).
constexpr std::string_view watch_values[] = {"--interval", "--equexit", "--shotsdir"};
constexpr std::string_view watch_flags[] = {"--differences", "--chgexit", "--errexit", "--beep", "--color",
                                            "--no-color", "--exec", "--no-title", "--no-wrap", "--precise",
                                            "--no-rerun", "--follow", "--help", "--version"};
constexpr std::string_view setsid_flags[] = {"--ctty", "--fork", "--wait", "--help", "--version"};
constexpr std::string_view stdbuf_values[] = {"--input", "--output", "--error"};
constexpr std::string_view timeout_values[] = {"--signal", "--kill-after"};
constexpr std::string_view timeout_flags[] = {"--foreground", "--preserve-status", "--verbose", "--help", "--version"};
constexpr std::string_view std_flags[] = {"--help", "--version"};

struct Wrapper {
    std::string_view name;
    OptionTable options;
};

// The first member of a table holds the short letters that take a value; parse_options reads other
// letters as flags.
constexpr Wrapper wrappers[] = {
    {"env", {"uCS", env_values, env_flags}},
    {"exec", {"a", {}, {}}},
    {"time", {"fo", time_values, time_flags}},
    {"nice", {"n", nice_values, std_flags}},
    {"nohup", {"", {}, std_flags}},
    {"watch", {"nqs", watch_values, watch_flags}},
    {"setsid", {"", {}, setsid_flags}},
    {"stdbuf", {"ioe", stdbuf_values, std_flags}},
    {"gstdbuf", {"ioe", stdbuf_values, std_flags}},
    {"command", {"", {}, {}}},
    {"builtin", {"", {}, {}}},
    {"timeout", {"sk", timeout_values, timeout_flags}},
    {"gtimeout", {"sk", timeout_values, timeout_flags}},
    {"caffeinate", {"tw", {}, {}}},
};

} // namespace

// Names are compared whole, so "/usr/bin/env" gives nullptr. The pointer leads into the static
// table and stays valid while the program runs.
const OptionTable* wrapper_options(std::string_view name) {
    for (const Wrapper& w : wrappers)
        if (w.name == name) return &w.options;
    return nullptr;
}

// For the words timeout, -s, KILL, 5, ls with from 1, "-s" takes "KILL", "5" ends the walk and
// next is 3.
Options parse_options(std::span<const std::string> words, std::size_t from, const OptionTable& table) {
    Options result;
    std::size_t j = from;
    while (j < words.size()) {
        const std::string& t = words[j];
        if (t == "--") {
            ++j;
            break;
        }
        // An empty word or a lone "-" is an operand: it ends the options and stays unread.
        if (t.size() < 2 || t[0] != '-') break;
        ++j;
        if (t.starts_with("--")) {
            std::size_t eq = t.find('=');
            std::string_view name = std::string_view(t).substr(0, eq);
            auto known = long_option(name, table);
            // j has already moved on, so j - 1 is the option's own word. A unique prefix is stored
            // under its full name, an unknown name as typed.
            ParsedOption opt{std::string(known ? known->first : name), std::nullopt, j - 1};
            // A value after "=" is kept even for a flag or an unknown name, and then the next word
            // is left alone.
            if (eq != std::string::npos) {
                opt.value = t.substr(eq + 1);
            } else if (known && known->second && j < words.size()) {
                opt.value = words[j];
                opt.word = j;
                opt.separate = true;
                ++j;
            }
            result.found.push_back(std::move(opt));
            continue;
        }
        for (std::size_t k = 1; k < t.size(); ++k) {
            // The braces build a two-character string; parentheses would pick the constructor that
            // takes a count and a character.
            ParsedOption opt{std::string{'-', t[k]}, std::nullopt, j - 1};
            if (table.short_values.find(t[k]) != std::string_view::npos) {
                // With env, "-iu HOME" gives "-i" and then "-u" with "HOME", while "-uHOME" takes
                // the rest of its own word.
                if (k + 1 < t.size()) {
                    opt.value = t.substr(k + 1);
                } else if (j < words.size()) {
                    opt.value = words[j];
                    opt.word = j;
                    opt.separate = true;
                    ++j;
                }
                result.found.push_back(std::move(opt));
                break;
            }
            result.found.push_back(std::move(opt));
        }
    }
    result.next = j;
    return result;
}

} // namespace common::bash_scan
