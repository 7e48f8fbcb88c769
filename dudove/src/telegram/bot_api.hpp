#pragma once
// The Telegram Bot API client of one bot. Every call blocks its thread up to its own deadline and
// ends in the method's result or one TgError. The token is part of every URL, so no URL is ever
// logged and every text that quotes the server, the network or the file system is scrubbed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace dudove::telegram {

using common::json::Json;

// Used when KESTRUNE_TELEGRAM_API is not set.
inline constexpr std::string_view PUBLIC_BASE = "https://api.telegram.org";

struct TgError {
    enum class Kind { Api, Network, Local };
    Kind kind = Kind::Local;
    // Api: the description (scrubbed, "sans description" when the answer had none); Network and
    // Local: what failed.
    std::string text;
    std::uint16_t code = 0;                 // Api only: "error_code", else the HTTP status
    std::optional<std::uint64_t> retry_after; // Api only, seconds
    std::optional<std::int64_t> migrate_to;   // Api only, the group's new chat id

    static TgError api(std::uint16_t code, std::string description, std::optional<std::uint64_t> retry_after = {},
                       std::optional<std::int64_t> migrate_to = {}) {
        return {Kind::Api, std::move(description), code, retry_after, migrate_to};
    }
    static TgError network(std::string text) { return {Kind::Network, std::move(text), 0, {}, {}}; }
    static TgError local(std::string text) { return {Kind::Local, std::move(text), 0, {}, {}}; }

    // "telegram {code} : {description}", "réseau : {text}" or the text alone.
    std::string display() const;
    bool operator==(const TgError&) const = default;
};

struct BotMe {
    std::int64_t id = 0;
    std::string username;
    bool can_read_all_group_messages = false;
    bool can_join_groups = false;
    bool operator==(const BotMe&) const = default;
};

struct TgFile {
    std::string file_path;
    std::optional<std::uint64_t> file_size;
};

struct Multipart {
    std::string content_type;
    std::string body;
};

// The body of an upload: text fields in order, then one file part.
Multipart multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file_field,
                    std::string_view file_name, std::string_view data);

// The refusal of a base address, or nothing with whether plain HTTP is allowed for it.
std::expected<bool, std::string> check_base(std::string_view base);

class BotApi {
public:
    template <class T>
    using Result = std::expected<T, TgError>;

    // Overall deadline of a download.
    static constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{180'000};

    // Never fails: a refused base gives a client whose every call fails with the refusal.
    static std::shared_ptr<BotApi> create(std::string_view base, std::string token,
                                          std::chrono::milliseconds download_timeout = DOWNLOAD_TIMEOUT);
    ~BotApi();
    BotApi(const BotApi&) = delete;
    BotApi& operator=(const BotApi&) = delete;

    const std::string& base() const { return base_; }
    const std::optional<std::string>& config_error() const { return config_error_; }

    // The text made safe to log: the token, and its secret half alone, replaced by "«jeton»", then
    // secrets masked.
    std::string scrub(std::string_view text) const;

    Result<std::vector<Json>> get_updates(std::int64_t offset, std::uint32_t timeout_s) const;
    // The same long poll, cut short as soon as `stop` is requested (an error then).
    Result<std::vector<Json>> get_updates(std::int64_t offset, std::uint32_t timeout_s, std::stop_token stop) const;
    Result<void> confirm_updates(std::int64_t offset) const;
    Result<std::int64_t> send_message(std::int64_t chat_id, std::string_view text, bool html,
                                      std::optional<std::int64_t> reply_to,
                                      const std::optional<Json>& keyboard) const;
    Result<void> edit_message(std::int64_t chat_id, std::int64_t message_id, std::string_view text, bool html) const;
    Result<void> set_reaction(std::int64_t chat_id, std::int64_t message_id, std::string_view emoji) const;
    Result<void> answer_callback(std::string_view callback_query_id, std::optional<std::string_view> text) const;
    Result<Json> get_chat_member(std::int64_t chat_id, std::int64_t user_id) const;
    Result<void> send_chat_action(std::int64_t chat_id) const;
    Result<void> set_my_name(std::string_view name) const;
    Result<void> set_my_short_description(std::string_view text) const;
    Result<BotMe> get_me() const;
    Result<TgFile> get_file(std::string_view file_id) const;
    Result<void> set_my_profile_photo(std::string_view jpeg) const;
    Result<std::int64_t> send_file(std::int64_t chat_id, const std::filesystem::path& path,
                                   std::optional<std::string_view> caption, std::optional<std::int64_t> reply_to) const;
    // A stop requested on `cut` ends the transfer within about a second (an error then).
    Result<std::string> download(std::string_view file_path, std::uint64_t max_bytes, std::stop_token cut = {}) const;
    // Any method: the "result" value of its answer.
    Result<Json> call_within(std::string_view method, const Json& params, std::chrono::milliseconds timeout) const;

    // The deadline of an upload of `size` bytes, in seconds: one more per 100 KiB above 60.
    static std::uint64_t upload_deadline_s(std::uint64_t size, std::uint64_t cap);

private:
    struct Share;
    struct Reply;
    BotApi() = default;
    // `stop` makes the call a long poll cut at once on the bot's shared poll handle; `cut` only
    // checks, at curl's progress ticks, whether the caller gave up.
    Reply perform(const std::string& url, const std::string* body, std::string_view content_type,
                  std::chrono::milliseconds timeout, std::uint64_t max_body, const std::stop_token* stop = nullptr,
                  const std::stop_token* cut = nullptr) const;
    Result<Json> decode(const Reply& reply) const;
    TgError api_error(long status, const Json& answer) const;
    TgError transport(const Reply& reply) const;
    Result<Json> post(std::string_view method, const std::string& body, std::string_view content_type,
                      std::chrono::milliseconds timeout, const std::stop_token* stop = nullptr) const;

    std::string base_;
    std::string token_;
    std::optional<std::string> config_error_;
    bool plain_http_ = false;
    std::chrono::milliseconds download_timeout_ = DOWNLOAD_TIMEOUT;
    std::unique_ptr<Share> share_; // connections, TLS sessions and names kept for this bot
};

} // namespace dudove::telegram
