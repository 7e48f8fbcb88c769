#include "gateway/gateway.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/json.hpp"
#include "events/message_log.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "base/checks.hpp"
#include "telegram/texts.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

// Scheme and host only: a path may hold a token and user information a password.
std::string loggable_base(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return "?";
    std::string_view host = url.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return std::string(url.substr(0, sep)) + "://" + std::string(host);
}

} // namespace

TgEnv TgEnv::with_base(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    TgEnv env;
    env.api_base = std::string(base);
    return env;
}

TgEnv TgEnv::from_env() {
    std::string_view base = PUBLIC_BOT_API;
    if (const char* value = std::getenv("KESTRUNE_TELEGRAM_API");
        value && common::text::is_valid_utf8(value) && !common::text::trim(value).empty())
        base = value;
    if (base != PUBLIC_BOT_API)
        log::warn("telegram: API Bot surchargée par KESTRUNE_TELEGRAM_API", {{"base", loggable_base(base)}});
    return with_base(base);
}

std::shared_ptr<Gateway> Gateway::start(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<runner::Runners>,
                                        TgEnv env) {
    return std::shared_ptr<Gateway>(new Gateway(std::move(ctx), std::move(env)));
}

bool Gateway::notify_owner(std::string_view agent, std::string_view text) {
    log::info("telegram: avis d'information non envoyé (pas de bot pour cet agent) — gardé au fil", {{"agent", agent}});
    const auto dir = ctx_->home.agent_dir(agent);
    std::error_code ec;
    if (!ctx_->bus || !std::filesystem::is_directory(dir, ec)) {
        log::warn("[fil] avis Telegram non gardé au fil (agent introuvable)", {{"agent", agent}});
        return false;
    }
    events::post(*ctx_->bus, dir, agent, events::Msg::notice(std::string(text), std::nullopt));
    return false;
}

bool Gateway::deliver_background(std::string_view agent, Deliver deliver, std::string_view text) {
    if (deliver == Deliver::None) return false;
    // No bot runs yet: the text is only kept in the agent's conversation.
    const auto dir = ctx_->home.agent_dir(agent);
    std::error_code ec;
    if (ctx_->bus && std::filesystem::is_directory(dir, ec))
        events::post(*ctx_->bus, dir, agent, events::Msg::notice(std::string(text), std::nullopt));
    return false;
}

void Gateway::push_profile(std::string_view agent, const profile::Change&) {
    log::debug("telegram: pas de bot — profil non poussé", {{"agent", agent}});
}

std::expected<bool, std::string> Gateway::remove_bot(std::string_view) { return false; }

void Gateway::stop_bot(std::string_view) {}

bool Gateway::chief_line(std::string_view) { return false; }

std::optional<events::Origin> Gateway::app_mirror_target(std::string_view) const { return std::nullopt; }

namespace {

bool card_hides_something(const permissions::Pending& p) {
    if (common::text::scalar_count(p.detail) > CARD_DETAIL_MAX) return true;
    if (texts::reveal_format_chars(p.summary).second || texts::reveal_format_chars(p.detail).second) return true;
    return common::redact::redact(p.summary) != p.summary || common::redact::redact(p.detail) != p.detail;
}

bool network_host_ok(std::string_view detail) {
    auto parsed = common::json::parse(detail);
    if (!parsed || !parsed->is_object()) return false;
    auto host = parsed->find("host");
    if (host == parsed->end() || !host->is_string()) return false;
    const auto& h = host->get_ref<const std::string&>();
    return !h.empty() && store::validate_host(h).has_value() && !store::is_local_or_private_host(h);
}

} // namespace

AppFlags Gateway::app_flags(const permissions::Pending& p) const {
    if (permissions::always_ask(p.tool)) return {card_hides_something(p), false};
    if (p.tool == "SandboxNetworkAccess") return {false, network_host_ok(p.detail)};
    auto record = store::get(ctx_->home, p.agent);
    if (!record) {
        log::warn("telegram: config illisible — « toujours » non proposé", {{"agent", p.agent}, {"error", record.error()}});
        return {false, false};
    }
    return {false, permissions::always_pattern(p.tool, p.digest, record->sensitive_patterns).has_value()};
}

void Gateway::app_mirror_send(std::string_view, std::int64_t, std::string_view) {}

void Gateway::mirror_too_big(std::string_view, std::int64_t, const std::vector<std::string>&) {}

void Gateway::mirror_app_files(std::string_view, std::int64_t, const std::vector<std::pair<std::string, std::string>>&) {}

} // namespace dudove::telegram
