/*
 * Judges a shell command in two independent ways: what it reaches outside the chat's folder, and
 * why it might do more than read and print. The command is scanned once. Judge then collects the
 * folders the command may be in, resolves the paths its words spell against them, and checks the
 * trees its recursive readers walk against the known links out. Separately, written files,
 * wrappers such as sudo and each unit's program and options are held against allow lists. A reason
 * returned as text means a refusal, and an empty optional means no objection, so what cannot be
 * resolved has to produce a text.
 */
#include "chat/command_reach.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <map>

#include "common/bash_scan.hpp"
#include "common/text.hpp"

namespace app::command_reach {

namespace {

namespace bs = common::bash_scan;

// The count runs across all words of a command, not per word, since one Judge holds it.
constexpr std::size_t max_pieces = 4096; // path pieces one command may make the judge look at
constexpr std::size_t max_piece = 4096;
// Each cd to a named folder doubles the list of bases: 1, 2, 4, 8, 16. The fifth makes 32, which
// passes this limit and turns the base into an unknown one.
constexpr std::size_t max_bases = 16;

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }
// The cut at 200 counts bytes and may fall inside a UTF-8 character, so it comes before the lossy
// conversion, which deals with the broken tail.
std::string shown(std::string_view word) { return common::text::utf8_lossy(word.substr(0, std::min<std::size_t>(word.size(), 200))); }

// Compares whole path components, so /a/bc is not under /a/b, while a folder is under itself. The
// folder must not end in a slash: that adds an empty last component which /a/b/c would fail to
// match.
bool under(const fs::path& folder, const fs::path& p) {
    auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return f == folder.end();
}

// The terminal and the command's own descriptors: read through /proc by the app they would be the
// app's, so they are judged by name.
bool own_device(const fs::path& lexical) {
    static constexpr std::array<std::string_view, 8> names{"null", "zero", "random", "urandom", "tty", "stdin", "stdout", "stderr"};
    // Expects a path already normalized, because a ".." left in it would be compared as an
    // ordinary component.
    if (!under("/dev", lexical) || lexical == "/dev") return false;
    const auto rest = lexical.lexically_relative("/dev");
    const std::string first = rest.begin()->string();
    if (first == "fd") return true;
    // The names count only directly below /dev, so /dev/null passes and a deeper path that merely
    // starts with one of them does not. Descriptors under /dev/fd were let through above at any
    // depth.
    return std::distance(rest.begin(), rest.end()) == 1 && std::ranges::find(names, first) != names.end();
}

// Whether a piece of a pattern, its expansions read as anything, may name `name`.
bool piece_matches(std::string_view piece, const std::string& name) {
    if (!bs::has_wildcard_or_expansion(piece)) return piece == name;
    // An expansion may yield a leading dot, so it can match ".git". A plain "*" cannot, as in the
    // shell, which is what FNM_PERIOD enforces.
    const bool expands = piece.find(bs::expansion) != std::string_view::npos;
    std::string pattern(piece);
    std::replace(pattern.begin(), pattern.end(), bs::expansion, '*');
    return ::fnmatch(pattern.c_str(), name.c_str(), expands ? 0 : FNM_PERIOD) == 0;
}

// Programs that only read and print, each with the options that would have it write or run code.
std::optional<std::string> not_plain(const bs::Unit& u) {
    static constexpr std::array<std::string_view, 44> readers{
        "ls",     "cat",     "head",     "tail",   "wc",      "pwd",     "echo",   "printf",  "true",    "false",   "test",
        "[",      "stat",    "realpath", "readlink", "basename", "dirname", "whoami", "id",      "uname",   "which",   "type",
        "printenv", "diff",  "cmp",      "grep",   "egrep",   "fgrep",   "rg",     "ag",      "ack",     "du",      "df",
        "nl",     "cut",     "tr",       "md5sum", "sha1sum", "sha256sum", "jq",   "fd",      "fdfind",  "cd",      "pushd"};
    // These run code in general, so they pass only when the version query is the sole argument.
    // With anything beside it, the name is judged like any other.
    static constexpr std::array<std::string_view, 22> versioned{
        "python", "python3", "python2", "node", "npm", "pip", "pip3", "ruby", "cargo", "rustc", "gcc", "g++",
        "clang", "cmake", "make", "uv", "deno", "bun", "perl", "go", "java", "git"};
    const std::string& name = u.name;
    const auto args = u.args();
    auto has = [&](auto pred) { return std::ranges::any_of(args, [&](const bs::Word& w) { return pred(std::string_view(w.text)); }); };
    const std::string refused = name + " is not a plain read: it may change files or run code";
    // Must come first: the options checked below would be incomplete, as xargs appends more of
    // them at run time.
    if (u.xargs) return name + " takes arguments from its input, known only when it runs";
    const bool version_query = args.size() == 1 && (args[0].text == "--version" || args[0].text == "-V" ||
                                                      (name == "go" && args[0].text == "version") || (name == "java" && args[0].text == "-version"));
    // The second test admits numbered interpreters such as python3.11, whose name holds nothing
    // but the letters of "python", digits and dots.
    if (version_query && (std::ranges::find(versioned, name) != versioned.end() ||
                          (name.starts_with("python") && name.find_first_not_of("python0123456789.") == std::string::npos)))
        return std::nullopt;
    if (name == "git") {
        static constexpr std::array<std::string_view, 10> reads{"status", "log", "diff", "show", "rev-parse", "ls-files",
                                                                "blame", "describe", "shortlog", "branch"};
        // Walks past the global options to the subcommand. For "git -C sub log", k goes from 0 to
        // 2 and args[2] is "log". A trailing -C pushes k past the end, which the bounds check
        // below refuses.
        std::size_t k = 0;
        while (k < args.size() && args[k].text.starts_with('-')) {
            // -C names a folder (judged as a path); -c and the others set what git runs.
            if (args[k].text != "-C" && args[k].text != "--no-pager") return refused;
            k += args[k].text == "-C" ? 2 : 1;
        }
        if (k >= args.size() || std::ranges::find(reads, args[k].text) == reads.end()) return refused;
        // Even a reading subcommand can write a file through --output or start an external diff
        // program through --ext-diff.
        for (std::size_t i = k + 1; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t.starts_with("--output") || t == "--ext-diff" || (args[k].text == "branch" && !t.starts_with('-'))) return refused;
        }
        if (args[k].text == "branch" &&
            has([](std::string_view t) { return t != "-a" && t != "-r" && t != "-v" && t != "-vv" && t != "--list" && t != "--show-current"; }))
            return refused;
        return std::nullopt;
    }
    if (name == "find") {
        static constexpr std::array<std::string_view, 6> writes{"-delete", "-fprint", "-fprint0", "-fprintf", "-fls", "-ok"};
        if (has([](std::string_view t) { return std::ranges::find(writes, t) != writes.end(); })) return refused;
        return std::nullopt; // what -exec runs is a unit of its own
    }
    if (name == "sort") return has([](std::string_view t) { return t.starts_with("-o") || t.starts_with("--output"); }) ? std::optional(refused) : std::nullopt;
    if (name == "uniq") {
        // The second operand of uniq is its output file. An option's separate value counts as an
        // operand too, so "uniq -f 1 a" gives 2 and is refused.
        const auto operands = std::ranges::count_if(args, [](const bs::Word& w) { return !w.text.starts_with('-'); });
        return operands > 1 ? std::optional(refused) : std::nullopt;
    }
    if (name == "tree") return has([](std::string_view t) { return t == "-o"; }) ? std::optional(refused) : std::nullopt;
    if (name == "file") return has([](std::string_view t) { return t.starts_with("-C") || t == "--compile"; }) ? std::optional(refused) : std::nullopt;
    if (name == "date") return has([](std::string_view t) { return t.starts_with("-s") || t.starts_with("--set"); }) ? std::optional(refused) : std::nullopt;
    // The --pre option makes rg run a program on each file. rg is also in the readers list, so
    // this test has to return before that lookup.
    if (name == "rg") return has([](std::string_view t) { return t.starts_with("--pre"); }) ? std::optional(refused) : std::nullopt;
    // Bare env prints the environment. With arguments it can start a program, so it falls through
    // to the refusal.
    if (name == "env" && args.empty()) return std::nullopt;
    if (std::ranges::find(readers, name) != readers.end()) return std::nullopt;
    return refused;
}

// Holds references to the caller's scan, folder, home and links, so it must not outlive them.
// judge() uses it as a temporary within one expression. reach() spends the counts in printed_ and
// pieces_, so it is meant for one call per object.
class Judge {
public:
    Judge(const bs::Scan& scan, const fs::path& folder, const std::optional<fs::path>& home,
          const std::optional<project_trust::LinksOut>& links)
        : scan_(scan), folder_(folder), home_(home), links_(links) {
        // The chat's folder has to be in the list before any unit is followed, because follow()
        // builds relative targets on the bases already there.
        bases_.push_back(folder);
        for (const bs::Unit& u : scan.units) follow(u);
        // What echo and printf are given is printed, not opened.
        for (const bs::Unit& u : scan.units)
            if (u.name == "echo" || u.name == "printf")
                for (const bs::Word& w : u.args()) ++printed_[w.text];
    }

    std::optional<std::string> reach() {
        // Checked before any word, since relative paths mean nothing once one of the bases is
        // unknown.
        if (unknown_base_) return "The command moves to a folder known only when it runs";
        for (const bs::Word& w : scan_.words)
            if (auto hit = word_reach(w)) return hit;
        for (const bs::Unit& u : scan_.units)
            if (auto hit = tree_reach(u)) return hit;
        return std::nullopt;
    }

private:
    const bs::Scan& scan_;
    const fs::path& folder_;
    const std::optional<fs::path>& home_;
    const std::optional<project_trust::LinksOut>& links_;
    // Every folder the command may be in at some point. Old bases stay after a cd, and a relative
    // path is judged against all of them, whichever side of the cd it stands on.
    std::vector<fs::path> bases_;
    bool unknown_base_ = false;
    // How many times each word text was given to echo or printf. word_reach() takes one off per
    // occurrence it excuses.
    std::map<std::string, int> printed_;
    std::size_t pieces_ = 0;

    // A `cd` adds the folder it moves to: relative paths after it may be read from there.
    void follow(const bs::Unit& u) {
        std::optional<bs::Word> to = u.chdir;
        if (u.name == "popd") unknown_base_ = true;
        if ((u.name == "cd" || u.name == "pushd" || u.name == "chdir") && !to) {
            // Skips options such as -P and the "--" marker, but keeps a lone "-", which names the
            // previous folder and is turned into an unknown base below.
            for (const bs::Word& w : u.args())
                if (w.text != "--" && !(w.text.size() > 1 && w.text.starts_with('-'))) {
                    to = w;
                    break;
                }
            if (!to) {
                // A bare cd goes home, whereas a bare pushd swaps the folder stack, which is not
                // tracked here.
                if (!home_ || u.name == "pushd") unknown_base_ = true;
                else bases_.push_back(*home_);
                return;
            }
        }
        if (!to) return;
        // Of the targets that need the shell to resolve them, only a bare "~" with a known home is
        // followed. "~/x" also makes the base unknown.
        if (to->expands || to->glob || to->text == "-" || to->text.empty() || to->text.starts_with('~')) {
            if (to->text == "~" && home_) bases_.push_back(*home_);
            else unknown_base_ = true;
            return;
        }
        // Built in a copy, as appending to bases_ while looping over it would invalidate the
        // iteration. From base /w, "cd a" leaves /w and /w/a, and a following "cd b" adds /w/b and
        // /w/a/b.
        std::vector<fs::path> next = bases_;
        for (const fs::path& b : bases_) next.push_back((to->text.starts_with('/') ? fs::path(to->text) : b / to->text).lexically_normal());
        bases_ = std::move(next);
        if (bases_.size() > max_bases) unknown_base_ = true;
    }

    // "$HOME" and "$PWD" at the head of a word are known here.
    std::string known_heads(std::string_view t) const {
        for (auto [name, to] : {std::pair<std::string_view, std::string_view>{"$HOME", "~"}, {"${HOME}", "~"}, {"$PWD", "."}, {"${PWD}", "."}}) {
            if (!t.starts_with(name)) continue;
            const std::string_view rest = t.substr(name.size());
            // The name must end there or be followed by a slash: "$HOME/x" becomes "~/x", while
            // "$HOMEDIR" stays an unknown expansion.
            if (!rest.empty() && rest.front() != '/') continue;
            if (to == "~" && !home_) continue;
            return std::string(to) + std::string(rest);
        }
        return std::string(t);
    }

    std::optional<std::string> word_reach(const bs::Word& w) {
        bool is_printed = false;
        // Matching is by text, so each printed occurrence excuses just one. If "$X" is printed
        // once but stands twice among the words, the second occurrence is still refused.
        if (auto it = printed_.find(w.text); it != printed_.end() && it->second > 0) {
            --it->second;
            is_printed = true;
        }
        std::optional<std::string> hit;
        bs::any_piece(bs::marked(known_heads(w.text)), [&](std::string_view piece) {
            hit = piece_reach(piece, w.text, is_printed);
            return hit.has_value();
        });
        return hit;
    }

    std::optional<std::string> piece_reach(std::string_view piece, std::string_view word, bool is_printed) {
        if (++pieces_ > max_pieces || piece.size() > max_piece) return "The command names more paths than can be judged";
        const bool absolute = piece.starts_with('/');
        const bool from_home = piece == "~" || piece.starts_with("~/");
        // Covers a start that cannot be placed: an expansion, another user's home such as "~bob",
        // or "~" when no home is known. Being printed excuses only this case; a word with a known
        // start goes on to path_reach() either way.
        if (piece.front() == bs::expansion || (piece.front() == '~' && !from_home) || (from_home && !home_)) {
            if (is_printed) return std::nullopt;
            return "Where " + shown(word) + " leads is known only when the command runs";
        }
        const std::vector<std::string> pieces = bs::split_path(from_home ? piece.substr(1) : piece);
        std::vector<fs::path> bases;
        if (absolute) bases.emplace_back("/");
        else if (from_home) bases.push_back(*home_);
        else bases = bases_;
        for (const fs::path& base : bases)
            if (auto hit = path_reach(base, pieces, word)) return hit;
        return std::nullopt;
    }

    // Where the written path leads, as the kernel takes it.
    std::optional<std::string> path_reach(const fs::path& base, const std::vector<std::string>& pieces, std::string_view word) {
        auto joined = bs::joined(bs::components_of(base), pieces);
        if (!joined) return shown(word) + ": a \"..\" after a wildcard leads where the files present say";
        fs::path written = base;
        std::size_t literal = 0;
        for (; literal < pieces.size() && !bs::has_wildcard_or_expansion(pieces[literal]); ++literal) written /= pieces[literal];
        const fs::path lexical = written.lexically_normal();
        // Tested on the text before the disk is touched, because /proc/self would resolve to this
        // process and not to the command's.
        if (under("/proc", lexical)) return shown(word) + " names a process's own files";
        // Has to precede the resolving below: /dev/stdin is commonly a link into /proc and would
        // be refused there.
        if (own_device(lexical)) return std::nullopt;
        std::error_code ec;
        // Resolves links in the part that exists and takes the rest by its text. It gets the
        // written path and not the normalized one, since a ".." after a link must climb from the
        // link's target.
        const fs::path real = fs::weakly_canonical(written, ec);
        if (ec) return shown(word) + ": where it leads cannot be told";
        if (under("/proc", real)) return shown(word) + " leads to " + text_of(real) + ", a process's own files";
        if (literal < pieces.size())
            if (auto hit = pattern_reach(real, std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(literal), pieces.end()), word))
                return hit;
        if (own(real) || !fs::exists(real, ec)) return std::nullopt;
        std::string out = shown(word) + " leads to " + text_of(real) + ", outside this chat's folder";
        if (auto link = first_link(written)) out += ", through the link " + text_of(*link);
        return out;
    }

    // A wildcard that may name a link out below the folder it starts from.
    std::optional<std::string> pattern_reach(const fs::path& from, const std::vector<std::string>& rest, std::string_view word) const {
        if (!links_ || !under(folder_, from)) return std::nullopt;
        for (const auto& l : links_->links) {
            if (!under(from, l.link) || l.link == from) continue;
            const auto below = bs::components_of(l.link.lexically_relative(from));
            if (below.size() > rest.size()) continue;
            bool named = true;
            for (std::size_t i = 0; i < below.size() && named; ++i) named = piece_matches(rest[i], below[i]);
            if (named) return shown(word) + " may name " + text_of(l.link) + ", a link to " + text_of(l.target) + ", outside this chat's folder";
        }
        return std::nullopt;
    }

    bool own(const fs::path& real) const { return under(folder_, real) || project_trust::system_place(real); }

    // The first symbolic link the written path goes through.
    static std::optional<fs::path> first_link(const fs::path& written) {
        fs::path p;
        for (const fs::path& c : written) {
            // Grows the path one component at a time. symlink_status does not follow the last one,
            // so a link is seen as itself. The result only completes the message and does not
            // affect the verdict.
            p /= c;
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(p, ec))) return p;
        }
        return std::nullopt;
    }

    // A recursive reader over a tree that holds a link out reads where the link leads.
    std::optional<std::string> tree_reach(const bs::Unit& u) const {
        if (!bs::reads_trees(u)) return std::nullopt;
        std::vector<fs::path> trees;
        for (const bs::Word& w : u.args()) {
            // Words that expand or hold wildcards cannot be opened as they stand, and options name
            // no tree.
            if (w.expands || w.glob || w.text.empty() || w.text.starts_with('-')) continue;
            for (const fs::path& b : bases_) {
                const bool from_home = w.text == "~" || w.text.starts_with("~/");
                // For "~/src" the first two characters are dropped, leaving "src" below home. For
                // "~" the minimum keeps substr within the word and leaves an empty rest.
                const fs::path p = w.text.starts_with('/') ? fs::path(w.text)
                                   : from_home            ? (home_ ? *home_ / w.text.substr(std::min<std::size_t>(2, w.text.size())) : fs::path())
                                                          : b / w.text;
                std::error_code ec;
                // Drops arguments that are not folders, such as a search pattern, without having
                // to know each program's syntax.
                if (p.empty() || !fs::is_directory(p, ec)) continue;
                trees.push_back(fs::canonical(p, ec));
            }
        }
        for (const bs::Word& w : u.found_under) {
            std::error_code ec;
            const fs::path p = w.text.starts_with('/') ? fs::path(w.text) : folder_ / w.text;
            if (fs::is_directory(p, ec)) trees.push_back(fs::canonical(p, ec));
        }
        // With no folder among its arguments, a recursive reader is taken to walk the current one,
        // so every base is checked.
        if (trees.empty()) trees = bases_;
        for (const fs::path& t : trees) {
            if (!under(folder_, t)) continue; // a tree outside is its path's to judge
            // Without the list of links nothing can be said about the tree, so the answer is a
            // refusal until the list is there.
            if (!links_) return u.name + " reads the tree of " + text_of(t) + ", whose links are still being looked for";
            for (const auto& l : links_->links)
                if (under(t, l.link))
                    return u.name + " reads the tree of " + text_of(t) + ", where the link " + text_of(l.link) + " leads to " +
                           text_of(l.target) + ", outside this chat's folder";
            // Reached when no listed link lies in this tree. With more set, the list alone cannot
            // clear it.
            if (links_->more) return u.name + " reads the tree of " + text_of(t) + ", which holds links that lead outside this chat's folder";
        }
        return std::nullopt;
    }
};

} // namespace

Verdict judge(std::string_view command, const fs::path& folder, const std::optional<fs::path>& home,
              const std::optional<project_trust::LinksOut>& links) {
    Verdict v;
    const bs::Scan scan = bs::scan(command);
    if (!scan.complete) {
        // Words may be missing from an incomplete scan, so both answers refuse and nothing else is
        // looked at.
        v.not_plain = "The command could not be read whole";
        v.reach = v.not_plain;
        return v;
    }
    // Filled before the plain-read checks, which return at the first reason they find; the reach
    // must be in the verdict by then.
    v.reach = Judge(scan, folder, home, links).reach();
    for (const bs::Word& w : scan.written)
        if (w.text != "/dev/null") {
            v.not_plain = "It writes " + shown(w.text);
            return v;
        }
    // The unit behind such a wrapper may look like a plain read by its own name, so the wrapper is
    // tested separately.
    for (const std::string& t : scan.looked_through)
        if (t == "sudo" || t == "doas" || t == "su" || t == "pkexec") {
            v.not_plain = t + " runs it as another user";
            return v;
        }
    // One unit that is not plain is enough: "ls && rm x" is refused for rm although ls passes.
    for (const bs::Unit& u : scan.units)
        if (auto why = not_plain(u)) {
            v.not_plain = std::move(why);
            return v;
        }
    return v;
}

} // namespace app::command_reach
