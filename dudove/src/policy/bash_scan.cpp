#include "policy/bash_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include "common/text.hpp"

namespace dudove::bash_scan {
namespace {

// A scan never goes deeper than this many nested lists or re-scans.
constexpr int max_depth = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a word when unquoted ("<" and ">" only when not opening a substitution).
// A carriage return is none of them: bash reads it as part of the word.
bool ends_word(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '&': case '(': case ')': case ';': case '|': case '<': case '>':
        return true;
    default:
        return false;
    }
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the body of a $'…' string starting at `pos` (just after the opening quote) up to its
// closing quote, which is consumed. False when the closing quote never comes. Like bash, the text
// stops at a decoded NUL: "$'rm\x00x'" is "rm".
bool ansi_c(std::string_view s, std::size_t& pos, std::string& text) {
    std::string out;
    struct Keep {
        std::string& text;
        std::string& out;
        ~Keep() { text.append(out.substr(0, out.find('\0'))); }
    } keep{text, out};
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '\'') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            out += c;
            ++pos;
            continue;
        }
        if (pos + 1 >= s.size()) {
            ++pos;
            return false;
        }
        char e = s[pos + 1];
        pos += 2;
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'e': case 'E': out += '\x1b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': case '\'': case '"': case '?': out += e; break;
        case 'c':
            if (pos < s.size()) out += static_cast<char>(s[pos++] & 0x1f);
            break;
        case 'x': case 'u': case 'U': {
            std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            std::uint32_t v = 0;
            std::size_t n = 0;
            while (n < max && pos < s.size() && hex_value(s[pos]) >= 0) v = v * 16 + hex_value(s[pos++]), ++n;
            if (n == 0) {
                out += '\\';
                out += e;
            } else if (e == 'x') {
                out += static_cast<char>(v);
            } else {
                common::text::append_utf8(out, static_cast<char32_t>(v));
            }
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                std::uint32_t v = e - '0';
                for (int n = 1; n < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++n) v = v * 8 + (s[pos++] - '0');
                out += static_cast<char>(v & 0xff);
            } else {
                out += '\\';
                out += e;
            }
        }
    }
    return false;
}

struct Cmd {
    std::vector<Word> words;
    std::vector<std::size_t> inputs; // here-documents and here-strings fed to it (body indexes)
    bool arithmetic = false;         // read inside "((…))", where "*" is a product, not a glob
};

struct Heredoc {
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
    std::size_t body = 0;
};

// Text all the parsers of one scan may read together. Re-scans (sh -c, eval, a shell reading a
// here-document that holds more of them) could otherwise multiply the work level after level.
constexpr std::size_t max_work = 16 * max_text;
// Commands one scan may list; a line that runs more is not read further. No command an agent
// writes by hand runs thousands of commands, and each costs the classifiers time.
constexpr std::size_t max_units = 4096;

// State shared by every parser of one scan level.
struct Sink {
    std::vector<Unit>& out;
    bool complete = true;
    std::size_t& work; // text read so far by the whole scan
    std::vector<std::string>* through = nullptr; // programs looked through, when the caller asks
    std::vector<Word>* words = nullptr;          // every word read, when the caller asks
    std::vector<std::string>* bodies = nullptr;  // here-document bodies, when the caller asks
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

class Parser {
public:
    Parser(std::string_view text, int depth, Sink& sink, std::deque<std::string>& bodies)
        : s_(text), depth_(depth), sink_(sink), bodies_(bodies) {
        sink_.work += text.size();
        if (sink_.work > max_work) {
            if (!text.empty()) sink_.complete = false;
            s_ = {};
        }
    }

    std::vector<Cmd> cmds;

    // Reads a command list; a nested one ends at its ")". False when a nested list is never closed.
    // An arithmetic list ("((…))", "$((…))") runs no command of its own.
    bool list(bool nested, bool arithmetic = false);

    // Comments are reported in offsets of the line, so only by the parser reading the line itself.
    void report_comments(Ranges* to) { comments_ = to; }

    // The here-document body walk: only substitutions count.
    void substitutions_only() {
        Word scratch;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '$') dollar(scratch, true);
            else if (c == '`') backtick(scratch);
            else if (c == '\\') pos_ += 2;
            else ++pos_;
        }
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_;
    Sink& sink_;
    std::deque<std::string>& bodies_;
    std::vector<Heredoc> heredocs_;
    Ranges* comments_ = nullptr;
    // Brace look-ahead of the current run: where it stops and the last "," or ".." seen before.
    std::size_t brace_end_ = 0;
    std::size_t brace_mark_ = std::string_view::npos;

    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    void skip_blanks() {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
    }
    void incomplete() { sink_.complete = false; }

    void redirection(std::size_t q, Cmd& cur);
    void read_bodies();
    Word read_word();
    void brace(Word& w);
    void dollar(Word& w, bool in_double_quotes);
    void backtick(Word& w);
    void mark_quoted(Word& w) {
        w.quoted = true;
        if (!w.quoted_at) w.quoted_at = w.text.size();
    }
    static void mark_expands(Word& w) {
        if (!w.expands_at) w.expands_at = w.text.size();
        w.expands = true;
    }
    // After "((" or "$((" read as arithmetic: bash takes it so only when it ends with "))";
    // otherwise it reads nested subshells, which this reader cannot replay.
    void arithmetic_end() {
        if (at(pos_) == ')') {
            ++pos_;
            return;
        }
        incomplete();
        if (!list(true)) incomplete();
    }
    std::size_t new_body() {
        bodies_.emplace_back();
        return bodies_.size() - 1;
    }
};

bool Parser::list(bool nested, bool arithmetic) {
    if (depth_ >= max_depth + 1) {
        if (pos_ < s_.size()) incomplete();
        pos_ = s_.size();
        return true;
    }
    ++depth_;
    Cmd cur;
    int cases = 0;
    auto flush = [&] {
        cur.arithmetic = arithmetic;
        if (!cur.words.empty()) cmds.push_back(std::move(cur));
        cur = Cmd{};
        if (cmds.size() + sink_.out.size() > max_units) { // more than can be listed: stop reading
            incomplete();
            pos_ = s_.size();
        }
    };
    while (pos_ < s_.size()) {
        char c = s_[pos_];
        switch (c) {
        case ' ': case '\t':
            ++pos_;
            break;
        case '\n':
            ++pos_;
            flush();
            read_bodies();
            break;
        case '#': {
            if (arithmetic) {
                cur.words.push_back(read_word()); // "16#ff": no comment inside arithmetic
                break;
            }
            std::size_t start = pos_;
            while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            if (comments_) comments_->emplace_back(start, pos_);
            break;
        }
        case ';': case '|':
            ++pos_;
            flush();
            break;
        case '&':
            if (at(pos_ + 1) == '>') {
                redirection(pos_ + 1, cur);
            } else {
                ++pos_;
                flush();
            }
            break;
        case '(':
            ++pos_;
            if (cases > 0 && (cur.words.empty() || (!cur.words.back().quoted && cur.words.back().text == "in"))) {
                break; // the optional "(" before a case pattern: the pattern's ")" ends it
            }
            if (!cur.words.empty() && at(pos_) == ')') {
                ++pos_;
                cur.words.clear(); // a function head: name()
            } else if (at(pos_) == '(' && !arithmetic) {
                ++pos_;
                if (!list(true, true)) incomplete();
                else arithmetic_end();
            } else if (!list(true, arithmetic)) {
                incomplete();
            }
            break;
        case ')':
            ++pos_;
            if (cases > 0) {
                flush();
            } else if (nested) {
                flush();
                --depth_;
                return true;
            }
            break;
        case '<': case '>':
            if (at(pos_ + 1) == '(') cur.words.push_back(read_word());
            else redirection(pos_, cur);
            break;
        default: {
            if (c == '\\' && at(pos_ + 1) == '\n') {
                pos_ += 2;
                break;
            }
            Word w = read_word();
            if (!w.quoted && w.text == "{" && !cur.words.empty() && cur.words.front().text == "function") {
                cur.words.clear();
                break;
            }
            if (!w.quoted && !w.text.empty() && std::all_of(w.text.begin(), w.text.end(), is_digit) &&
                (at(pos_) == '<' || at(pos_) == '>')) {
                break; // the descriptor number of a redirection
            }
            if (!w.quoted && cur.words.empty()) {
                if (w.text == "case") ++cases;
                else if (w.text == "esac" && cases > 0) --cases;
            }
            cur.words.push_back(std::move(w));
        }
        }
    }
    flush();
    --depth_;
    return !nested;
}

void Parser::redirection(std::size_t q, Cmd& cur) {
    char op = s_[q];
    char a = at(q + 1);
    char b = at(q + 2);
    if (a == '&') {
        std::size_t k = q + 2;
        while (k < s_.size() && is_digit(s_[k])) ++k;
        std::size_t count = k - (q + 2);
        if (at(k) == '-') ++count, ++k;
        if (count > 0 && (k >= s_.size() || ends_word(s_[k]))) {
            pos_ = k;
            return;
        }
        pos_ = q + 2;
        skip_blanks();
        read_word();
        return;
    }
    if (op == '<' && a == '<') {
        bool here_string = b == '<';
        bool strip_tabs = b == '-';
        pos_ = q + (here_string || strip_tabs ? 3 : 2);
        skip_blanks();
        Word w = read_word();
        std::size_t body = new_body();
        cur.inputs.push_back(body);
        if (here_string) bodies_[body] = w.text + "\n";
        else heredocs_.push_back(Heredoc{w.text, w.quoted, strip_tabs, body});
        return;
    }
    bool two = (op == '<' && a == '>') || (op == '>' && (a == '>' || a == '|'));
    pos_ = q + (two ? 2 : 1);
    skip_blanks();
    read_word();
}

void Parser::read_bodies() {
    std::vector<Heredoc> pending;
    pending.swap(heredocs_);
    for (const Heredoc& h : pending) {
        std::string body;
        while (pos_ < s_.size()) {
            std::size_t end = s_.find('\n', pos_);
            if (end == std::string_view::npos) end = s_.size();
            std::string_view line = s_.substr(pos_, end - pos_);
            pos_ = std::min(end + 1, s_.size());
            std::string_view compared = line;
            if (h.strip_tabs) compared.remove_prefix(std::min(compared.find_first_not_of('\t'), compared.size()));
            if (compared == h.delimiter) break;
            body.append(line);
            body += '\n';
        }
        if (!h.quoted) {
            Parser inner(body, depth_ + 1, sink_, bodies_);
            inner.substitutions_only();
            for (Cmd& c : inner.cmds) cmds.push_back(std::move(c));
        }
        if (sink_.bodies) sink_.bodies->push_back(body);
        bodies_[h.body] = std::move(body);
    }
}

Word Parser::read_word() {
    Word w;
    while (pos_ < s_.size()) {
        char c = s_[pos_];
        if ((c == '<' || c == '>') && at(pos_ + 1) == '(') {
            pos_ += 2;
            mark_expands(w);
            if (!list(true)) incomplete();
            continue;
        }
        if (ends_word(c)) break;
        switch (c) {
        case '"': {
            mark_quoted(w);
            ++pos_;
            bool closed = false;
            while (pos_ < s_.size()) {
                char d = s_[pos_];
                if (d == '"') {
                    ++pos_;
                    closed = true;
                    break;
                }
                if (d == '$') {
                    dollar(w, true);
                } else if (d == '`') {
                    backtick(w);
                } else if (d == '\\') {
                    char e = at(pos_ + 1);
                    if (pos_ + 1 >= s_.size()) {
                        ++pos_;
                    } else if (e == '"' || e == '$' || e == '\\' || e == '`') {
                        w.text += e;
                        pos_ += 2;
                    } else if (e == '\n') {
                        pos_ += 2;
                    } else {
                        w.text += '\\';
                        w.text += e;
                        pos_ += 2;
                    }
                } else {
                    w.text += d;
                    ++pos_;
                }
            }
            if (!closed) incomplete();
            break;
        }
        case '\'': {
            mark_quoted(w);
            std::size_t close = s_.find('\'', pos_ + 1);
            if (close == std::string_view::npos) {
                w.text.append(s_.substr(pos_ + 1));
                pos_ = s_.size();
                incomplete();
            } else {
                w.text.append(s_.substr(pos_ + 1, close - pos_ - 1));
                pos_ = close + 1;
            }
            break;
        }
        case '\\':
            mark_quoted(w);
            if (pos_ + 1 >= s_.size()) {
                ++pos_;
            } else {
                if (s_[pos_ + 1] != '\n') w.text += s_[pos_ + 1];
                pos_ += 2;
            }
            break;
        case '$':
            dollar(w, false);
            break;
        case '`':
            backtick(w);
            break;
        case '*': case '?': case '[':
            w.glob = true;
            w.text += c;
            ++pos_;
            break;
        case '{':
            brace(w);
            w.text += c;
            ++pos_;
            break;
        default:
            w.text += c;
            ++pos_;
        }
    }
    if (w.text == "[" || w.text == "[[") w.glob = false;
    if (sink_.words) sink_.words->push_back(w);
    return w;
}

// A "{" starts a brace expansion when the text up to the next "}", "|" or word end holds "," or
// "..". Runs of "{" share one look-ahead so a line of braces stays linear.
void Parser::brace(Word& w) {
    if (pos_ >= brace_end_) {
        std::size_t k = pos_;
        brace_mark_ = std::string_view::npos;
        for (; k < s_.size(); ++k) {
            char c = s_[k];
            if (c == '}' || c == '|' || (ends_word(c) && c != '|')) break;
            if (c == ',' || (c == '.' && k + 1 < s_.size() && s_[k + 1] == '.')) brace_mark_ = k;
        }
        brace_end_ = k;
    }
    if (brace_mark_ != std::string_view::npos && brace_mark_ >= pos_) w.glob = true;
}

void Parser::dollar(Word& w, bool in_double_quotes) {
    char n = at(pos_ + 1);
    if (pos_ + 1 >= s_.size()) {
        w.text += '$';
        ++pos_;
        return;
    }
    if (n == '"') {
        if (!in_double_quotes) {
            ++pos_;
        } else {
            w.text += '$';
            ++pos_;
        }
        return;
    }
    if (n == '\'') {
        if (in_double_quotes) {
            w.text += '$';
            ++pos_;
            return;
        }
        // ANSI-C quoting is static text: decoded, so "$'\x72m'" reads as the rm it runs.
        mark_quoted(w);
        pos_ += 2;
        if (!ansi_c(s_, pos_, w.text)) incomplete();
        return;
    }
    if (n == '(') {
        mark_expands(w);
        if (at(pos_ + 2) == '(') {
            pos_ += 3;
            if (!list(true, true)) incomplete();
            else arithmetic_end();
        } else {
            pos_ += 2;
            if (!list(true)) incomplete();
        }
        w.text += "$()";
        return;
    }
    if (n == '{') {
        pos_ += 2;
        mark_expands(w);
        w.text += "${";
        int count = 1;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '{') {
                ++count;
            } else if (c == '}') {
                if (--count == 0) {
                    w.text += '}';
                    ++pos_;
                    return;
                }
            } else if (c == '$' && at(pos_ + 1) == '(') {
                Word scratch;
                dollar(scratch, false);
                continue;
            } else if (c == '`') {
                Word scratch;
                backtick(scratch);
                continue;
            } else if (c == '\\') {
                w.text += c;
                pos_ = std::min(pos_ + 2, s_.size());
                continue;
            }
            w.text += c;
            ++pos_;
        }
        incomplete();
        return;
    }
    if (is_alpha(n) || n == '_') {
        mark_expands(w);
        w.text += '$';
        ++pos_;
        while (pos_ < s_.size() && is_name_char(s_[pos_])) w.text += s_[pos_++];
        return;
    }
    if (is_digit(n) || std::string_view("!#$*-?@").find(n) != std::string_view::npos) {
        mark_expands(w);
        w.text += '$';
        w.text += n;
        pos_ += 2;
        return;
    }
    w.text += '$';
    ++pos_;
}

void Parser::backtick(Word& w) {
    ++pos_;
    std::string inner;
    while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (c == '`') {
            ++pos_;
            Parser sub(inner, depth_ + 1, sink_, bodies_);
            sub.list(false);
            for (Cmd& cmd : sub.cmds) cmds.push_back(std::move(cmd));
            mark_expands(w);
            w.text += "$()";
            return;
        }
        if (c == '\\') {
            if (pos_ + 1 >= s_.size()) {
                ++pos_;
                continue;
            }
            char e = s_[pos_ + 1];
            if (e != '$' && e != '\\' && e != '`') inner += '\\';
            inner += e;
            pos_ += 2;
            continue;
        }
        inner += c;
        ++pos_;
    }
    incomplete(); // an unterminated backquote swallows the rest of the line
}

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

bool read_level(std::string_view text, Sink& sink, int depth, Ranges* comments = nullptr);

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

bool read_level(std::string_view text, Sink& outer, int depth, Ranges* comments) {
    if (depth > max_depth) return false;
    std::deque<std::string> bodies;
    Sink sink{outer.out, true, outer.work, outer.through, outer.words, outer.bodies};
    Parser parser(text, depth, sink, bodies);
    parser.report_comments(comments);
    parser.list(false);
    Resolver resolver{sink, bodies};
    for (Cmd& cmd : parser.cmds) resolver.resolve(cmd.words, cmd.inputs, depth, false, nullptr, cmd.arithmetic);
    return sink.complete;
}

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
    if (matches == 1) return found;
    return std::nullopt; // unknown or ambiguous: the program refuses it
}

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

const OptionTable* wrapper_options(std::string_view name) {
    for (const Wrapper& w : wrappers)
        if (w.name == name) return &w.options;
    return nullptr;
}

Options parse_options(std::span<const std::string> words, std::size_t from, const OptionTable& table) {
    Options result;
    std::size_t j = from;
    while (j < words.size()) {
        const std::string& t = words[j];
        if (t == "--") {
            ++j;
            break;
        }
        if (t.size() < 2 || t[0] != '-') break;
        ++j;
        if (t.starts_with("--")) {
            std::size_t eq = t.find('=');
            std::string_view name = std::string_view(t).substr(0, eq);
            auto known = long_option(name, table);
            ParsedOption opt{std::string(known ? known->first : name), std::nullopt, j - 1};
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
            ParsedOption opt{std::string{'-', t[k]}, std::nullopt, j - 1};
            if (table.short_values.find(t[k]) != std::string_view::npos) {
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

namespace {
bool read_all(std::string_view text, std::vector<Unit>& out, int depth, Scan* record) {
    std::size_t work = 0;
    Sink sink{out, true, work};
    Ranges* comments = nullptr;
    if (record) {
        sink.through = &record->looked_through;
        sink.words = &record->words;
        sink.bodies = &record->bodies;
        comments = &record->comments;
    }
    return read_level(text, sink, depth, comments);
}
} // namespace

bool read_into(std::string_view text, std::vector<Unit>& out, int depth) { return read_all(text, out, depth, nullptr); }

Scan scan(std::string_view line) {
    Scan result;
    if (line.size() > max_text) {
        result.complete = false;
        return result;
    }
    result.complete = read_all(line, result.units, 0, &result);
    return result;
}

std::string dequote(std::string_view word) {
    std::string out;
    std::size_t pos = 0;
    while (pos < word.size()) {
        char c = word[pos];
        if (c == '\\') {
            if (pos + 1 < word.size() && word[pos + 1] != '\n') out += word[pos + 1];
            pos += 2;
        } else if (c == '\'') {
            std::size_t close = word.find('\'', pos + 1);
            std::size_t end = close == std::string_view::npos ? word.size() : close;
            out.append(word.substr(pos + 1, end - pos - 1));
            pos = end + 1;
        } else if (c == '$' && pos + 1 < word.size() && word[pos + 1] == '\'') {
            pos += 2;
            ansi_c(word, pos, out);
        } else if (c == '$' && pos + 1 < word.size() && word[pos + 1] == '"') {
            ++pos;
        } else if (c == '"') {
            ++pos;
            while (pos < word.size() && word[pos] != '"') {
                char d = word[pos];
                if (d == '\\' && pos + 1 < word.size() &&
                    std::string_view("\"$\\`\n").find(word[pos + 1]) != std::string_view::npos) {
                    if (word[pos + 1] != '\n') out += word[pos + 1];
                    pos += 2;
                } else {
                    out += d;
                    ++pos;
                }
            }
            ++pos;
        } else {
            out += c;
            ++pos;
        }
    }
    return out;
}

} // namespace dudove::bash_scan
