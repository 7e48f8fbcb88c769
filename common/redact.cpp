#include "common/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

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

// "bearer " in any case at `i`.
bool bearer_at(std::string_view in, std::size_t i) {
    constexpr std::string_view word = "bearer";
    if (i + word.size() >= in.size()) return false;
    std::size_t k = 0;
    // Setting bit 5 lower-cases ASCII letters; only a letter and its capital map onto a letter.
    while (k < word.size() && (in[i + k] | 0x20) == word[k]) ++k;
    return k == word.size() && in[i + k] == ' ';
}

std::size_t find_bearer(std::string_view in, std::size_t from) {
    for (std::size_t i = from; i < in.size(); ++i)
        if (bearer_at(in, i)) return i;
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

// ---- Passwords -----------------------------------------------------------------------------------
// Credentials written in clear beside a name that says what they are: a URL's user information,
// a user:password option (curl -u), a variable or field named like a password, the credentials
// of an Authorization header. Only the secret part is masked; the name around it stays readable.

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}

bool iends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && iequals(text.substr(text.size() - tail.size()), tail);
}

// One piece of a name cut at "_", "-" and ".": PGPASSWORD, userPassword, db_pass, MYSQL_PWD.
bool names_password(std::string_view piece) {
    return iends_with(piece, "password") || iends_with(piece, "passwd") || iequals(piece, "passphrase") ||
           iequals(piece, "pass") || iequals(piece, "pwd") || iequals(piece, "secret");
}

// A name whose value is a password. The shell's own PWD and OLDPWD are working folders.
bool is_password_key(std::string_view key) {
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    if (key.empty() || iequals(key, "pwd") || iequals(key, "oldpwd")) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '_' && key[i] != '-' && key[i] != '.') continue;
        if (names_password(key.substr(start, i - start))) return true;
        start = i + 1;
    }
    return false;
}

// An option of the last piece naming a password takes the next word: --password x.
bool is_password_option(std::string_view word) {
    if (!word.starts_with("--")) return false;
    const std::size_t cut = word.find_last_of("-_.");
    return names_password(word.substr(cut + 1)) && !iequals(word.substr(cut + 1), "pwd") && is_password_key(word);
}

// Options whose value is user:password (curl, wget and the like).
bool is_user_option(std::string_view word) {
    return word == "-u" || word == "-U" || word == "--user" || word == "--proxy-user";
}

struct Span {
    std::size_t begin, end;
};

// The end of an unquoted value: white space, a quote or a separator of lists and forms.
std::size_t value_end(std::string_view in, std::size_t pos) {
    while (pos < in.size() && !is_blank(in[pos]) && !is_quote(in[pos]) && in[pos] != '&' && in[pos] != ',' &&
           in[pos] != ';' && in[pos] != ')' && in[pos] != '}' && in[pos] != ']' && in[pos] != '<' && in[pos] != '>')
        ++pos;
    return pos;
}

// The value at `pos`: inside its quotes when it opens with one (to the closing quote, or the end
// of the line when there is none), else up to value_end.
Span value_at(std::string_view in, std::size_t pos) {
    if (pos < in.size() && is_quote(in[pos])) {
        const char quote = in[pos];
        std::size_t end = pos + 1;
        while (end < in.size() && in[end] != quote && in[end] != '\n') ++end;
        return {pos + 1, end};
    }
    return {pos, value_end(in, pos)};
}

// user:password → the password; nothing without a colon.
std::optional<Span> after_colon(std::string_view in, Span value) {
    const std::size_t colon = in.substr(value.begin, value.end - value.begin).find(':');
    if (colon == npos || value.begin + colon + 1 >= value.end) return std::nullopt;
    return Span{value.begin + colon + 1, value.end};
}

std::size_t skip_spaces(std::string_view in, std::size_t pos) {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t')) ++pos;
    return pos;
}

class PasswordScan {
public:
    explicit PasswordScan(std::string_view in) : in_(in) {}

    std::vector<Span> run() {
        const char* text = in_.data();
        const std::size_t size = in_.size();
        std::size_t i = 0;
        while (i < size) {
            const char c = text[i];
            i = (c == '-' || c == ':' || c == '=') ? step(i) : i + 1;
        }
        return std::move(spans_);
    }

private:
    // Looks at position `i`; returns where to look next (always further on).
    std::size_t step(std::size_t i) {
        const char c = in_[i];
        if (c == '-' && (i == 0 || is_blank(in_[i - 1]) || is_quote(in_[i - 1]))) return option(i);
        if (c == ':' && in_.substr(i, 3) == "://") return url(i + 3);
        if (c == '=' || c == ':') return assignment(i);
        return i + 1;
    }

    void add(Span s) {
        if (s.end > s.begin && (spans_.empty() || s.begin >= spans_.back().end)) spans_.push_back(s);
    }

    // -u user:pw, -uuser:pw, --user user:pw, --password pw. "--opt=value" is left to assignment().
    std::size_t option(std::size_t i) {
        std::size_t end = i;
        while (end < in_.size() && !is_blank(in_[end]) && !is_quote(in_[end]) && in_[end] != '=') ++end;
        const std::string_view word = in_.substr(i, end - i);
        const std::size_t next = skip_spaces(in_, end);
        const bool spaced = end < in_.size() && next > end && next < in_.size() && in_[next] != '-';
        if (is_user_option(word) && spaced) {
            const Span value = value_at(in_, next);
            if (auto pw = after_colon(in_, value)) add(*pw);
            return std::max(value.end, i + 1);
        }
        if ((word.starts_with("-u") || word.starts_with("-U")) && word.size() > 2) { // -uuser:pw
            const Span value = value_at(in_, i + 2);
            if (auto pw = after_colon(in_, value)) add(*pw);
            return std::max(value.end, i + 1);
        }
        if (is_password_option(word) && spaced) {
            const Span value = value_at(in_, next);
            add(value);
            return std::max(value.end, i + 1);
        }
        return i + 1;
    }

    // scheme://user:password@host: the authority ends at "/", "?", "#", white space or a quote;
    // its user information at the last "@".
    std::size_t url(std::size_t start) {
        std::size_t end = start;
        while (end < in_.size() && !is_blank(in_[end]) && !is_quote(in_[end]) && in_[end] != '/' && in_[end] != '?' &&
               in_[end] != '#' && in_[end] != '<' && in_[end] != '>')
            ++end;
        const std::size_t at = in_.substr(start, end - start).rfind('@');
        if (at != npos) {
            if (auto pw = after_colon(in_, Span{start, start + at})) add(*pw);
        }
        return end;
    }

    // name=value, name: value, "name": "value", with the name just before the separator.
    std::size_t assignment(std::size_t sep) {
        std::size_t key_end = sep;
        if (key_end > 0 && is_quote(in_[key_end - 1])) --key_end;
        std::size_t key_begin = key_end;
        while (key_begin > 0 && is_key_char(in_[key_begin - 1])) --key_begin;
        const std::string_view key = in_.substr(key_begin, key_end - key_begin);
        if (key.empty()) return sep + 1;
        const std::size_t at = in_[sep] == ':' ? skip_spaces(in_, sep + 1) : sep + 1;
        if (iequals(key, "authorization") || iends_with(key, "-authorization")) return authorization(at);
        if (key == "--user" || key == "--proxy-user") {
            const Span value = value_at(in_, at);
            if (auto pw = after_colon(in_, value)) add(*pw);
            return std::max(value.end, sep + 1);
        }
        if (!is_password_key(key)) return sep + 1;
        const Span value = value_at(in_, at);
        add(value);
        return std::max(value.end, sep + 1);
    }

    // Authorization: <scheme> <credentials>. A header without a scheme word is left alone.
    std::size_t authorization(std::size_t at) {
        if (at < in_.size() && is_quote(in_[at])) ++at;
        std::size_t scheme_end = at;
        while (scheme_end < in_.size() && is_key_char(in_[scheme_end])) ++scheme_end;
        if (scheme_end == at || scheme_end >= in_.size() || in_[scheme_end] != ' ') return at + 1;
        const std::size_t cred = skip_spaces(in_, scheme_end);
        std::size_t end = cred;
        while (end < in_.size() && !is_blank(in_[end]) && !is_quote(in_[end])) ++end;
        add(Span{cred, end});
        return std::max(end, at + 1);
    }

    std::string_view in_;
    std::vector<Span> spans_;
};

bool mask_passwords(std::string_view in, std::string& out) {
    const std::vector<Span> spans = PasswordScan(in).run();
    if (spans.empty()) return false;
    out.reserve(in.size());
    std::size_t copied = 0;
    for (const Span& s : spans) {
        out.append(in.substr(copied, s.begin - copied));
        out += mask;
        copied = s.end;
    }
    out.append(in.substr(copied));
    return true;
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

// 8-4-4-4-12 hexadecimal digits, the form Claude Code names its sessions with.
bool is_uuid(std::string_view run) {
    if (run.size() != 36) return false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const char c = run[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

enum class Uuids { mask, keep };

bool is_secret_run(std::string_view run, Uuids uuids) {
    if (run.size() < shortest_form) return false; // shorter than any form and than mixed_long
    if (uuids == Uuids::keep && is_uuid(run)) return false;
    if (any_piece(run, '=', is_known_token)) return true;
    // A path is judged segment by segment: long readable paths are common, a random segment is not.
    if (run.front() == '/') return any_piece(run, '/', mixed_long);
    return mixed_long(run);
}

// True when no pass can change the text: it is valid UTF-8, holds no "-", ":" or "=" (where key
// blocks and every password form start), no "bearer " and no run of token characters as long as
// the shortest one a pass looks at. Most texts are such: one scan then stands for all the passes.
bool untouchable(std::string_view in) {
    bool ascii = true;
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            ascii = false;
            run = 0;
            continue;
        }
        if (c == '-' || c == ':' || c == '=') return false;
        if (!token_chars[c]) {
            run = 0;
            continue;
        }
        if (++run >= shortest_form) return false;
        if ((c | 0x20) == 'b' && bearer_at(in, i)) return false;
        if (c == 'e' && in.substr(i, 3) == "eyJ") return false;
    }
    return ascii || text::is_valid_utf8(in);
}

// ---- JSON Web Tokens ----------------------------------------------------------------------------

// A base64url header that opens with `{"` ("eyJ"), then a payload and a signature (which "none"
// leaves empty), or the five parts of an encrypted one. Each segment alone is too short for a run.
const RE2& jwt_pattern() {
    static const RE2 re(R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)?)");
    return re;
}

bool mask_jwts(std::string_view in, std::string& out) {
    if (in.find("eyJ") == npos) return false;
    std::string copy(in);
    if (RE2::GlobalReplace(&copy, jwt_pattern(), mask) == 0) return false;
    out = std::move(copy);
    return true;
}

bool mask_runs(std::string_view in, std::string& out, Uuids uuids = Uuids::mask) {
    bool changed = false;
    std::size_t copied = 0, i = 0;
    while (i < in.size()) {
        if (!is_token_char(in[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < in.size() && is_token_char(in[i])) ++i;
        if (!is_secret_run(in.substr(start, i - start), uuids)) continue;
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

namespace {

std::string redact_with(std::string_view input, Uuids uuids) {
    if (untouchable(input)) return std::string(input);
    std::string valid, keys, bearers, passwords, jwts, runs;
    std::string_view current = input;
    if (!text::is_valid_utf8(current)) {
        valid = text::utf8_lossy(current);
        current = valid;
    }
    if (mask_key_blocks(current, keys)) current = keys;
    if (mask_bearer_tokens(current, bearers)) current = bearers;
    if (mask_passwords(current, passwords)) current = passwords;
    if (mask_jwts(current, jwts)) current = jwts;
    if (mask_runs(current, runs, uuids)) return runs;
    return std::string(current);
}

} // namespace

std::string redact(std::string_view input) { return redact_with(input, Uuids::mask); }

std::string redact_keeping_uuids(std::string_view input) { return redact_with(input, Uuids::keep); }

namespace {

bool local_class(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
           c == '-' || c == '.' || c == '_';
}
bool domain_class(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

namespace {

constexpr std::string_view EMAIL_MASK = "«e-mail masqué»";

// Addresses written so that a plain "@" search misses them: "(at)", "[at]", "{at}", "<at>" or the
// full-width "＠" and small "﹫" for the at sign; for dots also "(dot)", "[dot]", " dot " and the
// full-width "．". A bare " at " is prose ("look at this") unless the domain hides a dot too or
// the local part has an address's punctuation ("jean.dupont at exemple.fr").
const RE2& obfuscated_email() {
    static const RE2 re = [] {
        const std::string local = "[A-Za-z0-9._%+-]+";
        const std::string punct_local = "[A-Za-z0-9%+-]*[._%+][A-Za-z0-9._%+-]*";
        const std::string open = R"([\(\[\{<])", close = R"([\)\]\}>])";
        const std::string strong_at = R"((?:\s*)" + open + R"(\s*(?i:at|@)\s*)" + close + R"(\s*|＠|﹫|@))";
        const std::string word_at = R"(\s+(?i:at)\s+)";
        const std::string hidden_dot = R"((?:\s*)" + open + R"(\s*(?i:dot|\.)\s*)" + close + R"(\s*|\s+(?i:dot)\s+|．))";
        const std::string dot = "(?:\\.|" + hidden_dot + ")";
        const std::string label = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
        const std::string tld = "[A-Za-z]{2,}\\b";
        const std::string any_domain = "(?:" + label + dot + ")+" + tld;
        const std::string hidden_domain = "(?:" + label + dot + ")*" + label + hidden_dot + "(?:" + label + dot + ")*" + tld;
        const std::string plain_domain = "(?:" + label + "\\.)+" + tld;
        return RE2(local + strong_at + any_domain + "|" + local + word_at + hidden_domain + "|" + punct_local + word_at + plain_domain);
    }();
    return re;
}

} // namespace

std::string mask_emails(std::string_view text) {
    std::string unhidden;
    if (RE2::PartialMatch(text, obfuscated_email())) {
        unhidden = std::string(text);
        RE2::GlobalReplace(&unhidden, obfuscated_email(), EMAIL_MASK);
        text = unhidden;
    }
    constexpr std::string_view MASK = EMAIL_MASK;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '@') {
            const std::size_t start = pos;
            common::text::next_scalar(text, pos);
            out.append(text.substr(start, pos - start));
            continue;
        }
        // The local part is ASCII, so it is counted in bytes at the end of what is built.
        std::size_t local = 0;
        while (local < out.size() && local_class(static_cast<unsigned char>(out[out.size() - 1 - local]))) ++local;
        std::size_t end = pos + 1;
        while (end < text.size() && domain_class(text[end])) ++end;
        std::string_view domain = text.substr(pos + 1, end - pos - 1);
        while (domain.ends_with('.')) domain.remove_suffix(1);
        const bool labels_ok = !domain.starts_with('.') && domain.find("..") == std::string_view::npos;
        if (local > 0 && domain.find('.') != std::string_view::npos && labels_ok) {
            out.resize(out.size() - local);
            out += MASK;
            pos += 1 + domain.size();
        } else {
            out += '@';
            ++pos;
        }
    }
    return out;
}

} // namespace common::redact
