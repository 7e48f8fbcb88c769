#pragma once
// A tolerant static reader of shell lines: lists the simple commands a line would run, each with
// its words, looking through quoting, substitutions, here-documents and the wrappers that only run
// another command (env, nice, timeout, xargs, sh -c, eval, find -exec…). It never runs or expands
// anything and never fails; what it could not read is reported so callers can refuse to call it
// harmless.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::bash_scan {

// Longest line the callers scan.
inline constexpr std::size_t max_text = 65536;

struct Word {
    std::string text;                     // quotes and escapes removed; "$()" for a substitution
    std::optional<std::size_t> quoted_at; // offset in `text` where the first quoting began
    bool expands = false;                 // parameter expansion, command or process substitution
    bool glob = false;                    // unquoted * ? [ or a brace expansion
    bool quoted = false;
    // Offset in `text` where the first expansion began: what comes before it is known.
    std::optional<std::size_t> expands_at{};
};

struct Unit {
    std::string name;        // the command word after its last "/", lower-cased
    std::vector<Word> words; // the command word first
    // For a command run by `find -exec`: find's starting points, the paths its "{}" stands for.
    std::vector<Word> found_under;
    // Run by xargs: more arguments come from its input.
    bool xargs = false;
    // Run in another folder by `env -C`: relative paths are read from there.
    std::optional<Word> chdir;
    // Run by a `find` whose expression selects everything under its starting points (no name
    // test narrows it): its "{}" stands for every entry there.
    bool found_all = false;

    std::span<const Word> args() const { return std::span<const Word>(words).subspan(1); }
};

// Appends the units of `text` to `out`. False when the scan could not read everything the line
// would run: nesting past the depth limit, an unterminated quote or substitution, a command word
// that is a glob or built by an expansion, a script read from an expansion or a process, a shell
// reading commands from its input.
bool read_into(std::string_view text, std::vector<Unit>& out, int depth = 0);

struct Scan {
    std::vector<Unit> units;
    bool complete = true;
    // Programs that ran another command and were looked through instead of listed (sh, eval,
    // xargs, env, nice…), lower-cased, in the order met.
    std::vector<std::string> looked_through;
    // Every word the line holds, redirection targets and here-strings included, and the
    // here-document bodies: what the commands may take as a path.
    std::vector<Word> words;
    std::vector<std::string> bodies;
    // Byte ranges of the line that the shell reads as comments, [first, second).
    std::vector<std::pair<std::size_t, std::size_t>> comments;
    // The targets of its output redirections ("> f", ">> f", "&> f", "<> f"), a copy of a
    // descriptor ("2>&1") left out: the files it writes whatever its commands are.
    std::vector<Word> written;
};
// The units of one command line; a line longer than `max_text` is not scanned (incomplete).
Scan scan(std::string_view line);

// Programs that read the whole tree below the folders they are given (or below the current one when
// given none): the walkers, and grep and ls when told to recurse.
bool reads_trees(const Unit& u);

// Reading words as paths. A word's text with every expansion the scanner kept ("$x", "${…}",
// "$()", "`…`") replaced by `expansion`: it may hold anything, "/" and a leading "." included. A
// literal "$" left by quoting is read as one too: a doubt either way.
inline constexpr char expansion = '\x01';
std::string marked(std::string_view text);
// Whether a piece of a path holds a wildcard or an expansion mark.
bool has_wildcard_or_expansion(std::string_view piece);
// Calls `hits` on each path-like piece of a marked text, cut at the characters no path of a
// command line is likely to hold but code and options put around one (quotes, brackets of calls,
// separators of lists and assignments); true at the first piece it is true for.
bool any_piece(std::string_view marked_text, const std::function<bool(std::string_view)>& hits);
// A piece cut at "/", empty and "." pieces dropped.
std::vector<std::string> split_path(std::string_view piece);
// A path's components below its root, empty and "." ones dropped: what `joined` takes as a base.
std::vector<std::string> components_of(const std::filesystem::path& p);
// `pieces` joined onto `base` lexically; none when a ".." follows a wildcard piece: where it leads
// depends on the files present.
std::optional<std::vector<std::string>> joined(std::vector<std::string> base, const std::vector<std::string>& pieces);

// The shell's reading of one word's quoting ("r''m", "\rm", "$'\x72m'" → "rm"); expansions are
// kept as written.
std::string dequote(std::string_view word);

// Options of a command, read the way GNU getopt_long reads them: clustered short options, a value
// attached or in the next word, long options abbreviated to any unambiguous prefix.
struct OptionTable {
    std::string_view short_values;               // letters whose option takes a value
    std::span<const std::string_view> long_values; // long options taking a value
    std::span<const std::string_view> long_flags;  // the other known long options
};
struct ParsedOption {
    std::string name; // "-S" or the full long name ("--split-string")
    std::optional<std::string> value;
    std::size_t word = 0; // index of the word holding the value (or the option)
    bool separate = false; // the value is the next word
};
struct Options {
    std::vector<ParsedOption> found;
    std::size_t next = 0; // first word after the options (a closing "--" skipped)
};
Options parse_options(std::span<const std::string> words, std::size_t from, const OptionTable& table);

// The options of the commands that only run the command after them (env, nice, timeout, watch,
// stdbuf…), as the programs themselves read them; null when `name` (lower-cased, folder removed)
// is no such wrapper. Both the scanner and the strict classifier's split read this one table.
const OptionTable* wrapper_options(std::string_view name);

} // namespace common::bash_scan
