#pragma once
// Reading a `claude` login command's terminal output: a bounded window of the raw bytes and the
// recognisers of the sign-in link, the long-lived OAuth token and a refused code's reason. The
// recognisers are pure: while the output goes on, a match that touches the end of the text is
// not taken, since the rest of it may still be on its way.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dudove::login {

// The sign-in domains of Claude's maker (a subdomain of one counts).
inline constexpr std::string_view SIGN_IN_DOMAINS[] = {"claude.ai", "claude.com", "anthropic.com"};

std::optional<std::string> link_in(std::string_view text, bool at_end);
std::optional<std::string> token_in(std::string_view text, bool at_end);
std::optional<std::string> refusal_in(std::string_view text, bool at_end);

class Scanner {
public:
    static constexpr std::size_t MAX_BYTES = 65536;

    // The bytes as UTF-8 (an incomplete sequence at the very end left out, other invalid ones
    // replaced) without terminal control sequences.
    static std::string text(std::string_view bytes);

    void append(std::string_view chunk);
    std::size_t size() const { return buffer_.size(); }

    std::optional<std::size_t> token_start() const { return token_start_; }
    void set_token_start(std::size_t at) { token_start_ = at; }
    std::size_t refusal_start() const { return refusal_start_; }
    void set_refusal_start(std::size_t at) { refusal_start_ = at; }

    std::string whole_text() const;
    std::optional<std::string> token_text() const;
    std::string refusal_text() const;

    std::optional<std::string> token() const;
    std::optional<std::string> token_at_eof() const;
    std::optional<std::string> link_at_eof() const;
    std::optional<std::string> refusal_at_eof() const;

private:
    std::string buffer_;
    std::optional<std::size_t> token_start_;
    std::size_t refusal_start_ = 0;
};

} // namespace dudove::login
