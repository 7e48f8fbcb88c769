#include "passes/login_scanner.hpp"

#include "store/accounts.hpp"
#include "common/text.hpp"
#include "common/pty.hpp"

namespace dudove::login {

namespace {

bool link_stop(char32_t c) { return common::text::is_white_space(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

bool allowed_host(std::string_view raw) {
    const std::string host = common::text::ascii_lower(raw);
    for (std::string_view domain : SIGN_IN_DOMAINS) {
        if (host == domain) return true;
        if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::optional<std::string> link_in(std::string_view text, bool at_end) {
    constexpr std::string_view scheme = "https://";
    for (std::size_t at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
        std::size_t end = at;
        bool stopped = false;
        while (end < text.size()) {
            std::size_t next = end;
            char32_t c = common::text::next_scalar(text, next);
            if (link_stop(c)) {
                stopped = true;
                break;
            }
            end = next;
        }
        if (!stopped && !at_end) continue;
        std::string_view candidate = text.substr(at, end - at);
        std::string_view rest = candidate.substr(scheme.size());
        std::string_view host = rest.substr(0, rest.find_first_of("/?:#"));
        if (!allowed_host(host)) continue;
        if (candidate.size() < 17) continue;
        return std::string(candidate);
    }
    return std::nullopt;
}

std::optional<std::string> token_in(std::string_view text, bool at_end) {
    const std::string_view prefix = accounts::TOKEN_PREFIX;
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        std::size_t end = at;
        while (end < text.size() && token_char(text[end])) ++end;
        if (end == text.size() && !at_end) continue;
        std::size_t len = end - at;
        if (len >= accounts::TOKEN_MIN && len <= accounts::TOKEN_MAX) return std::string(text.substr(at, len));
    }
    return std::nullopt;
}

std::optional<std::string> refusal_in(std::string_view text, bool at_end) {
    constexpr std::string_view marker = "OAuth error:";
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos && !at_end) return std::nullopt;
    std::string_view line = rest.substr(0, eol);
    if (std::size_t press = line.find("Press Enter"); press != std::string_view::npos) line = line.substr(0, press);
    std::string reason(common::text::take_scalars(common::text::trim(line), 160));
    if (reason.empty()) return std::string("code refusé");
    return reason;
}

std::string Scanner::text(std::string_view bytes) {
    // Leave out a multi-byte sequence cut by the end of the output so far.
    std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue; // a continuation byte: look further back
        std::size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
        if (need > back) bytes = bytes.substr(0, n - back);
        break;
    }
    return common::pty::strip_ansi(common::text::utf8_lossy(bytes));
}

void Scanner::append(std::string_view chunk) {
    buffer_.append(chunk);
    if (buffer_.size() <= MAX_BYTES) return;
    std::size_t dropped = buffer_.size() - MAX_BYTES;
    buffer_.erase(0, dropped);
    if (token_start_) *token_start_ = *token_start_ > dropped ? *token_start_ - dropped : 0;
    refusal_start_ = refusal_start_ > dropped ? refusal_start_ - dropped : 0;
}

std::string Scanner::whole_text() const { return text(buffer_); }

std::optional<std::string> Scanner::token_text() const {
    if (!token_start_) return std::nullopt;
    return text(std::string_view(buffer_).substr(std::min(*token_start_, buffer_.size())));
}

std::string Scanner::refusal_text() const {
    return text(std::string_view(buffer_).substr(std::min(refusal_start_, buffer_.size())));
}

std::optional<std::string> Scanner::token() const {
    auto t = token_text();
    if (!t) return std::nullopt;
    return token_in(*t, false);
}

std::optional<std::string> Scanner::token_at_eof() const {
    auto t = token_text();
    if (!t) return std::nullopt;
    return token_in(*t, true);
}

std::optional<std::string> Scanner::link_at_eof() const { return link_in(whole_text(), true); }

std::optional<std::string> Scanner::refusal_at_eof() const { return refusal_in(refusal_text(), true); }

} // namespace dudove::login
