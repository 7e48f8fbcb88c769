#include "common/bash_parser.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "common/text.hpp"

namespace common::bash_scan {
namespace {

// ---- Resolution -------------------------------------------------------------------------------

struct Resolver {
    Sink& sink;
    const std::deque<std::string>& bodies;

    void resolve(std::span<const Word> words, std::span<const std::size_t> inputs, int depth, bool by_xargs,
                 const std::vector<Word>* found_under, bool arithmetic = false);
    void nested(std::span<const Word> words, int depth);
    void find(std::span<const Word> args, int depth);
    void shell(std::span<const Word> args, std::span<const std::size_t> inputs, int depth);
    void script(const Word& file, std::span<const std::size_t> inputs, int depth);
};

bool is_assignment(const Word& w) {
    std::size_t eq = w.text.find('=');
    if (eq == std::string::npos) return false;
    if (w.quoted_at && *w.quoted_at <= eq) return false;
    std::string_view name(w.text.data(), eq);
    while (!name.empty() && name.back() == '+') name.remove_suffix(1);
    // An array element: name[subscript]=value.
    if (name.ends_with(']')) {
        std::size_t open = name.find('[');
        if (open == std::string_view::npos) return false;
        name = name.substr(0, open);
    }
    if (name.empty() || !(is_alpha(name[0]) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(), is_name_char);
}

bool is_keyword(std::string_view t) {
    static constexpr std::array<std::string_view, 18> words{
        "{", "}", "!", "-", "if", "fi", "do", "then", "else", "elif", "done", "esac",
        "while", "until", "noglob", "coproc", "function", "nocorrect"};
    return std::find(words.begin(), words.end(), t) != words.end();
}

std::string base_name(std::string_view text) {
    std::size_t slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    return common::text::to_lower(text);
}

std::vector<std::string> texts_of(std::span<const Word> words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const Word& w : words) out.push_back(w.text);
    return out;
}

constexpr std::string_view xargs_values[] = {"--replace", "--max-args", "--arg-file", "--max-procs", "--max-lines",
                                             "--delimiter", "--max-chars", "--process-slot-var"};
constexpr std::string_view xargs_flags[] = {"--null", "--no-run-if-empty", "--interactive", "--verbose", "--exit",
                                            "--open-tty", "--show-limits", "--eof", "--help", "--version"};
const OptionTable xargs_options{"nPLIsEdaJRS", xargs_values, xargs_flags};

// busybox runs its applet ("busybox rm" is rm). Only the scanner looks through it: the strict
// split keeps busybox itself as a hard program.
constexpr OptionTable busybox_options{"", {}, {}};

const OptionTable* scanned_wrapper(std::string_view name) {
    return name == "busybox" ? &busybox_options : wrapper_options(name);
}

bool is_shell(std::string_view name) {
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

bool reads_stdin(const Word& script) {
    return !script.expands && (script.text == "/dev/stdin" || script.text == "/dev/fd/0" ||
                               script.text == "/proc/self/fd/0");
}

// A script named by a descriptor or a process's file ("/dev/fd/3", "/proc/self/fd/4") holds
// whatever the line feeds it.
bool names_descriptor(const Word& script) {
    return script.text.starts_with("/dev/") || script.text.starts_with("/proc/");
}

// Whether an option word of a wrapper, a shell or xargs is only known when the line runs; a value
// read from the next word ("nice -n $N") is not an option.
bool unknown_option(std::span<const Word> words, const Options& opts, std::size_t from) {
    for (std::size_t k = from; k < std::min(opts.next, words.size()); ++k) {
        if (!words[k].expands) continue;
        bool value = std::any_of(opts.found.begin(), opts.found.end(),
                                 [&](const ParsedOption& o) { return o.separate && o.word == k; });
        if (!value) return true;
    }
    return false;
}

void Resolver::resolve(std::span<const Word> words, std::span<const std::size_t> inputs, int depth, bool by_xargs,
                       const std::vector<Word>* found_under, bool arithmetic) {
    // Commands a wrapper of xargs or find runs through a shell or eval get their unknown
    // arguments too: "xargs sh -c 'rm -rf {}'" deletes what xargs reads.
    struct Inherit {
        std::vector<Unit>& out;
        std::size_t from;
        bool by_xargs;
        const std::vector<Word>* found_under;
        ~Inherit() {
            for (std::size_t k = from; k < out.size(); ++k) {
                out[k].xargs = out[k].xargs || by_xargs;
                if (found_under && out[k].found_under.empty()) out[k].found_under = *found_under;
            }
        }
    } inherit{sink.out, sink.out.size(), by_xargs, found_under};
    if (depth > max_depth) {
        sink.complete = false;
        return;
    }
    std::optional<Word> chdir; // env -C
    std::vector<std::string> texts;
    std::size_t i = 0;
    while (i < words.size()) {
        const Word& w = words[i];
        if (is_assignment(w) || (!w.quoted && is_keyword(w.text))) {
            // "coproc NAME { …; }": the name only labels the group that runs.
            bool named_coproc = !w.quoted && w.text == "coproc" && i + 2 < words.size() &&
                                !words[i + 2].quoted && words[i + 2].text == "{";
            i += named_coproc ? 2 : 1;
            continue;
        }
        // The program is only known when the line runs, or depends on the files present. Inside
        // "((…))" the words are arithmetic, not a command.
        if (w.expands || w.glob) {
            if (!arithmetic) sink.complete = false;
            return;
        }
        std::string name = base_name(w.text);
        const OptionTable* wrapper = scanned_wrapper(name);
        if (sink.through && (wrapper || is_shell(name) || name == "eval" || name == "trap" || name == "xargs"))
            sink.through->push_back(name);
        if (wrapper) {
            if (texts.empty()) texts = texts_of(words); // once: a chain of wrappers stays linear
            if (name == "command" && i + 1 < words.size() &&
                (words[i + 1].text == "-v" || words[i + 1].text == "-V")) {
                return; // a lookup runs nothing
            }
            Options opts = parse_options(texts, i + 1, *wrapper);
            if (unknown_option(words, opts, i + 1)) {
                sink.complete = false;
                return;
            }
            if (name == "env") {
                for (const ParsedOption& o : opts.found) {
                    if (o.name != "-C" && o.name != "--chdir") continue;
                    chdir = words[o.word];
                    chdir->text = o.value.value_or("");
                }
                for (const ParsedOption& o : opts.found) {
                    if (o.name != "-S" && o.name != "--split-string") continue;
                    // The split string is a command line of its own, followed by the remaining words.
                    std::vector<Word> line;
                    line.push_back(Word{"env", {}, false, false, false});
                    Word value = words[o.word];
                    value.text = o.value.value_or("");
                    line.push_back(std::move(value));
                    for (std::size_t k = opts.next; k < words.size(); ++k) line.push_back(words[k]);
                    nested(line, depth);
                    return;
                }
            }
            std::size_t j = opts.next;
            if (name == "watch") {
                nested(std::span<const Word>(words).subspan(std::min(j, words.size())), depth);
                return;
            }
            if ((name == "timeout" || name == "gtimeout") && j < words.size()) {
                if (words[j].expands) { // the duration's place may hold an option
                    sink.complete = false;
                    return;
                }
                ++j;
            }
            i = j;
            continue;
        }
        std::span<const Word> rest = std::span<const Word>(words).subspan(i);
        std::span<const Word> args = rest.subspan(1);
        if (is_shell(name)) {
            shell(args, inputs, depth);
            return;
        }
        if (name == "eval") {
            nested(args, depth);
            return;
        }
        if (name == "trap") {
            std::size_t k = !args.empty() && args[0].text == "--" ? 1 : 0;
            if (k < args.size()) nested(args.subspan(k, 1), depth);
            return;
        }
        if (name == "xargs") {
            std::vector<std::string> texts = texts_of(args);
            Options opts = parse_options(texts, 0, xargs_options);
            if (unknown_option(args, opts, 0)) {
                sink.complete = false;
                return;
            }
            resolve(args.subspan(std::min(opts.next, args.size())), {}, depth + 1, true, found_under);
            return;
        }
        if (name == "find") find(args, depth);
        if (name == "source" || name == ".") {
            std::size_t k = !args.empty() && args[0].text == "--" ? 1 : 0;
            if (k < args.size()) script(args[k], inputs, depth);
        }
        Unit unit{std::move(name), std::vector<Word>(rest.begin(), rest.end()), {}, by_xargs, std::move(chdir)};
        if (found_under) unit.found_under = *found_under;
        if (sink.out.size() >= max_units) {
            sink.complete = false;
            return;
        }
        sink.out.push_back(std::move(unit));
        return;
    }
}

// sh, bash, dash, zsh, ksh: "-c" runs its first operand; without it the shell runs a script file,
// or reads commands from its input, which is only known when it is a here-document or string.
void Resolver::shell(std::span<const Word> args, std::span<const std::size_t> inputs, int depth) {
    bool dash_c = false;
    bool from_input = false;
    std::size_t j = 0;
    while (j < args.size()) {
        const std::string& t = args[j].text;
        if (t == "--" || t == "-") {
            ++j;
            break;
        }
        if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
        if (args[j].expands) { // options only known when the line runs ("-$x" may be "-c")
            sink.complete = false;
            return;
        }
        ++j;
        if (t.starts_with("--")) {
            if (t == "--rcfile" || t == "--init-file") ++j;
            continue;
        }
        for (std::size_t k = 1; k < t.size(); ++k) {
            if (t[k] == 'c') dash_c = true;
            else if (t[k] == 's') from_input = true;
            else if (t[k] == 'o' || t[k] == 'O') ++j;
        }
    }
    if (dash_c) {
        if (j < args.size()) nested(args.subspan(j, 1), depth);
        return;
    }
    if (!from_input && j < args.size()) {
        script(args[j], inputs, depth);
        return;
    }
    if (inputs.empty()) {
        sink.complete = false; // commands piped or redirected in
        return;
    }
    for (std::size_t body : inputs) {
        if (!read_level(bodies[body], sink, depth + 1)) sink.complete = false;
    }
}

// A script run by a shell or sourced. A file is read like any program; a script whose text comes
// from an expansion, a process ("<(…)") or a descriptor is only known when the line runs, except
// the shell's own input fed by a here-document or here-string of the line.
void Resolver::script(const Word& file, std::span<const std::size_t> inputs, int depth) {
    if (file.expands) {
        sink.complete = false;
        return;
    }
    if (!reads_stdin(file)) {
        if (names_descriptor(file)) sink.complete = false;
        return;
    }
    if (inputs.empty()) {
        sink.complete = false;
        return;
    }
    for (std::size_t body : inputs) {
        if (!read_level(bodies[body], sink, depth + 1)) sink.complete = false;
    }
}

// The text is read as written, its expansions left in place: "sh -c \"rm -rf $d\"" still runs rm,
// while "sh -c \"$X\"" runs a command only known when the line runs, like "$X" itself.
void Resolver::nested(std::span<const Word> words, int depth) {
    std::string joined;
    for (const Word& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w.text;
    }
    if (!read_level(joined, sink, depth + 1)) sink.complete = false;
}

// find's starting points come before its first expression word.
std::vector<Word> find_roots(std::span<const Word> args) {
    std::vector<Word> roots;
    std::size_t k = 0;
    while (k < args.size()) {
        const std::string& t = args[k].text;
        if (t == "-H" || t == "-L" || t == "-P" || t.starts_with("-O")) {
            ++k;
        } else if (t == "-D") {
            k += 2;
        } else {
            break;
        }
    }
    for (; k < args.size(); ++k) {
        const std::string& t = args[k].text;
        if (t.starts_with("-") || t == "(" || t == "!" || t == ")" || t == ",") break;
        roots.push_back(args[k]);
    }
    // Starting points read from a file are only known when the line runs.
    for (; k < args.size(); ++k) {
        if (args[k].text == "-files0-from") return {Word{"$()", {}, true, false, false}};
    }
    if (roots.empty()) roots.push_back(Word{".", {}, false, false, false});
    return roots;
}

bool is_action(std::string_view t) { return t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir"; }

// A name test whose pattern every name matches ("*", "?*", ".*" as a regex) narrows nothing.
bool matches_any_name(std::string_view pattern) {
    return pattern.find_first_of("*+") != std::string_view::npos &&
           pattern.find_first_not_of("*?.^$+") == std::string_view::npos;
}

// Whether find's expression may select every entry under its starting points: no name test
// narrows it, or an "or", a "not" or a "," lets other entries through.
bool selects_all(std::span<const Word> args) {
    bool narrowed = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& t = args[k].text;
        if (is_action(t)) {
            while (k + 1 < args.size() && args[k + 1].text != ";" && args[k + 1].text != "+") ++k;
            ++k;
            continue;
        }
        if (t == "-o" || t == "-or" || t == "," || t == "!" || t == "-not") return true;
        bool name_test = t == "-name" || t == "-iname" || t == "-path" || t == "-ipath" || t == "-wholename" ||
                         t == "-iwholename" || t == "-regex" || t == "-iregex";
        if (name_test && k + 1 < args.size()) {
            const Word& v = args[++k];
            if (!v.expands && !matches_any_name(v.text)) narrowed = true;
        }
    }
    return !narrowed;
}

// How many of the next words a find primary takes as its values.
std::size_t find_values(std::string_view t) {
    static constexpr std::array<std::string_view, 42> primaries{
        "-name",   "-iname",  "-path",   "-ipath",    "-wholename", "-iwholename", "-regex",   "-iregex",
        "-lname",  "-ilname", "-type",   "-xtype",    "-user",      "-group",      "-uid",     "-gid",
        "-perm",   "-size",   "-anewer", "-cnewer",   "-mtime",     "-atime",      "-ctime",   "-mmin",
        "-amin",   "-cmin",   "-used",   "-links",    "-inum",      "-samefile",   "-maxdepth", "-mindepth",
        "-fstype", "-context", "-printf", "-fprint",  "-fprint0",   "-fls",        "-regextype", "-files0-from",
        "-D",      "-newer"};
    if (t == "-fprintf") return 2;
    return t.starts_with("-newer") || std::find(primaries.begin(), primaries.end(), t) != primaries.end() ? 1 : 0;
}

// An expanding word where find reads its starting points or expression may be an action
// ("-delete", "-exec"…); one with a known beginning ("./$x") is a path. Inside an -exec command
// it may end the command early (";") and turn the words after it into actions.
bool find_expression_unknown(std::span<const Word> args) {
    static constexpr std::array<std::string_view, 5> actions{"-delete", "-exec", "-execdir", "-ok", "-okdir"};
    auto is_action = [&](const Word& w) { return std::find(actions.begin(), actions.end(), w.text) != actions.end(); };
    std::size_t values = 0;
    bool in_exec = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const Word& w = args[k];
        if (values > 0) {
            --values;
            continue;
        }
        if (!w.expands) {
            if (in_exec) in_exec = w.text != ";" && w.text != "+";
            else if (is_action(w) && w.text != "-delete") in_exec = true;
            else values = find_values(w.text);
            continue;
        }
        if (in_exec) {
            if (std::any_of(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end(), is_action)) return true;
            continue;
        }
        std::string_view known = std::string_view(w.text).substr(0, w.expands_at.value_or(0));
        if (known.empty() || std::string_view("-(!),").find(known.front()) != std::string_view::npos) return true;
    }
    return false;
}

void Resolver::find(std::span<const Word> args, int depth) {
    if (find_expression_unknown(args)) sink.complete = false;
    std::vector<Word> roots = find_roots(args);
    const bool all = selects_all(args);
    auto mark = [&](std::size_t from) {
        for (std::size_t u = from; u < sink.out.size(); ++u) sink.out[u].found_all = sink.out[u].found_all || all;
    };
    std::size_t k = 0;
    while (k < args.size()) {
        const std::string& t = args[k].text;
        ++k;
        if (t == "-delete") {
            // find deletes what it finds, folders after their contents: a recursive rm of its own.
            std::vector<Word> rm{Word{"rm", {}, false, false, false}, Word{"-r", {}, false, false, false},
                                 Word{"{}", {}, false, false, false}};
            std::size_t from = sink.out.size();
            resolve(rm, {}, depth + 1, false, &roots);
            mark(from);
            continue;
        }
        if (!is_action(t)) continue;
        std::size_t end = k;
        while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
        std::size_t from = sink.out.size();
        resolve(args.subspan(k, end - k), {}, depth + 1, false, &roots);
        mark(from);
        k = end;
    }
}

} // namespace

bool read_level(std::string_view text, Sink& outer, int depth, Ranges* comments) {
    if (depth > max_depth) return false;
    std::deque<std::string> bodies;
    Sink sink{outer.out, true, outer.work, outer.through, outer.words, outer.bodies, outer.written};
    Parser parser(text, depth, sink, bodies);
    parser.report_comments(comments);
    parser.list(false);
    Resolver resolver{sink, bodies};
    for (Cmd& cmd : parser.cmds) resolver.resolve(cmd.words, cmd.inputs, depth, false, nullptr, cmd.arithmetic);
    return sink.complete;
}

} // namespace common::bash_scan
