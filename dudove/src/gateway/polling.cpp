// Each bot's thread: its identity, the long poll with spaced retries, the offset file, and the
// dispatch of every update.
#include "gateway/polling.hpp"

#include <algorithm>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

constexpr std::int64_t OFFSET_MAX_AGE_MS = 86'400'000;
constexpr std::int64_t OFFSET_MAX_AHEAD_MS = 60'000;
constexpr std::string_view STATUS_OK = "ok";
constexpr std::string_view STATUS_ERROR = "erreur";
constexpr std::string_view STATUS_CONFLICT = "conflit : un autre programme lit ce bot";

// Both callers end the bot's thread on these two codes. Other errors, network ones included, are
// waited out and tried again.
bool refused(const TgError& e) { return e.kind == TgError::Kind::Api && (e.code == 401 || e.code == 404); }

// Waits `d` unless the bot stops first; false when it stopped.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
    // Mutex and condition variable are local, so nobody ever notifies them, and the predicate is
    // always false. Only the timeout or the stop token can end the wait, and the result depends on
    // which one it was.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Accepts only integers that fit in a signed 64-bit value; a missing, fractional, textual or
// larger id gives nullopt, and poll_loop then picks a substitute.
std::optional<std::int64_t> update_id_of(const Json& update) {
    if (!update.is_object()) return std::nullopt;
    auto it = update.find("update_id");
    if (it == update.end()) return std::nullopt;
    // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
    // reading one above INT64_MAX as signed would turn it negative.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

} // namespace

std::filesystem::path offset_file(const home::Home& home, std::string_view agent) {
    return home.run_dir() / ("telegram-" + std::string(agent) + ".offset");
}

std::int64_t read_offset(const std::filesystem::path& path, std::int64_t bot_id, std::int64_t now_ms) {
    auto bytes = common::file::read(path);
    if (!bytes) return 0;
    auto parsed = common::json::parse(*bytes);
    // All three start as errors, so a file that doesn't parse, one that isn't an object and one
    // lacking a field end in the same check below.
    std::expected<std::int64_t, std::string> id = std::unexpected(std::string());
    std::expected<std::int64_t, std::string> offset = std::unexpected(std::string());
    std::expected<std::int64_t, std::string> saved = std::unexpected(std::string());
    if (parsed && parsed->is_object()) {
        id = common::json::get_int(*parsed, "bot_id");
        offset = common::json::get_int(*parsed, "offset");
        saved = common::json::get_int(*parsed, "saved_ms");
    }
    if (!id || !offset || !saved) {
        log::info("telegram: décalage illisible ou ancien format — ignoré", {{"bot", bot_id}});
        return 0;
    }
    // Update ids are counted per bot. After an agent is given another bot, the old number could
    // skip that bot's updates.
    if (*id != bot_id) {
        log::info("telegram: décalage d'un autre bot — ignoré", {{"bot", bot_id}});
        return 0;
    }
    // Compared without overflow: a saved time far from now is simply too old or too far ahead.
    const bool too_old = *saved <= now_ms && static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(*saved) >=
                                                 static_cast<std::uint64_t>(OFFSET_MAX_AGE_MS);
    // The signed comparison runs first, so the unsigned subtraction always takes the smaller from
    // the larger. A time 60,000 ms ahead is still accepted and 60,001 is not, while an age of
    // exactly 86,400,000 ms is already too old.
    const bool ahead = *saved > now_ms && static_cast<std::uint64_t>(*saved) - static_cast<std::uint64_t>(now_ms) >
                                              static_cast<std::uint64_t>(OFFSET_MAX_AHEAD_MS);
    if (too_old || ahead) {
        log::info("telegram: décalage trop ancien — ignoré", {{"bot", bot_id}});
        return 0;
    }
    // Telegram reads a negative offset as a position counted from the end of the queue and forgets
    // the updates before it, hence the floor of 0.
    return std::max<std::int64_t>(*offset, 0);
}

std::expected<void, std::string> save_offset(const std::filesystem::path& path, std::int64_t bot_id,
                                             std::int64_t offset, std::int64_t now_ms) {
    common::json::Ordered saved;
    saved["bot_id"] = bot_id;
    saved["offset"] = offset;
    saved["saved_ms"] = now_ms;
    auto tmp = path;
    // Only the last extension is replaced: "telegram-x.offset" gives "telegram-x.offset.tmp" in
    // the same directory.
    tmp.replace_extension(".offset.tmp");
    return home::write_private_via(path, tmp, common::json::compact(saved));
}

// Only records the refusal. The thread isn't ended here, so the caller must return right after.
void Gateway::park(const std::string& agent, const std::stop_source& source, std::string_view method,
                   const TgError& error) {
    set_bot_status(agent, source, STATUS_REFUSED, error.display());
    log::error("telegram: jeton refusé — bot à l'arrêt jusqu'à un nouveau jeton",
               {{"agent", agent}, {"method", method}, {"error", error.display()}});
}

void Gateway::poll_loop(const std::string& agent, const std::shared_ptr<BotApi>& api, const std::stop_source& source) {
    const std::stop_token stop = source.get_token();
    if (stop.stop_requested()) return;
    const auto& clock = *ctx_->clock;
    std::chrono::milliseconds delay = env_.retry_first;
    // Called after a wait, so the first failure waits retry_first itself. With 1 s and a cap of 30
    // s, the waits would be 1, 2, 4, 8, 16, 30, 30.
    const auto failed = [&] { delay = std::min(delay * 2, env_.retry_max); };

    BotMe me;
    for (;;) {
        auto got = api->get_me();
        if (got) {
            me = std::move(*got);
            break;
        }
        if (refused(got.error())) {
            park(agent, source, "getMe", got.error());
            return;
        }
        set_bot_status(agent, source, STATUS_ERROR, got.error().display());
        log::warn("telegram: getMe en échec — nouvel essai",
                  {{"agent", agent}, {"error", got.error().display()}, {"delay", delay.count()}});
        if (!wait_unless_stopped(stop, delay)) return;
        failed();
    }
    // Must follow a successful getMe; the same id then decides whether the offset file belongs to
    // this bot.
    bots_.set_identity(agent, source, me);
    const auto path = offset_file(ctx_->home, agent);
    log::info("telegram: bot à l'écoute", {{"agent", agent}, {"username", me.username}});
    std::int64_t offset = read_offset(path, me.id, clock.now_ms());
    // Failures of getMe must not lengthen the first wait after a failed getUpdates.
    delay = env_.retry_first;
    // Logs as well as tests, so callers return at once when it is true and the stop is logged
    // once.
    const auto stopped = [&] {
        if (!stop.stop_requested()) return false;
        log::info("telegram: bot arrêté", {{"agent", agent}});
        return true;
    };
    if (stopped()) return;

    for (;;) {
        // The offset also confirms: Telegram drops the updates below it. The stop token lets a
        // long poll be cut short.
        auto got = api->get_updates(offset, env_.poll_timeout_s, stop);
        // A poll cut by the stop is no failure of the bot.
        if (stopped()) return;
        if (got) {
            delay = env_.retry_first;
            set_bot_status(agent, source, STATUS_OK, std::nullopt);
            for (const Json& update : *got) {
                if (stopped()) return;
                const std::int64_t id = update_id_of(update).value_or(offset);
                // The offset is the next id wanted and never goes back: after update 104 it is
                // 105, and a late 102 leaves it there. An update without a usable id moves it by
                // one, and INT64_MAX stays put because adding one would overflow.
                offset = std::max(offset, id == INT64_MAX ? id : id + 1);
                // A failed write is only logged: the offset in memory has advanced, so this run
                // goes on correctly and only a restart would read the older value.
                if (auto saved = save_offset(path, me.id, offset, clock.now_ms()); !saved)
                    log::warn("telegram: décalage non enregistré", {{"file", path.string()}, {"error", saved.error()}});
                // One update that throws must not end the bot's thread. Its offset has already
                // moved, so it isn't fetched again.
                try {
                    handle_update(agent, me, update);
                } catch (const std::exception& e) {
                    log::error("telegram: panique pendant un update — ignoré",
                               {{"agent", agent}, {"update", id}, {"error", e.what()}});
                } catch (...) {
                    log::error("telegram: panique pendant un update — ignoré", {{"agent", agent}, {"update", id}});
                }
            }
        } else if (refused(got.error())) {
            park(agent, source, "getUpdates", got.error());
            return;
        } else {
            set_bot_status(agent, source, got.error().code == 409 ? STATUS_CONFLICT : STATUS_ERROR,
                           got.error().display());
            log::warn("telegram: getUpdates en échec",
                      {{"agent", agent}, {"error", got.error().display()}, {"delay", delay.count()}});
            if (!wait_unless_stopped(stop, delay)) {
                // Called only for its log line; the wait has already found the stop.
                stopped();
                return;
            }
            failed();
        }
        if (stopped()) return;
    }
}

// Runs on the bot's own thread, so the next update waits until this one is handled. Kinds that are
// neither a message nor a button press are dropped, and exceptions go up to poll_loop.
void Gateway::handle_update(const std::string& agent, const BotMe& me, const Json& update) {
    auto parsed = rules::parse_update(update);
    if (auto* m = std::get_if<rules::Incoming>(&parsed)) {
        on_message(agent, me, *m, update);
    } else if (auto* press = std::get_if<rules::Callback>(&parsed)) {
        on_callback(agent, *press);
    } else {
        log::debug("telegram: update ignoré", {{"agent", agent}});
    }
}

} // namespace dudove::telegram
