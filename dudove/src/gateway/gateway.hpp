#pragma once
// The daemon's Telegram gateway, as far as the daemon's state and routes reach it. No bot runs
// yet: nothing is delivered, and the flags of an approval are computed from its texts alone.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdint>

#include "events/msg.hpp"
#include "policy/approvals.hpp"
#include "tasks/task.hpp"
#include "telegram/profile.hpp"

namespace dudove::runner {
struct Ctx;
struct Runners;
} // namespace dudove::runner

namespace dudove::telegram {

inline constexpr std::string_view PUBLIC_BOT_API = "https://api.telegram.org";

// Where the Bot API is reached (KESTRUNE_TELEGRAM_API in tests), without trailing "/".
struct TgEnv {
    std::string api_base = std::string(PUBLIC_BOT_API);
    // KESTRUNE_TELEGRAM_API as given (not trimmed), or the public endpoint when it is unset,
    // not UTF-8 or blank; an override is logged by its scheme and host only.
    static TgEnv from_env();
    // The base with every trailing "/" removed.
    static TgEnv with_base(std::string_view base);
};

// Where a background result goes: the group (when one is set), the owner's private chat, or
// nowhere; a task's own setting.
using tasks::Deliver;

struct AppFlags {
    bool card = false;       // the Telegram card cannot show the request whole
    bool recordable = false; // an "always" answer can record a safe permanent rule
};

class Gateway {
public:
    static std::shared_ptr<Gateway> start(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<runner::Runners> runners,
                                          TgEnv env);

    // An information notice from the agent to the owner; true when its bot took it. No bot runs
    // yet: the notice is kept in the agent's conversation and false is answered.
    bool notify_owner(std::string_view agent, std::string_view text);
    // True when the agent's bot took the Markdown text for the destination.
    bool deliver_background(std::string_view agent, Deliver deliver, std::string_view text);
    AppFlags app_flags(const permissions::Pending& p) const;

    // Hands the change to the agent's bot; without a bot, nothing happens.
    void push_profile(std::string_view agent, const profile::Change& change);
    // Removes the agent's bot and its token; whether a bot was running.
    std::expected<bool, std::string> remove_bot(std::string_view agent);
    // Stops the agent's bot in memory; its token stays.
    void stop_bot(std::string_view agent);
    // True when the line went to the owner through the Chief's bot.
    bool chief_line(std::string_view text);

    // Where an app message to the agent is copied on Telegram; none while no bot runs.
    std::optional<events::Origin> app_mirror_target(std::string_view agent) const;

    // Copies of the owner's app messages to the agent's Telegram conversation. No bot runs yet:
    // there is no conversation to copy them to, and nothing is sent.
    void app_mirror_send(std::string_view agent, std::int64_t chat, std::string_view text);
    void mirror_too_big(std::string_view agent, std::int64_t chat, const std::vector<std::string>& names);
    void mirror_app_files(std::string_view agent, std::int64_t chat,
                          const std::vector<std::pair<std::string, std::string>>& files);

private:
    Gateway(std::shared_ptr<runner::Ctx> ctx, TgEnv env) : ctx_(std::move(ctx)), env_(std::move(env)) {}

    std::shared_ptr<runner::Ctx> ctx_;
    TgEnv env_;
};

// The card's detail is cut past this many characters.
inline constexpr std::size_t CARD_DETAIL_MAX = 600;

} // namespace dudove::telegram
