/*
 * Brings the Telegram gateway up and down and keeps one bot per agent, each with a polling thread
 * and a media thread. Startup loads the settings, opens the outbox and expires old approvals
 * before a bot runs; the destructor stops the threads and then writes the settings a last time.
 * Bots live in a shared table, settings behind a mutex, and tokens in the configuration store. A
 * token handed over to the app is parked there until it is confirmed, which clears it, or
 * cancelled, which restores it and starts the bot again. Small checks on users, tokens and
 * approval cards complete the code.
 */
#include "gateway/gateway.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/json.hpp"
#include "events/message_log.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "base/checks.hpp"
#include "telegram/admin.hpp"
#include "telegram/config.hpp"
#include "base/outside_text.hpp"
#include "base/host.hpp"

namespace dudove::telegram {

namespace log = common::log;
using common::Error;

namespace {

// Scheme and host only: a path may hold a token and user information a password.
std::string loggable_base(std::string_view url) {
    const std::size_t sep = url.find("://");
    // Without a scheme the parts cannot be told apart, so nothing of the value is shown.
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
    // A blank or non-UTF-8 value is ignored and the public address stays. An accepted value is
    // used untrimmed. The view points into the environment until with_base copies it.
    if (const char* value = std::getenv("KESTRUNE_TELEGRAM_API");
        value && common::text::is_valid_utf8(value) && !common::text::trim(value).empty())
        base = value;
    if (base != PUBLIC_BOT_API)
        log::warn("telegram: API Bot surchargée par KESTRUNE_TELEGRAM_API", {{"base", loggable_base(base)}});
    TgEnv env = with_base(base);
    env.transcriber = std::make_shared<const voice::Transcriber>(voice::Transcriber::detect());
    return env;
}

namespace {

constexpr std::string_view EXPIRED_NOTE = "⌛ demande expirée (redémarrage)";

// Why a stored token cannot run a bot, or nothing. `others`: the (agent, token) pairs already
// running, in start order.
std::optional<std::pair<std::string, log::Field>> unstartable(
    const std::string& agent, const std::string& token,
    const std::vector<std::pair<std::string, std::string>>& others) {
    // The format is checked first, so a malformed token is reported as such and not compared with
    // the others. The result pairs the log message with the one field that explains it.
    if (auto ok = config::validate_token(token); !ok)
        return std::pair{std::string("telegram: jeton illisible dans secrets.json — bot non démarré"),
                         log::Field("error", ok.error())};
    // Two bots on one token would compete for the same updates, so the agent that started first
    // keeps it and is named in the log. An agent's own entry is not a conflict.
    for (const auto& [first, other] : others)
        if (first != agent && common::secret::equal(other, token))
            return std::pair{std::string("telegram: même jeton que pour un autre agent — bot non démarré"),
                             log::Field("first", first)};
    return std::nullopt;
}

} // namespace

// Builds the gateway in a fixed order and returns it even when a part fails: unreadable settings,
// unreadable secrets or a thread that does not start are logged, and the rest comes up.
std::shared_ptr<Gateway> Gateway::start(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<runner::Runners> runners,
                                        TgEnv env) {
    // Copied before ctx is moved into the gateway; afterwards the parameter is empty.
    const home::Home home = ctx->home;
    std::shared_ptr<Gateway> g(new Gateway(std::move(ctx), std::move(runners), std::move(env)));
    if (auto settings = config::load_settings(home))
        g->settings_ = std::move(*settings);
    else
        log::error("telegram: settings.json illisible — réglages vides en mémoire (fichier laissé intact)",
                   {{"error", settings.error()}});
    g->outbox_ = outbox::Outbox::open(home.run_dir() / "telegram-outbox.json", *g->ctx_->clock);
    // Approval requests left in the queue by an earlier run are expired before any bot starts,
    // since a restart leaves nobody waiting for their answer.
    g->outbox_->expire_approvals(EXPIRED_NOTE);
    // When an item is dropped, the copy made by send_file or mirror_app_files has no more use and
    // is put away. Other kinds of item have no file. The handler captures home by value and not
    // the gateway, so it does not keep the gateway alive.
    g->outbox_->set_on_drop([home](const outbox::Item& item) {
        const auto* file = std::get_if<outbox::File>(&item.op);
        if (!file) return;
        log::info("telegram: fichier non envoyé — copie rangée", {{"agent", item.agent}, {"id", item.id}});
        retire_outfile(home, file->path);
    });
    admin::log_pending_handoffs_at_startup(home, std::max<std::int64_t>(g->ctx_->clock->now_ms(), 0));
    if (auto started = g->threads_.start(
            common::spawn_owned, "tg-settings", [raw = g.get()](std::stop_token stop) { raw->settings_writer(stop); },
            "passerelle arrêtée");
        !started)
        log::error("telegram: fil non lancé", {{"thread", "tg-settings"}, {"error", started.error()}});

    if (auto tokens = config::bot_tokens(home); !tokens) {
        log::error("telegram: secrets.json illisible — aucun bot démarré", {{"error", tokens.error()}});
    } else {
        std::vector<std::pair<std::string, std::string>> started;
        for (const auto& [agent, token] : *tokens) {
            // A token can outlast its agent; it is skipped and left in the secrets.
            if (!store::get(home, agent)) {
                log::warn("telegram: jeton d'un agent absent — ignoré", {{"agent", agent}});
                continue;
            }
            if (auto why = unstartable(agent, token, started)) {
                log::warn(why->first, {{"agent", agent}, why->second});
                continue;
            }
            g->start_bot(agent, token);
            // Just the bots that were started are recorded. If A and B share a token, A starts and
            // B is skipped with A named as first; a token refused as malformed does not enter the
            // list.
            started.emplace_back(agent, token);
        }
    }
    const std::size_t count = g->bots_.size();
    g->start_threads();
    log::info("telegram: passerelle démarrée", {{"bots", count}});
    return g;
}

Gateway::~Gateway() {
    // The flag is set before the threads are asked to stop, so a loop that wakes up sees it. Bots
    // are stopped next, and threads_ is closed before the final write, so the writer thread is
    // gone by then and cannot write at the same time.
    stopping_.store(true);
    stop_threads();
    bots_.stop_all();
    threads_.close();
    // What the writer had not yet written when it stopped.
    write_settings_once();
    log::info("telegram: passerelle arrêtée");
}

// Registers the bot, then starts its two threads. When the caller already has the bot's identity
// it is passed in known; otherwise those fields keep their defaults until they are filled in
// later.
void Gateway::start_bot(const std::string& agent, const std::string& token, const std::optional<BotMe>& known) {
    Bot bot;
    bot.api = BotApi::create(env_.api_base, token);
    bot.token_masked = config::mask_token(token);
    if (known) {
        bot.username = known->username;
        bot.id = known->id;
        bot.reads_all = known->can_read_all_group_messages;
        bot.joins_groups = known->can_join_groups;
    }
    // These copies must be taken before the bot is moved into the table. They let the threads keep
    // using the API and the media queue after the entry is dropped. Copies of a stop_source share
    // one state, so a stop asked through one is seen by all.
    const std::stop_source source = bot.stop;
    const auto done = bot.poll_done;
    const auto api = bot.api;
    const auto media = bot.media;
    bots_.put(agent, std::move(bot));
    const std::string name = "tg-" + agent;
    auto started = threads_.start(
        common::spawn_owned, name,
        // The gateway joins this thread before any of its members goes.
        [this, agent, api, source, done](std::stop_token closing) {
            // The destructor marks the end of polling however poll_loop returns, an exception
            // included. The flag is set before the table is notified, so a waiter that wakes up
            // finds it true. Being declared first, mark is destroyed last, after the stop callback
            // is gone.
            struct Done {
                BotTable& bots;
                const std::shared_ptr<std::atomic<bool>>& flag;
                ~Done() {
                    flag->store(true);
                    bots.poll_ended();
                }
            } mark{bots_, done};
            // The gateway's end stops every bot.
            std::stop_callback forward(closing, [source]() mutable { source.request_stop(); });
            poll_loop(agent, api, source);
        },
        "passerelle arrêtée");
    if (!started) log::error("telegram: fil non lancé", {{"thread", name}, {"error", started.error()}});
    const std::string media_name = "tg-media-" + agent;
    // Media has its own thread, so slow work there does not hold up polling. It obeys the same
    // stop source but leaves poll_done alone, which speaks for polling only.
    started = threads_.start(
        common::spawn_owned, media_name,
        [this, agent, media, source](std::stop_token closing) {
            std::stop_callback forward(closing, [source]() mutable { source.request_stop(); });
            media_loop(agent, media, source);
        },
        "passerelle arrêtée");
    if (!started) {
        log::error("telegram: fil non lancé", {{"thread", media_name}, {"error", started.error()}});
        media->close(); // offers are answered as by a stopped media thread
    }
    log::info("telegram: bot démarré", {{"agent", agent}});
}

bool Gateway::drop_bot(std::string_view agent) { return bots_.drop(agent); }

std::shared_ptr<BotApi> Gateway::bot_api(std::string_view agent) const { return bots_.api(agent); }

// Returns a copy, so callers such as send_file can work through several fields of one consistent
// state without holding the lock.
config::TgSettings Gateway::settings_snapshot() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
}

// The stop source goes along with the name because the name alone does not identify a run: a bot
// started again for the same agent has a new source.
void Gateway::set_bot_status(std::string_view agent, const std::stop_source& stop, std::string_view status,
                             std::optional<std::string> detail) {
    bots_.set_status(agent, stop, status, std::move(detail));
}

std::vector<std::pair<std::string, std::string>> Gateway::bot_usernames() const { return bots_.usernames(); }

std::expected<bool, common::Error> Gateway::handoff_confirm(std::string_view agent) {
    // ops is not read again, but it must stay a named variable: it holds the serialisation until
    // the function returns, so a confirm and a cancel do not interleave.
    const auto ops = bots_.serialise();
    return config::handoff_clear(ctx_->home, agent);
}

// Returns true when the parked token was restored and the bot started, false when there was
// nothing to start, and an error when the token could not be used. A refused token stays parked,
// since the checks come before the restore.
std::expected<bool, common::Error> Gateway::handoff_cancel(std::string_view agent) {
    const auto ops = bots_.serialise();
    const auto& home = ctx_->home;
    // A deleted agent has no bot to return to, so its parked token is cleared instead of restored.
    if (!store::get(home, agent)) {
        auto had = config::handoff_clear(home, agent);
        if (!had) return std::unexpected(had.error());
        log::warn("telegram: remise d'un agent supprimé — jeton retiré, rien à relancer",
                  {{"agent", agent}, {"had", *had}, {"why", "annulée"}});
        return false;
    }
    // The parked token is checked as a stored one is at start, before anything changes: a
    // malformed token, or one another agent's bot uses, must not run.
    auto tokens = config::bot_tokens(home);
    if (!tokens) return std::unexpected(tokens.error());
    auto slots = config::handoff_slots(home);
    if (!slots) return std::unexpected(slots.error());
    const std::string id(agent);
    for (const auto& [owner, slot] : *slots) {
        if (owner != agent) continue;
        if (auto ok = config::validate_token(slot.token); !ok) {
            log::warn("telegram: jeton en remise illisible — bot non relancé", {{"agent", agent}, {"why", "annulée"}});
            return std::unexpected(ok.error());
        }
        // The agent's own stored token is left out of the comparison; a match with any other agent
        // is a conflict.
        for (const auto& [other, stored] : *tokens)
            if (other != agent && common::secret::equal(stored, slot.token)) {
                log::warn("telegram: même jeton que pour un autre agent — bot non démarré",
                          {{"agent", agent}, {"first", other}, {"why", "annulée"}});
                return std::unexpected(Error::conflict(fmt::format("ce bot sert déjà l'agent {}", other)));
            }
    }
    auto token = config::handoff_restore(home, agent);
    if (!token) return std::unexpected(token.error());
    // An empty result is not an error: no handoff was under way for this agent, so there is no bot
    // to start.
    if (!*token) {
        log::info("telegram: aucune remise en cours à reposer", {{"agent", agent}, {"why", "annulée"}});
        return false;
    }
    start_bot(id, **token);
    log::info("telegram: remise reposée — bot relancé ici (getMe fait par son fil)",
              {{"agent", agent}, {"why", "annulée"}});
    return true;
}

// Lists the parked bots for display. Unreadable slots give an empty array and a warning. The token
// itself is not put in the result, just the public id taken from its front.
Json Gateway::pending_handoffs(std::int64_t now_ms) const {
    Json out = Json::array();
    auto slots = config::handoff_slots(ctx_->home);
    if (!slots) {
        log::warn("telegram: remises illisibles — absentes de la vue", {{"error", slots.error()}});
        return out;
    }
    std::lock_guard lock(handoff_warned_mu_);
    for (const auto& [agent, slot] : *slots) {
        const std::int64_t age = now_ms - slot.since_ms;
        // The age is tested first, so a young handoff is not entered in the set. emplace succeeds
        // once per pair of agent and start time, which keeps repeated calls from repeating the
        // warning; a later handoff of the same agent has another since_ms and can warn again.
        if (age >= admin::HANDOFF_FORGOTTEN_MS && handoff_warned_.emplace(agent, slot.since_ms).second)
            log::warn("telegram: remise jamais terminée par l'app (confirm/cancel attendu) — bot arrêté ici",
                      {{"agent", agent}, {"age_ms", age}});
        Json entry = Json::object();
        entry["agent"] = agent;
        entry["since_ms"] = slot.since_ms;
        auto id = public_bot_id(slot.token);
        entry["bot_id"] = id ? Json(*id) : Json(nullptr);
        entry["to"] = slot.to ? Json(*slot.to) : Json(nullptr);
        out.push_back(std::move(entry));
    }
    return out;
}

// An empty list allows nobody.
bool is_allowed(const config::TgSettings& s, std::int64_t user) {
    return std::ranges::any_of(s.allowed_users, [&](const config::TgUser& u) { return u.id == user; });
}

std::optional<std::int64_t> allowed_owner(const config::TgSettings& s) {
    if (s.owner_user_id && is_allowed(s, *s.owner_user_id)) return s.owner_user_id;
    return std::nullopt;
}

// Reads the number before the colon, as in "123456:abc", which gives 123456. Without a colon, or
// with anything but a number in front of it, the result is empty.
std::optional<std::int64_t> public_bot_id(std::string_view token) {
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = token.substr(0, colon);
    // from_chars accepts a minus sign but no plus, so a leading plus is removed by hand: "+42:x"
    // gives 42. The minus check after it rejects "+-42:x", which would otherwise pass as -42.
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character it cannot use and still reports success, so "12a:x"
    // is caught by comparing the end pointer. A number too large for 64 bits is caught by ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}


namespace {

// True when the card cannot show the request exactly as it is: the detail is longer than the
// limit, a hidden format character had to be made visible, or redaction changes the text. A detail
// of exactly CARD_DETAIL_MAX characters still fits.
bool card_hides_something(const permissions::Pending& p) {
    if (common::text::scalar_count(p.detail) > CARD_DETAIL_MAX) return true;
    if (base::outside_text::reveal_format_chars(p.summary).second ||
        base::outside_text::reveal_format_chars(p.detail).second)
        return true;
    return common::redact::redact(p.summary) != p.summary || common::redact::redact(p.detail) != p.detail;
}

// The detail must be a JSON object with a non-empty string "host" that is valid and neither local
// nor private. Each test protects the next: get_ref throws on a value that is not a string.
bool network_host_ok(std::string_view detail) {
    auto parsed = common::json::parse(detail);
    if (!parsed || !parsed->is_object()) return false;
    auto host = parsed->find("host");
    if (host == parsed->end() || !host->is_string()) return false;
    const auto& h = host->get_ref<const std::string&>();
    return !h.empty() && base::host::validate_host(h).has_value() && !base::host::is_local_or_private_host(h);
}

} // namespace

// The first flag says that the card hides something, the second that a permanent approval may be
// offered. Tools that must ask each time get the first alone; for the others it stays false. For
// network access the second depends on the host.
AppFlags Gateway::app_flags(const permissions::Pending& p) const {
    if (permissions::always_ask(p.tool)) return {card_hides_something(p), false};
    if (p.tool == "SandboxNetworkAccess") return {false, network_host_ok(p.detail)};
    auto record = store::get(ctx_->home, p.agent);
    if (!record) {
        log::warn("telegram: config illisible — « toujours » non proposé", {{"agent", p.agent}, {"error", record.error()}});
        // Without the agent's sensitive patterns it cannot be decided what a permanent approval
        // would cover, so it is not offered.
        return {false, false};
    }
    return {false, permissions::always_pattern(p.tool, p.digest, record->sensitive_patterns).has_value()};
}

} // namespace dudove::telegram
