/*
 * Turns a proposed SKILL.md into the one text that may be stored, or into an error. canonicalize
 * drives the work: split_skill checks the characters, makes line endings LF and cuts header from
 * body, parse_header reads the two keys, shell_injection_line looks for commands, and emit_value
 * writes the values back. The result is split once more and must give the same Parsed, so
 * header_value, which reads values, and emit_value, which writes them, have to change together.
 * The functions share no mutable state and pass views of the caller's text down to each other.
 */
#include "skills/format.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "base/outside_text.hpp"

namespace dudove::skills {

using common::Error;

namespace {

namespace text = common::text;

// The size is written by hand. A name added without raising it does not compile; a size raised too
// far leaves empty entries at the end, and is_reserved would then be true for an empty name.
constexpr std::array<std::string_view, 31> RESERVED = {
    "init", "review", "compact", "security-review", "help", "clear", "config", "memory", "model", "status",
    "agents", "mcp", "login", "logout", "doctor", "cost", "bug", "pr-comments", "terminal-setup", "vim",
    "add-dir", "permissions", "hooks", "ide", "export", "resume", "rewind", "upgrade", "statusline", "context",
    "usage",
};

// YAML indicators that a plain header value may not begin with; the renderer also quotes a value
// beginning with an apostrophe or a double quote.
constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>%@`";

// At least four hex digits, more when needed: a BEL shows as U+0007, an emoji as U+1F600.
std::string code_point(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// Tab, LF and CR fall in the first range too; split_skill lets tab, LF and a CR before LF through
// before it asks here.
bool refused_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::string quoted_start(std::string_view s) { return common::log::quoted(text::take_scalars(s, 40)); }

// Keeps leading white space and drops only the trailing part. The length is found by pointer
// difference, so text::trim must return a view into `s` itself, and the empty case has to leave
// before that subtraction.
std::string_view trim_end(std::string_view s) {
    const std::string_view t = text::trim(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() + t.size() - s.data()));
}

// Meant for a non-empty view; emit_value tests v.empty() first in the same condition.
char32_t first_scalar(std::string_view s) {
    std::size_t pos = 0;
    return text::next_scalar(s, pos);
}

char32_t last_scalar(std::string_view s) { return first_scalar(text::last_scalars(s, 1)); }

bool has_comment_or_mapping(std::string_view v) {
    return v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos ||
           v.find("\t#") != std::string_view::npos;
}

std::string bad_value(std::string_view key) {
    return fmt::format(
        "frontmatter : valeur de « {} » refusée (texte simple, ou guillemets appariés sans guillemet intérieur)", key);
}

// The stored value of one header line's raw value, or why it is refused.
std::expected<std::string, std::string> header_value(std::string_view key, std::string_view raw) {
    // Tested on the raw text, before trimming, so a tab at either end of the value is refused as
    // well.
    if (raw.find('\t') != std::string_view::npos)
        return std::unexpected(fmt::format("frontmatter : tabulation interdite dans la valeur de « {} »", key));
    const std::string_view v = text::trim(raw);
    if (v.find("---") != std::string_view::npos)
        return std::unexpected(fmt::format("frontmatter : « --- » interdit dans la valeur de « {} »", key));
    // Not an error yet: parse_header stores the empty string and then reports the key as missing.
    if (v.empty()) return std::string();
    // Block scalars ("|", ">"), lists ("[a]") and anchors ("&a") all stop here, so what goes on is
    // a one-line value, plain or quoted.
    if (INDICATORS.find(v.front()) != std::string_view::npos)
        return std::unexpected(fmt::format("frontmatter : valeur de « {} » sur une seule ligne, en texte simple "
                                           "(entre guillemets si elle commence par un signe)",
                                           key));
    if (v.front() == '"' || v.front() == '\'') {
        const char q = v.front();
        // The size test keeps a lone quote from serving as its own closing quote; without it,
        // size() - 2 below would wrap around.
        if (v.size() < 2 || v.back() != q) return std::unexpected(bad_value(key));
        const std::string_view inner = v.substr(1, v.size() - 2);
        // No escape is interpreted, so forms that need one are refused: 'l''index' has the quote
        // inside, and "a\n" has a backslash between double quotes. What is left between the quotes
        // is the value, character for character.
        if (inner.find(q) != std::string_view::npos) return std::unexpected(bad_value(key));
        if (q == '"' && inner.find('\\') != std::string_view::npos) return std::unexpected(bad_value(key));
        return std::string(inner);
    }
    // A plain "a: b" would read as a mapping and "a #b" would lose its end to a comment. "a:b" and
    // "a#b" pass, since the space is what gives the sign its meaning.
    if (v.back() == '"' || v.back() == '\'' || v.back() == ':' || has_comment_or_mapping(v))
        return std::unexpected(bad_value(key));
    return std::string(v);
}

std::expected<Parsed, std::string> parse_header(std::string_view header, std::string body) {
    std::optional<std::string> name, description;
    for (std::string_view line : text::split(header, '\n')) {
        if (text::trim(line).empty()) continue;
        // The first colon splits the line, so "description: voir a:b" gives the key "description"
        // and the raw value " voir a:b".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected(fmt::format(
                "frontmatter : ligne refusée {} (seules « name: … » et « description: … » sont permises)",
                quoted_start(line)));
        // The key is compared untrimmed: "name : x" and an indented " name: x" are both refused.
        const std::string_view key = line.substr(0, colon);
        if (key != "name" && key != "description")
            return std::unexpected(
                fmt::format("frontmatter : clé {} refusée (seules [\"name\", \"description\"] sont permises dans un "
                            "skill commun)",
                            quoted_start(trim_end(key))));
        auto value = header_value(key, line.substr(colon + 1));
        if (!value) return std::unexpected(value.error());
        // A set optional marks a key as seen, even with an empty value, so "name:" followed by
        // "name: a" is a duplicate and not a late definition.
        std::optional<std::string>& slot = key == "name" ? name : description;
        if (slot) return std::unexpected(fmt::format("frontmatter : « {} » en double", key));
        slot = std::move(*value);
    }
    if (!name || name->empty()) return std::unexpected(std::string("frontmatter : « name » manquant"));
    if (!description || description->empty())
        return std::unexpected(std::string("frontmatter : « description » manquante"));
    // The limit counts Unicode scalars, not bytes: "é" counts for one though it takes two bytes in
    // UTF-8.
    if (text::scalar_count(*description) > MAX_DESCRIPTION)
        return std::unexpected(
            fmt::format("frontmatter : description trop longue ({} caractères au plus)", MAX_DESCRIPTION));
    return Parsed{std::move(*name), std::move(*description), std::move(body)};
}

bool all_of(std::string_view s, auto pred) { return std::ranges::all_of(s, pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Four digits, "-", one or two digits, "-", one or two digits, then the end, a space or "t".
bool looks_like_date(std::string_view s) {
    std::size_t i = 0;
    // Consumes up to `max` digits from `i` and tells whether at least `min` were there. A further
    // digit stays in place for the next test to reject.
    auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (i < s.size() && n < max && is_digit(s[i])) ++i, ++n;
        return n >= min;
    };
    if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
    if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
    if (!digits(1, 2)) return false;
    // "2024-1-5" ends here and is a date; "2024-01-155" stops at its third day digit and is not.
    // The "t" is lowercase because the caller passes lowered text.
    return i == s.size() || s[i] == ' ' || s[i] == 't';
}

// Digits with an optional fraction (one digit at least), then an optional exponent.
bool looks_like_number(std::string_view s) {
    std::size_t i = 0, seen = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++seen;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++seen;
    }
    // `seen` counts digits on both sides of the point, so "1." and ".5" are numbers and "." alone
    // is not.
    if (seen == 0) return false;
    if (i == s.size()) return true;
    if (s[i++] != 'e') return false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // all_of is true for an empty view, so "1e" and "1e+" must be turned away before it.
    if (i == s.size()) return false;
    return all_of(s.substr(i), is_digit);
}

} // namespace

bool is_reserved(std::string_view name) { return std::ranges::find(RESERVED, name) != RESERVED.end(); }

std::expected<Parsed, Error> split_skill(std::string_view raw) {
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_scalar(raw, pos);
        if (c == '\t' || c == '\n') continue;
        // Only a CR directly before LF is accepted. "\r\r\n" is refused at its first CR, so the
        // copy made below holds no CR at all.
        if (c == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n') continue;
        if (refused_control(c))
            return std::unexpected(
                Error::invalid(fmt::format("caractère refusé dans un skill ({}) : retour chariot isolé, contrôle "
                                           "ou séparateur de ligne Unicode",
                                           code_point(c))));
    }
    std::string all;
    all.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) all.push_back(raw[i]);
    const std::string_view t = all;

    if (!t.starts_with("---\n"))
        return std::unexpected(
            Error::invalid(std::string("frontmatter YAML manquant (le fichier doit commencer par « --- »)")));
    std::string_view header, body;
    // An empty header needs its own case: the LF before its closing line is at index 3, ahead of
    // where the search below starts. The header stays empty, and parse_header answers that the
    // name is missing.
    if (t.substr(4).starts_with("---\n") || t == "---\n---") {
        body = t.size() > 8 ? t.substr(8) : std::string_view();
    } else {
        std::size_t from = 4;
        while (true) {
            const std::size_t close = t.find("\n---", from);
            if (close == std::string_view::npos)
                return std::unexpected(Error::invalid(std::string("frontmatter YAML non refermé (« --- » manquant)")));
            // `after` is the index just past the three dashes. For "---\nname: a\n---\nB", close
            // is 11 and after is 15, so the header is the 7 characters from index 4 and the body
            // starts at 16.
            const std::size_t after = close + 4;
            if (after == t.size() || t[after] == '\n') {
                header = t.substr(4, close - 4);
                body = after == t.size() ? std::string_view() : t.substr(after + 1);
                break;
            }
            // A line such as "----" or "--- x" does not close the header; the search resumes one
            // character further on.
            from = close + 1;
        }
    }
    // Only the header is searched for invisible characters; the body is left out of this test.
    for (std::size_t pos = 0; pos < header.size();) {
        const char32_t c = text::next_scalar(header, pos);
        if (base::outside_text::is_invisible(c))
            return std::unexpected(
                Error::invalid(fmt::format("frontmatter : caractère invisible refusé ({})", code_point(c))));
    }
    auto parsed = parse_header(header, std::string(body));
    if (!parsed) return std::unexpected(Error::invalid(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<std::string, Error> canonicalize(std::string_view name, std::string_view proposed) {
    auto too_big = [](std::size_t n) {
        return Error::too_large(fmt::format("skill trop gros : {} octets ({} au plus)", n, MAX_BYTES));
    };
    // Measured before any parsing, with CRLF still counted as two bytes, so a text can be refused
    // here even if its canonical form would fit.
    if (proposed.size() > MAX_BYTES) return std::unexpected(too_big(proposed.size()));
    if (is_reserved(name))
        return std::unexpected(Error::invalid(
            fmt::format("nom de skill réservé : {} (commande intégrée de Claude Code)", common::log::quoted(name))));
    auto parsed = split_skill(proposed);
    if (!parsed) return std::unexpected(parsed.error());
    // The line reported is counted from the start of the body, not of the file.
    if (auto line = shell_injection_line(parsed->body)) {
        common::log::warn("skill refusé : commande shell au chargement", {{"skill", name}, {"line", *line}});
        return std::unexpected(
            Error::invalid(fmt::format("skill refusé : la ligne {} du corps lance une commande shell au "
                                       "chargement (« !`…` » ou bloc « ```! ») — retire le « ! » ou mets la "
                                       "commande dans une consigne",
                                       *line)));
    }
    if (shell_injection_line(parsed->description)) {
        common::log::warn("skill refusé : commande shell dans la description", {{"skill", name}});
        return std::unexpected(
            Error::invalid(std::string("skill refusé : la description contient une commande shell « !`…` »")));
    }
    if (parsed->name != name)
        return std::unexpected(Error::invalid(fmt::format(
            "frontmatter : name {} ≠ nom du skill {}", common::log::quoted(parsed->name), common::log::quoted(name))));
    // The name would have to be quoted to stay text: "on", "123" and "1e5" are refused instead.
    if (name.find("---") != std::string_view::npos || is_yaml_non_string(name))
        return std::unexpected(Error::invalid(fmt::format(
            "nom de skill refusé : {} serait lu par YAML comme autre chose que du texte", common::log::quoted(name))));
    auto shown_name = emit_value(parsed->name);
    if (!shown_name) return std::unexpected(shown_name.error());
    auto shown_description = emit_value(parsed->description);
    if (!shown_description) return std::unexpected(shown_description.error());
    std::string canonical =
        fmt::format("---\nname: {}\ndescription: {}\n---\n{}", *shown_name, *shown_description, parsed->body);
    // The canonical text can be longer than the proposal, for instance by the two apostrophes
    // emit_value adds or the space after "name:".
    if (canonical.size() > MAX_BYTES) return std::unexpected(too_big(canonical.size()));
    auto again = split_skill(canonical);
    // Catches values that emit_value writes plainly but header_value refuses. The description
    // "rock'" given between double quotes is stored without them; read again, a plain value ending
    // in an apostrophe is an error, so the skill is refused here.
    if (!again || *again != *parsed)
        return std::unexpected(Error::invalid(
            std::string("frontmatter : le fichier canonique ne se relit pas à l'identique — valeur refusée")));
    return canonical;
}

std::expected<std::string, Error> emit_value(std::string_view v) {
    // v.empty() must come first, since front() and back() need a character. White space at either
    // end calls for quotes because header_value trims a plain value.
    const bool quote = v.empty() || INDICATORS.find(v.front()) != std::string_view::npos || v.front() == '\'' ||
                       v.front() == '"' || has_comment_or_mapping(v) || v.back() == ':' ||
                       text::is_white_space(first_scalar(v)) || text::is_white_space(last_scalar(v)) ||
                       is_yaml_non_string(v);
    if (!quote) return std::string(v);
    // An apostrophe inside would have to be doubled, which header_value does not accept; "l'index:
    // tout" is therefore refused, while "l'index" alone is written plain.
    if (v.find('\'') != std::string_view::npos)
        return std::unexpected(Error::invalid(
            std::string("frontmatter : une valeur qui exige des guillemets ne peut pas contenir « ' » (reformule)")));
    return fmt::format("'{}'", v);
}

bool is_yaml_non_string(std::string_view value) {
    if (value.empty()) return true;
    const std::string lower = text::ascii_lower(value);
    for (std::string_view word : {"y", "n", "~", "no", "on", "yes", "off", "null", "true", "false"})
        if (lower == word) return true;
    // Underscores may separate digits in a YAML number, so "1_000" is tested as "1000".
    std::string bare;
    for (char c : lower)
        if (c != '_') bare.push_back(c);
    std::string_view r = bare;
    if (r.starts_with('+') || r.starts_with('-')) r.remove_prefix(1);
    if (r == ".inf" || r == ".nan") return true;
    // The size test matters because all_of accepts an empty rest: a bare "0x" is text, "0x1f" is a
    // number.
    if (r.starts_with("0x")) return r.size() > 2 && all_of(r.substr(2), is_hex);
    if (r.starts_with("0b") && r.size() > 2 && all_of(r.substr(2), [](char c) { return c == '0' || c == '1'; }))
        return true;
    // Takes `lower` rather than `r`, which has lost its sign: "-2024-01-15" is not a date.
    if (looks_like_date(lower)) return true;
    if (r.starts_with("0o")) return r.size() > 2 && all_of(r.substr(2), [](char c) { return c >= '0' && c <= '7'; });
    return looks_like_number(r);
}

std::optional<std::size_t> shell_injection_line(std::string_view body) {
    std::size_t number = 0;
    for (std::string_view line : text::split(body, '\n')) {
        ++number;
        std::size_t pos = 0;
        // `prev` and `leading` start afresh on each line and open fences are not tracked, so an
        // inline command inside a code block is reported like one outside.
        char32_t prev = 0;
        bool leading = true;
        while (pos < line.size()) {
            const std::size_t at = pos;
            const char32_t c = text::next_scalar(line, pos);
            if (leading && !text::is_white_space(c)) {
                leading = false;
                if (c == '`' || c == '~') {
                    std::size_t run = at;
                    while (run < line.size() && line[run] == line[at]) ++run;
                    // Three or more of the same sign open a fence, indented or not. White space
                    // before the "!" is skipped, so "``` !" is reported, but "```sh !" is not, as
                    // its first character after the fence is "s".
                    if (run - at >= 3) {
                        std::string_view rest = line.substr(run);
                        std::size_t skip = 0;
                        while (skip < rest.size()) {
                            std::size_t next = skip;
                            if (!text::is_white_space(text::next_scalar(rest, next))) break;
                            skip = next;
                        }
                        if (rest.substr(skip).starts_with('!')) return number;
                    }
                }
            }
            // The "!" must start the line or follow white space: "voir !`ls`" is reported,
            // "voir!`ls`" is not.
            if (c == '!' && pos < line.size() && line[pos] == '`' && (at == 0 || text::is_white_space(prev)))
                return number;
            prev = c;
        }
    }
    return std::nullopt;
}

bool is_real_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace dudove::skills
