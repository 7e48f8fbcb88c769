#pragma once
// Connection links for the owner's social accounts, asked of the Post for Me service. The API key
// is read afresh for each link, held only while the link is generated, and never logged.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dudove::chief::link {

struct Conf {
    std::string api; // base address, no trailing "/"
    std::vector<std::filesystem::path> env_files;

    // KESTRUNE_POSTFORME_API and KESTRUNE_POSTFORME_ENV, read at each call.
    static Conf from_env();
};

// What failed, and what the owner should do next.
struct Failure {
    std::string what;
    std::string hint;

    bool operator==(const Failure&) const = default;
};

Failure fail(std::string what, std::string hint);

// (platform identifier, account name) from what an agent wrote; invalid naming the field refused.
std::expected<std::pair<std::string, std::string>, common::Error> check(std::string_view platform,
                                                                         std::string_view account);
// "lien de connexion {platform} @{account}"
std::string besoin(std::string_view platform, std::string_view account);
// Only text written by `besoin` parses back.
std::optional<std::pair<std::string, std::string>> parse_besoin(std::string_view text);
// "Instagram", "TikTok Business"…; "?" for anything else.
std::string_view display(std::string_view platform);

// The API key, wiped from memory when dropped. Never copied, never logged.
class Key {
public:
    explicit Key(std::string_view bytes);
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&&) = delete;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::string_view view() const { return bytes_; }

private:
    std::string bytes_;
};

// POSTFORME_API_KEY from the first of the env files that holds one.
std::expected<Key, Failure> read_key(const Conf& conf);

// The connection link, after at most two HTTP calls of 20 seconds each.
std::expected<std::string, Failure> generate(const Conf& conf, std::string_view platform, std::string_view account);

} // namespace dudove::chief::link
