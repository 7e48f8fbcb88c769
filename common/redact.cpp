#include "common/redact.hpp"

#include <array>
#include <string>

#include "common/text.hpp"

namespace common::redact {

namespace {

constexpr auto npos = std::string_view::npos;

// Each pass writes into `out` only when it masks something, so the common case (no secret)
// costs a scan and no copy. It returns whether `out` now holds the pass's result.

// ---- Private-key blocks (PEM) -------------------------------------------------------------------

constexpr std::string_view pem_begin = "-----BEGIN ";
constexpr std::string_view pem_end = "-----END ";
constexpr std::string_view pem_dashes = "-----";

bool mask_key_blocks(std::string_view in, std::string& out) {
    bool changed = false;
    std::size_t copied = 0, from = 0;
    while (true) {
        const std::size_t begin = in.find(pem_begin, from);
        if (begin == npos) break;
        const std::size_t label_start = begin + pem_begin.size();
        // The label ends at the closing dashes or the end of its line. Looking for the dashes
        // first keeps the scan short: the next begin marker starts with dashes too.
        std::size_t label_end = in.find(pem_dashes, label_start);
        if (label_end == npos) label_end = in.size();
        const std::size_t newline = in.substr(label_start, label_end - label_start).find('\n');
        if (newline != npos) label_end = label_start + newline;
        const std::string_view label = in.substr(label_start, label_end - label_start);
        if (label.find("PRIVATE KEY") == npos) {
            from = label_start;
            continue;
        }
        if (!changed) out.reserve(in.size());
        changed = true;
        out.append(in.substr(copied, begin - copied));
        out += mask;
        const std::size_t end = in.find(pem_end, label_start);
        const std::size_t close = end == npos ? npos : in.find(pem_dashes, end + pem_end.size());
        if (close == npos) {
            copied = in.size(); // an unterminated key hides everything after it
            break;
        }
        copied = from = close + pem_dashes.size();
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

// ---- Bearer tokens ------------------------------------------------------------------------------

std::size_t find_bearer(std::string_view in, std::size_t from) {
    constexpr std::string_view word = "bearer";
    for (std::size_t i = from; i + word.size() < in.size(); ++i) {
        std::size_t k = 0;
        // Setting bit 5 lower-cases ASCII letters; only a letter and its capital map onto a letter.
        while (k < word.size() && (in[i + k] | 0x20) == word[k]) ++k;
        if (k == word.size() && in[i + k] == ' ') return i;
    }
    return npos;
}

// The end of a bearer token: the first white space (Unicode White_Space) or quote.
std::size_t token_end(std::string_view in, std::size_t pos) {
    while (pos < in.size()) {
        const auto byte = static_cast<unsigned char>(in[pos]);
        if (byte < 0x80) {
            if (byte == '"' || byte == '\'' || text::is_white_space(byte)) return pos;
            ++pos;
            continue;
        }
        std::size_t next = pos;
        if (text::is_white_space(text::next_scalar(in, next))) return pos;
        pos = next;
    }
    return pos;
}

bool mask_bearer_tokens(std::string_view in, std::string& out) {
    bool changed = false;
    std::size_t copied = 0, from = 0;
    while (true) {
        const std::size_t at = find_bearer(in, from);
        if (at == npos) break;
        std::size_t start = at + 7; // after "bearer "
        while (start < in.size() && in[start] == ' ') ++start;
        const std::size_t end = token_end(in, start);
        if (end > start) {
            if (!changed) out.reserve(in.size());
            changed = true;
            out.append(in.substr(copied, start - copied));
            out += mask;
            copied = end;
        }
        from = end;
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

// ---- Token runs ---------------------------------------------------------------------------------

constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("+-/=_")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool is_token_char(char c) {
    return token_chars[static_cast<unsigned char>(c)];
}

struct TokenForm {
    std::string_view prefix;
    std::size_t min_length;
};

// Vendors' published prefixes: OpenAI secret keys; GitHub classic, OAuth and fine-grained
// tokens; Slack app-level, bot, user and refresh tokens.
constexpr TokenForm token_forms[] = {
    {"sk-", 15},   {"ghp_", 16},  {"gho_", 16},  {"github_pat_", 23},
    {"xapp-", 17}, {"xoxb-", 17}, {"xoxp-", 17}, {"xoxe-", 17},
};
constexpr std::size_t shortest_form = 15;

bool is_upper_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// AWS access key ids: "AKIA" and sixteen upper-case letters or digits.
bool is_aws_key_id(std::string_view piece) {
    if (piece.size() < 20 || !piece.starts_with("AKIA")) return false;
    for (std::size_t i = 4; i < 20; ++i) {
        if (!is_upper_or_digit(piece[i])) return false;
    }
    return true;
}

bool is_known_token(std::string_view piece) {
    if (piece.size() < shortest_form) return false;
    for (const TokenForm& form : token_forms) {
        if (piece.size() >= form.min_length && piece.starts_with(form.prefix)) return true;
    }
    return is_aws_key_id(piece);
}

// Calls `check` on each piece of `run` cut at `separator`; true as soon as one answers true.
template <typename Check>
bool any_piece(std::string_view run, char separator, Check check) {
    while (true) {
        const std::size_t cut = run.find(separator);
        if (check(run.substr(0, cut))) return true;
        if (cut == npos) return false;
        run.remove_prefix(cut + 1);
    }
}

bool is_secret_run(std::string_view run) {
    if (run.size() < shortest_form) return false; // shorter than any form and than mixed_long
    if (any_piece(run, '=', is_known_token)) return true;
    // A path is judged segment by segment: long readable paths are common, a random segment is not.
    if (run.front() == '/') return any_piece(run, '/', mixed_long);
    return mixed_long(run);
}

bool mask_runs(std::string_view in, std::string& out) {
    bool changed = false;
    std::size_t copied = 0, i = 0;
    while (i < in.size()) {
        if (!is_token_char(in[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < in.size() && is_token_char(in[i])) ++i;
        if (!is_secret_run(in.substr(start, i - start))) continue;
        if (!changed) out.reserve(in.size());
        changed = true;
        out.append(in.substr(copied, start - copied));
        out += mask;
        copied = i;
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

} // namespace

bool mixed_long(std::string_view run) {
    if (run.size() < 32) return false;
    bool lower = false, upper = false, digit = false;
    for (char c : run) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
        if (lower + upper + digit >= 2) return true;
    }
    return false;
}

std::string redact_runs(std::string_view text) {
    std::string out;
    if (mask_runs(text, out)) return out;
    return std::string(text);
}

std::string redact(std::string_view input) {
    std::string valid, keys, bearers, runs;
    std::string_view current = input;
    if (!text::is_valid_utf8(current)) {
        valid = text::utf8_lossy(current);
        current = valid;
    }
    if (mask_key_blocks(current, keys)) current = keys;
    if (mask_bearer_tokens(current, bearers)) current = bearers;
    if (mask_runs(current, runs)) return runs;
    return std::string(current);
}

} // namespace common::redact
