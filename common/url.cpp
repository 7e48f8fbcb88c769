/*
 * Parses an absolute URL into a Url and writes it back as text. parse() trims the input and drives
 * a state machine over its bytes, collecting a component in a buffer until a delimiter ends it.
 * Host text goes to parse_host, which tells IPv6, opaque, IPv4 and domain hosts apart and returns
 * their normalised form. Components are encoded as they are stored, so href() and origin() just
 * join fields and must not encode again. Any failure ends the parse with the same error, and no
 * partial Url is returned.
 */
#include "common/url.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace common::url {

namespace {

Error failed() { return Error::invalid("URL invalide"); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it after is_hex. Setting bit 0x20 folds upper case to lower: 'B' becomes 'b', which gives
// 11.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Compares exactly, so the scheme must already be in lower case, as parse() stores it.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets, each a superset of the one before it. Bytes of non-ASCII code points
// are in every set.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The first test covers controls, DEL and every byte of a multi-byte UTF-8 character. The rest
// depends on the set: an apostrophe is encoded in SpecialQuery but not in Path, a backquote in
// Fragment but not in Query.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return any(" \"<>`");
    case Set::Query: return any(" \"#<>");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?`{}");
    case Set::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// '%' is in none of the sets, so escapes already present survive and are not encoded twice: "a%20b
// c" becomes "a%20b%20c" with Set::Path.
void encode_into(std::string& out, std::string_view bytes, Set set) {
    for (unsigned char c : bytes) {
        if (in_set(c, set)) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the '%' stays as it is, so "%41%zz"
        // gives "A%zz". Skipping past the digits means one level is decoded: "%2541" gives "%41".
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

namespace {

bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': return true;
    default: return false;
    }
}

// parse_host applies this after decoding once, so a '%' still there is refused: "%2541.com" has
// become "%41.com" by then.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal; "0x" alone is zero. Values past 2^32
// are held at 2^32 + 1: too large either way.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    // An empty part is no number, which is what makes "1..2" fail as an address.
    if (in.empty()) return std::nullopt;
    int radix = 10;
    // The length test leaves a lone "0" decimal. "010" is octal and gives 8, "08" is refused, and
    // "0x" has no digits left, so the loop never runs and the value stays 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : in) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Clamping at each digit keeps the next multiplication within 64 bits however long the
        // part is.
        if (value > (1ULL << 32)) value = (1ULL << 32) + 1;
    }
    return value;
}

// Decides whether parse_host must read the host as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts.
bool ends_in_number(std::string_view host) {
    auto parts = text::split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = text::split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // Besides refusing longer addresses, this keeps the shift counts below from going negative.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the shortened form with brackets. `piece` counts
// the 16-bit pieces passed so far; `compress` is the index just after the "::", or -1 while none
// was seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Gives '\0' past the end, so the lookups below need no bounds check of their own.
    const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" itself stands for at least one zero piece, hence the increment before storing.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each gap undecided.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits before the dot were read as hexadecimal; step back to read them again as
            // decimal.
            p -= static_cast<std::size_t>(length);
            // A dotted address fills two pieces, so at most six may come before it.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int n = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = n;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A lone colon at the end is refused, as in "1:". In "1::" a second colon follows, and
            // the next turn takes it as the compression.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after the "::" to the end, leaving zeros in the gap. For "1::2",
        // compress is 2 and piece 3, so one swap brings the 2 from index 2 to index 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 is written
        // "[1::2:0:0:3:4]".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A piece written earlier has already added its colon, so one more completes the "::";
            // at the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

struct Host {
    std::string text;
    HostKind kind;
};

// Plain ASCII without an "xn--" label needs nothing but lower case, which avoids loading ICU's
// domain data. An "xn--" label goes to ICU even though it is ASCII, so that its encoded content is
// checked.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    bool ace = false;
    for (std::string_view label : text::split(domain, '.'))
        if (label.size() >= 4 && text::ascii_iequals(label.substr(0, 4), "xn--")) ace = true;
    std::optional<std::string> out;
    if (ascii && !ace)
        out = text::ascii_lower(domain);
    else
        out = unicode::idna_to_ascii(domain);
    // Mapping can remove everything: a name made of a soft hyphen alone comes out empty and is no
    // host.
    if (!out || out->empty()) return std::nullopt;
    return out;
}

// `opaque` is set for schemes that are not special: such a host is not decoded or mapped, merely
// checked and encoded. Brackets are looked at first, because both other branches forbid them.
std::optional<Host> parse_host(std::string_view in, bool opaque) {
    if (in.starts_with('[')) {
        if (!in.ends_with(']')) return std::nullopt;
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return std::nullopt;
        return Host{std::move(*v6), HostKind::Ipv6};
    }
    if (opaque) {
        for (unsigned char c : in)
            if (forbidden_host(c)) return std::nullopt;
        std::string out;
        encode_into(out, in, Set::C0);
        const HostKind kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
        return Host{std::move(out), kind};
    }
    // Decoding comes before mapping, so "%65xample.com" and "example.com" are the same host. The
    // forbidden characters are tested after the mapping because it can bring them in: a full-width
    // slash turns into "/".
    const std::string domain = text::utf8_lossy(percent_decode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    // From here it is an IPv4 address or a failure; such a host never falls back to being a
    // domain.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return Host{std::move(*v4), HostKind::Ipv4};
    }
    return Host{std::move(*ascii), HostKind::Domain};
}

bool windows_drive(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive(std::string_view s) { return windows_drive(s) && s[1] == ':'; }

// Escapes stay as typed in the path buffer, so an escaped dot has to be recognised in this form:
// "/a/%2e%2e/b" ends up as "/b".
bool single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
           text::ascii_iequals(s, "%2e%2e");
}

enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

void shorten(Url& u) {
    if (u.scheme == "file" && u.path.size() == 1 && normalized_windows_drive(u.path[0])) return;
    if (!u.path.empty()) u.path.pop_back();
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::origin() const {
    if (scheme == "blob") {
        if (!opaque_path) return "null";
        const auto inner = parse(*opaque_path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (!special() || scheme == "file" || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += *opaque_path;
    } else {
        // Without a host, a path beginning with an empty segment would be written "//p" and read
        // back as host "p". The "/." prevents that: segments "" and "p" under scheme "x" give
        // "x:/.//p".
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, Error> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and every tab and line break inside.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    const std::string input = text::is_valid_utf8(cleaned) ? std::move(cleaned) : text::utf8_lossy(cleaned);

    Url u;
    State state = State::SchemeStart;
    // Shared by the states, so each empties it before handing on, unless the next one is meant to
    // continue with its content.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();
    // Positions are in bytes: every character the machine looks at is ASCII, and the others are
    // copied or encoded byte by byte.
    for (std::ptrdiff_t p = 0;; ++p) {
        // The end gets a turn of its own, so that states can store what they have collected. The
        // input may itself contain a zero byte, so `c` being '\0' does not prove the end; `eof`
        // does.
        const bool eof = static_cast<std::size_t>(p) >= n;
        const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
        const std::string_view rest =
            eof ? std::string_view{} : std::string_view(input).substr(static_cast<std::size_t>(p) + 1);
        const bool special = u.special();
        switch (state) {
        case State::SchemeStart:
            if (!eof && is_alpha(c)) {
                buffer += static_cast<char>(c | 0x20);
                state = State::Scheme;
            } else {
                return std::unexpected(failed());
            }
            break;
        case State::Scheme:
            if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer += is_alpha(c) ? static_cast<char>(c | 0x20) : c;
            } else if (!eof && c == ':') {
                u.scheme = std::move(buffer);
                buffer.clear();
                // `special` was computed before the scheme was stored, so this turn has to ask the
                // Url again.
                if (u.scheme == "file")
                    state = State::File;
                else if (u.special())
                    state = State::SpecialAuthoritySlashes;
                else if (rest.starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    // No slash follows the scheme, as in "mailto:a@b": the path is one string and
                    // is not split into segments.
                    u.opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                return std::unexpected(failed()); // no base to resolve against
            }
            break;
        case State::SpecialAuthoritySlashes:
            if (c == '/' && rest.starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (eof || (c != '/' && c != '\\')) {
                state = State::Authority;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/' && !eof) {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Authority:
            if (!eof && c == '@') {
                // Another '@' means that the previous one belonged to the credentials. For
                // "a@b@host" the buffer becomes "%40b", and the user name ends as "a%40b".
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    // The first colon alone separates name and password; later ones are encoded,
                    // so "u:p:q@h" has the password "p%3Aq".
                    if (buffer[i] == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    encode_into(password_token_seen ? u.password : u.username, std::string_view(buffer).substr(i, 1),
                                Set::Userinfo);
                }
                buffer.clear();
            } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::unexpected(failed());
                // The buffer holds what follows the last '@', which is the host and port. Going
                // back by its length plus one lets the loop's increment land on its first byte, so
                // the Host state reads it again.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += c;
            }
            break;
        case State::Host:
            // Inside brackets a colon belongs to the IPv6 address and does not start the port.
            if (!eof && c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::unexpected(failed());
                auto host = parse_host(buffer, !special);
                if (!host) return std::unexpected(failed());
                u.host = std::move(host->text);
                u.host_kind = host->kind;
                buffer.clear();
                state = State::Port;
            } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                if (special && buffer.empty()) return std::unexpected(failed());
                auto host = parse_host(buffer, !special);
                if (!host) return std::unexpected(failed());
                u.host = std::move(host->text);
                u.host_kind = host->kind;
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += c;
            }
            break;
        case State::Port:
            if (!eof && is_digit(c)) {
                buffer += c;
            } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    unsigned long value = 0;
                    for (char d : buffer) {
                        value = value * 10 + static_cast<unsigned long>(d - '0');
                        // Testing after each digit keeps a long port from overflowing, and leading
                        // zeros do no harm: "0080" is 80.
                        if (value > 65535) return std::unexpected(failed());
                    }
                    const auto port = static_cast<std::uint16_t>(value);
                    if (default_port(u.scheme) != port) u.port = port;
                    else u.port.reset();
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return std::unexpected(failed());
            }
            break;
        case State::File:
            u.host = "";
            u.host_kind = HostKind::Empty;
            if (!eof && (c == '/' || c == '\\')) {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileSlash:
            if (!eof && (c == '/' || c == '\\')) {
                state = State::FileHost;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileHost:
            if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                // The buffer is deliberately not emptied on this branch, since the Path state goes
                // on to store it as a segment.
                if (windows_drive(buffer)) {
                    state = State::Path; // "file://C:/x": the drive is the path's first segment
                } else if (buffer.empty()) {
                    u.host = "";
                    u.host_kind = HostKind::Empty;
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return std::unexpected(failed());
                    if (host->text == "localhost") {
                        u.host = "";
                        u.host_kind = HostKind::Empty;
                    } else {
                        u.host = std::move(host->text);
                        u.host_kind = host->kind;
                    }
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += c;
            }
            break;
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (eof || (c != '/' && c != '\\')) --p;
            } else if (!eof && c == '?') {
                u.query = "";
                state = State::Query;
            } else if (!eof && c == '#') {
                u.fragment = "";
                state = State::Fragment;
            } else if (!eof) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;
        case State::Path:
            if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = !eof && (c == '/' || (special && c == '\\'));
                if (double_dot(buffer)) {
                    shorten(u);
                    // With no slash after the "..", an empty segment keeps the path ending in one:
                    // "/a/b/.." gives "/a/".
                    if (!slash) u.path.emplace_back();
                } else if (single_dot(buffer) && !slash) {
                    u.path.emplace_back();
                } else if (!single_dot(buffer)) {
                    if (u.scheme == "file" && u.path.empty() && windows_drive(buffer)) buffer[1] = ':';
                    u.path.push_back(buffer);
                }
                buffer.clear();
                if (!eof && c == '?') {
                    u.query = "";
                    state = State::Query;
                } else if (!eof && c == '#') {
                    u.fragment = "";
                    state = State::Fragment;
                }
            } else {
                encode_into(buffer, std::string_view(&c, 1), Set::Path);
            }
            break;
        case State::OpaquePath:
            if (!eof && c == '?') {
                u.query = "";
                state = State::Query;
            } else if (!eof && c == '#') {
                u.fragment = "";
                state = State::Fragment;
            } else if (!eof) {
                encode_into(*u.opaque_path, std::string_view(&c, 1), Set::C0);
            }
            break;
        case State::Query:
            if (eof || c == '#') {
                // The query is encoded in one go at its end; special schemes also encode the
                // apostrophe, so "it's" becomes "it%27s".
                encode_into(*u.query, buffer, special ? Set::SpecialQuery : Set::Query);
                buffer.clear();
                if (!eof) {
                    u.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += c;
            }
            break;
        case State::Fragment:
            if (!eof) encode_into(*u.fragment, std::string_view(&c, 1), Set::Fragment);
            break;
        }
        // A state that stepped back at the end reads the end again.
        if (p >= static_cast<std::ptrdiff_t>(n)) break;
    }
    return u;
}

// Encodes raw text as a form value. Unlike encode_into it escapes '%' as well, so passing text
// that is already encoded would encode it twice. "a b&c" gives "a+b%26c", and "é" gives "%C3%A9",
// byte by byte.
std::string form_value(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') out.push_back('+');
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace common::url
