/*
 * Reads shell text in a forward pass and collects the simple commands in it, including those
 * inside substitutions. Parser::list drives the pass: it splits at operators and hands the rest to
 * read_word and redirection, which advance the same pos_. "$(" and "<(" recurse into list on the
 * same text, whereas backquotes and here-document bodies get a Parser of their own over extracted
 * text, sharing sink_ and bodies_. Inner commands therefore reach cmds before the command that
 * contains them. Text that cannot be followed marks the sink incomplete instead of raising an
 * error.
 */
#include "common/bash_parser.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace common::bash_scan {
namespace {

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

// The -1 for any other character is what stops the digit loop in ansi_c.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool ansi_c(std::string_view s, std::size_t& pos, std::string& text) {
    std::string out;
    // The destructor hands the decoded text over on every return, so an unterminated string still
    // yields what was read. keep is declared after out and so is destroyed first, while out is
    // still alive.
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
            // Keeps the low five bits: "\cA" is 0x41 & 0x1f, which is 0x01.
            if (pos < s.size()) out += static_cast<char>(s[pos++] & 0x1f);
            break;
        case 'x': case 'u': case 'U': {
            // These are upper limits on the digits: "\x726" decodes 72 to "r" and leaves "6" as
            // plain text.
            std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            std::uint32_t v = 0;
            std::size_t n = 0;
            while (n < max && pos < s.size() && hex_value(s[pos]) >= 0) v = v * 16 + hex_value(s[pos++]), ++n;
            // Without a hex digit the escape stays as written, backslash included.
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
                // Takes up to two more octal digits: "\162" is 64 + 48 + 2 = 114, the letter "r".
                // Three digits can reach 511, hence the mask below.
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

bool Parser::list(bool nested, bool arithmetic) {
    // At the depth limit the rest of the text is given up. Returning true keeps the caller from
    // treating this as a missing ")", and moving pos_ to the end stops the outer loops too.
    if (depth_ >= max_depth + 1) {
        if (pos_ < s_.size()) incomplete();
        pos_ = s_.size();
        return true;
    }
    ++depth_;
    Cmd cur;
    // Open case statements in this list. While there are some, a ")" ends a pattern and not the
    // list.
    int cases = 0;
    // Ends the current command. One without words, as from a blank line or a bare "> file", is
    // dropped. Because this may move pos_ to the end, callers step past their operator first.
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
        // Here-document bodies start on the line after their operator, so the newline must be
        // consumed before read_bodies. Flushing first lists the owning command ahead of commands
        // found in its body.
        case '\n':
            ++pos_;
            flush();
            read_bodies();
            break;
        // Seen only between words; in "a#b" read_word has already taken the "#" as text.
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
        // For "||" or ";;" the second character flushes an empty command, which adds nothing.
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
            // Only the name is dropped. The function's body is read next as ordinary commands, so
            // these are listed although the function may not be called.
            if (!cur.words.empty() && at(pos_) == ')') {
                ++pos_;
                cur.words.clear(); // a function head: name()
            } else if (at(pos_) == '(' && !arithmetic) {
                ++pos_;
                // The inner list ends at the first unmatched ")", and arithmetic_end then looks
                // for the second one.
                if (!list(true, true)) incomplete();
                else arithmetic_end();
            } else if (!list(true, arithmetic)) {
                incomplete();
            }
            break;
        case ')':
            ++pos_;
            // In "case $x in a) ls" the words up to "a" are flushed here, so "ls" starts a command
            // of its own. With no open case and no nesting, a stray ")" is skipped.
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
            // Handled before read_word, which would make an empty quoted word of a continuation
            // followed by a blank.
            if (c == '\\' && at(pos_ + 1) == '\n') {
                pos_ += 2;
                break;
            }
            Word w = read_word();
            // In "function f { ls; }" this drops "function f", so that "ls" begins a fresh
            // command.
            if (!w.quoted && w.text == "{" && !cur.words.empty() && cur.words.front().text == "function") {
                cur.words.clear();
                break;
            }
            // The operator must touch the digits: "2>err" drops the "2", while "echo 2 > err"
            // keeps it as an argument. all_of is true for empty text, hence the separate test.
            if (!w.quoted && !w.text.empty() && std::all_of(w.text.begin(), w.text.end(), is_digit) &&
                (at(pos_) == '<' || at(pos_) == '>')) {
                break; // the descriptor number of a redirection
            }
            // "case" and "esac" count only as the first word of a command, so "echo case" leaves
            // the count alone.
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
    // Running out of text is the normal end of an outer list, but means a missing ")" for a nested
    // one.
    return !nested;
}

// q is the index of the "<" or ">", which for "&>" lies one past pos_. Each branch sets pos_ from
// q.
void Parser::redirection(std::size_t q, Cmd& cur) {
    char op = s_[q];
    char a = at(q + 1);
    char b = at(q + 2);
    if (a == '&') {
        std::size_t k = q + 2;
        while (k < s_.size() && is_digit(s_[k])) ++k;
        std::size_t count = k - (q + 2);
        if (at(k) == '-') ++count, ++k;
        // "2>&1" and "2>&-" only copy or close a descriptor, so no target is recorded. In ">&1x"
        // the digits do not end the word, so "1x" is read as a target below.
        if (count > 0 && (k >= s_.size() || ends_word(s_[k]))) {
            pos_ = k;
            return;
        }
        pos_ = q + 2;
        skip_blanks();
        Word target = read_word();
        if (op == '>' && sink_.written) sink_.written->push_back(std::move(target));
        return;
    }
    if (op == '<' && a == '<') {
        bool here_string = b == '<';
        bool strip_tabs = b == '-';
        pos_ = q + (here_string || strip_tabs ? 3 : 2);
        skip_blanks();
        Word w = read_word();
        // The slot is reserved now so that the command can refer to it by index. A here-string
        // fills it at once; a here-document fills it when read_bodies reaches the text.
        std::size_t body = new_body();
        cur.inputs.push_back(body);
        if (here_string) bodies_[body] = w.text + "\n";
        else heredocs_.push_back(Heredoc{w.text, w.quoted, strip_tabs, body});
        return;
    }
    // The two-character operators here are "<>", ">>" and ">|".
    bool two = (op == '<' && a == '>') || (op == '>' && (a == '>' || a == '|'));
    pos_ = q + (two ? 2 : 1);
    skip_blanks();
    Word target = read_word();
    // "<>" opens its target for writing as well, so it counts as written. A plain "<" target is
    // read only to step over it.
    if ((op == '>' || a == '>') && sink_.written) sink_.written->push_back(std::move(target));
}

void Parser::read_bodies() {
    std::vector<Heredoc> pending;
    // Emptying the queue first keeps the next newline from reading the same here-documents again.
    // They are served in the order their operators appeared.
    pending.swap(heredocs_);
    for (const Heredoc& h : pending) {
        std::string body;
        while (pos_ < s_.size()) {
            std::size_t end = s_.find('\n', pos_);
            if (end == std::string_view::npos) end = s_.size();
            std::string_view line = s_.substr(pos_, end - pos_);
            // The last line may lack a newline, and end + 1 would then lie past the text.
            pos_ = std::min(end + 1, s_.size());
            std::string_view compared = line;
            // "\tEOF" compares as "EOF". For a line of tabs alone the search gives npos, which min
            // turns into removing the whole line.
            if (h.strip_tabs) compared.remove_prefix(std::min(compared.find_first_not_of('\t'), compared.size()));
            if (compared == h.delimiter) break;
            body.append(line);
            body += '\n';
        }
        // An unquoted delimiter lets the shell expand the body, so commands in its substitutions
        // run and must be listed.
        if (!h.quoted) {
            Parser inner(body, depth_ + 1, sink_, bodies_);
            inner.substitutions_only();
            for (Cmd& c : inner.cmds) cmds.push_back(std::move(c));
        }
        if (sink_.bodies) sink_.bodies->push_back(body);
        // The move comes last because inner reads body through a view and the sink needs its own
        // copy.
        bodies_[h.body] = std::move(body);
    }
}

// Joins adjacent quoted and plain pieces into one word without the quotes: r'm' gives "rm" with
// quoted set. The character that ends the word is left for the caller.
Word Parser::read_word() {
    Word w;
    while (pos_ < s_.size()) {
        char c = s_[pos_];
        // Must come before the ends_word test, which would stop at "<" or ">". The substitution
        // adds no text, only the mark that the word expands.
        if ((c == '<' || c == '>') && at(pos_ + 1) == '(') {
            pos_ += 2;
            mark_expands(w);
            if (!list(true)) incomplete();
            continue;
        }
        if (ends_word(c)) break;
        switch (c) {
        // Inside double quotes operators, globs and braces are plain text; only "$", a backquote
        // and a backslash are treated specially.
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
            // Single quotes know no escapes, so the next quote closes them even after a backslash.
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
    // Standing alone these are the test commands, not the start of a pattern.
    if (w.text == "[" || w.text == "[[") w.glob = false;
    // Recorded here, so redirection targets and here-document delimiters are included along with
    // command words.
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
            // Keeping the last mark lets one look-ahead answer for the whole run, since a later
            // brace needs only a mark at or after itself. For "{{a,b}" the mark is 3, which serves
            // the braces at 0 and 1.
            if (c == ',' || (c == '.' && k + 1 < s_.size() && s_[k + 1] == '.')) brace_mark_ = k;
        }
        brace_end_ = k;
    }
    if (brace_mark_ != std::string_view::npos && brace_mark_ >= pos_) w.glob = true;
}

// Expects pos_ on the "$", and each path moves it forward, which the calling loops rely on to end.
void Parser::dollar(Word& w, bool in_double_quotes) {
    char n = at(pos_ + 1);
    if (pos_ + 1 >= s_.size()) {
        w.text += '$';
        ++pos_;
        return;
    }
    if (n == '"') {
        // Outside quotes the "$" of $"..." is dropped and read_word meets the quote next. Inside,
        // as in "cost$", it is text and the quote closes the string.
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
        // The output is unknown before the command runs, so a fixed marker stands for it.
        // expands_at was set earlier and points at the marker's start.
        w.text += "$()";
        return;
    }
    if (n == '{') {
        pos_ += 2;
        mark_expands(w);
        w.text += "${";
        // Counts open braces: "${a:-${b}}" goes 1, 2, 1, 0 and so ends at the outer brace.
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
                // The commands inside still run and go to cmds, but their marker lands in scratch
                // and stays out of the word.
                Word scratch;
                dollar(scratch, false);
                continue;
            } else if (c == '`') {
                Word scratch;
                backtick(scratch);
                continue;
            } else if (c == '\\') {
                w.text += c;
                // Stepping over the escaped character keeps "\}" from lowering count; min covers a
                // backslash at the very end.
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
    // Takes a single character, so "$10" is "$1" followed by a plain "0", as in the shell.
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
            // inner has lost one level of escapes, so "\`" has become a plain backquote and the
            // new parser reads it as a nested substitution. The extra depth bounds such nesting.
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
            // Only "$", a backslash and a backquote lose their backslash here; before other
            // characters it stays for the second reading.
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

} // namespace common::bash_scan
