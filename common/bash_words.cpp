#include <algorithm>
#include <array>

#include "common/bash_scan.hpp"

namespace common::bash_scan {

namespace {

bool is_param_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_param_char(char c) { return is_param_start(c) || (c >= '0' && c <= '9'); }

bool cuts_pieces(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case '"': case '\'': case '`': case '(':
    case ')': case ';': case ',': case '=': case '<': case '>': case '|': case '&': case '+': case ':': case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

} // namespace

bool reads_trees(const Unit& u) {
    static constexpr std::array<std::string_view, 15> walkers{"rg", "ag", "ack", "find", "fd", "fdfind", "tree", "du",
                                                              "tar", "bsdtar", "zip", "rsync", "scp", "cp", "7z"};
    if (std::ranges::find(walkers, u.name) != walkers.end()) return true;
    if (u.name != "grep" && u.name != "egrep" && u.name != "fgrep" && u.name != "zgrep" && u.name != "ls") return false;
    const char letter = u.name == "ls" ? 'R' : 'r';
    return std::ranges::any_of(u.args(), [&](const Word& w) {
        const std::string& t = w.text;
        if (t.starts_with("--"))
            return t.starts_with("--recursive") || t.starts_with("--dereference-recursive") || t.starts_with("--directories=recurse");
        return t.size() > 1 && t.front() == '-' && (t.find(letter) != std::string::npos || t.find('R') != std::string::npos);
    });
}

std::string marked(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '`') {
            std::size_t close = t.find('`', i + 1);
            i = close == std::string_view::npos ? t.size() : close;
            out += expansion;
            continue;
        }
        if (c != '$' || i + 1 >= t.size()) {
            out += c;
            continue;
        }
        char n = t[i + 1];
        if (n == '(' || n == '{') {
            char open = n, close = n == '(' ? ')' : '}';
            int depth = 0;
            std::size_t k = i + 1;
            for (; k < t.size(); ++k) {
                if (t[k] == open) ++depth;
                else if (t[k] == close && --depth == 0) break;
            }
            i = std::min(k, t.size());
            out += expansion;
        } else if (is_param_start(n)) {
            std::size_t k = i + 1;
            while (k < t.size() && is_param_char(t[k])) ++k;
            i = k - 1;
            out += expansion;
        } else if ((n >= '0' && n <= '9') || std::string_view("!#$*-?@").find(n) != std::string_view::npos) {
            ++i;
            out += expansion;
        } else {
            out += c;
        }
    }
    return out;
}

bool has_wildcard_or_expansion(std::string_view piece) {
    return piece.find_first_of("*?[") != std::string_view::npos || piece.find(expansion) != std::string_view::npos;
}

bool any_piece(std::string_view m, const std::function<bool(std::string_view)>& hits) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= m.size(); ++i) {
        if (i < m.size() && !cuts_pieces(m[i])) continue;
        if (i > start && hits(m.substr(start, i - start))) return true;
        start = i + 1;
    }
    return false;
}

std::vector<std::string> split_path(std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        std::string_view piece = t.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::vector<std::string> components_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const std::filesystem::path& c : p.relative_path()) {
        std::string s = c.string();
        if (!s.empty() && s != ".") out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::vector<std::string>> joined(std::vector<std::string> base, const std::vector<std::string>& pieces) {
    bool wild = false;
    for (const std::string& p : pieces) {
        if (p == "..") {
            if (wild) return std::nullopt;
            if (!base.empty()) base.pop_back();
            continue;
        }
        wild = wild || has_wildcard_or_expansion(p);
        base.push_back(p);
    }
    return base;
}

} // namespace common::bash_scan
