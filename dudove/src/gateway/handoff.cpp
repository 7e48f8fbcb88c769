// Giving an agent's bot up to another machine: the bot stops here, Telegram is told which updates
// were already handled, and the token waits in its hand-over slot.
#include "common/log.hpp"
#include "policy/approvals.hpp"
#include "gateway/gateway.hpp"
#include "gateway/polling.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "telegram/config.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

// How long a hand-over waits for the stopped polling thread to end.
constexpr std::chrono::milliseconds POLL_END_WAIT{2'000};

} // namespace

std::expected<std::optional<HandedOff>, common::Error> Gateway::handoff_bot_to(std::string_view agent,
                                                                              std::optional<std::string_view> to) {
    const auto ops = bots_.serialise();
    const auto& home = ctx_->home;
    const auto now = [&] { return std::max<std::int64_t>(ctx_->clock->now_ms(), 0); };
    auto begun = config::handoff_begin_to(home, agent, now(), to);
    if (!begun) return std::unexpected(begun.error());
    using Kind = config::HandoffStart::Kind;
    if (begun->kind == Kind::NoBot) {
        log::info("telegram: remise demandée sans bot ni remise en cours", {{"agent", agent}});
        return std::nullopt;
    }
    if (begun->kind == Kind::AlreadyPending)
        log::info("telegram: remise déjà en cours — même jeton rendu", {{"agent", agent}});

    std::optional<Bot> bot = bots_.take(agent);
    if (!bot) {
        log::info("telegram: aucun fil de polling à arrêter", {{"agent", agent}});
    } else if (bot->stop.request_stop(); !bot->username || bot->status == STATUS_REFUSED) {
        log::info("telegram: bot sans identité connue ou à l'arrêt — aucune confirmation", {{"agent", agent}});
    } else {
        const auto path = offset_file(home, agent);
        const std::int64_t first = read_offset(path, bot->id, now());
        if (auto confirmed = bot->api->confirm_updates(first); !confirmed) {
            log::warn("telegram: confirmation avant la remise en échec — la cible peut revoir le dernier lot",
                      {{"agent", agent}, {"offset", first}, {"error", confirmed.error().display()}});
        } else {
            log::info("telegram: updates traités confirmés avant la remise", {{"agent", agent}, {"offset", first}});
            const bool exited = bots_.wait_poll_end(bot->poll_done, POLL_END_WAIT);
            if (!exited)
                log::warn("telegram: fil de polling encore vivant après 2 s (il ne traitera plus rien)",
                          {{"agent", agent}});
            if (const std::int64_t last = read_offset(path, bot->id, now()); last > first) {
                if (auto again = bot->api->confirm_updates(last); !again)
                    log::warn("telegram: dernière confirmation en échec — la cible peut revoir un update",
                              {{"agent", agent}, {"offset", last}, {"error", again.error().display()}});
                else
                    log::info("telegram: dernier décalage confirmé avant la remise",
                              {{"agent", agent}, {"offset", last}, {"exited", exited}});
            }
        }
    }

    std::size_t queued = 0;
    if (auto runner = runners_->find(agent)) queued = runner->queued_from_telegram();
    std::set<std::string, std::less<>> waiting;
    if (ctx_->approvals)
        for (const auto& p : ctx_->approvals->list())
            if (p.agent == agent) waiting.insert(p.id);
    const std::size_t pending_approvals = cards_.sent_for(agent, waiting);
    log::info("telegram: bot remis pour un déplacement (jeton jamais journalisé)",
              {{"agent", agent}, {"queued", queued}, {"pending_approvals", pending_approvals}});
    return HandedOff{std::move(begun->token), queued, pending_approvals};
}

} // namespace dudove::telegram
