#pragma once
// The parser the shell scanner's files share: it reads one level of a line into simple commands,
// their words and here-documents. Only the scanner's files include it.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bash_scan.hpp"

namespace common::bash_scan {

// A scan never goes deeper than this many nested lists or re-scans.
constexpr int max_depth = 12;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Decodes the body of a $'…' string starting at `pos` (just after the opening quote) up to its
// closing quote, which is consumed. False when the closing quote never comes. Like bash, the text
// stops at a decoded NUL: "$'rm\x00x'" is "rm".
bool ansi_c(std::string_view s, std::size_t& pos, std::string& text);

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
    std::vector<Word>* written = nullptr;        // output redirection targets, when the caller asks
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

bool read_level(std::string_view text, Sink& sink, int depth, Ranges* comments = nullptr);

} // namespace common::bash_scan
