/*
 * Routes what agents report towards the owner. A lead's update passes through its own ledger,
 * which lets it go out at once or holds it; a timer thread later sends the held points as one
 * digest through the same sending function. A member's update or notice goes into its lead's inbox
 * instead, and an urgent or failed one may also wake the lead. Both member paths draw on a single
 * daily wake kept in the member's ledger, so a wake used by one is gone for the other. Text is
 * redacted before it is stored or sent.
 */
#include "proactive/deliver.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "events/message_log.hpp"
#include "events/msg.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "tasks/ledger.hpp"
#include "base/outside_text.hpp"

namespace dudove::proactive::deliver {

namespace log = common::log;
namespace text = common::text;

std::string Routed::display() const {
    switch (kind) {
    case Kind::Sent: return "Sent";
    // Doubled braces are fmt's escape for a literal one, so the output has the shape `Deferred {
    // reason: ... }`.
    case Kind::Deferred: return fmt::format("Deferred {{ reason: {} }}", log::quoted(ledger::name(reason)));
    case Kind::ToLead: return fmt::format("ToLead {{ lead: {}, woke: {} }}", log::quoted(lead_name), woke);
    }
    return {};
}

namespace {

// Falls back to "?" when cleaning leaves no usable name, so the lead's message still has a sender.
std::string member_display(const store::AgentConfig& member) {
    return events::clean_session_name(member.name).value_or("?");
}

// Queues a turn of the lead telling it what the member reported; never waits for the lead.
void wake_lead(runner::Runner& lead, const store::AgentConfig& member, std::string_view first_line,
               std::string_view masked) {
    // No masking happens here: callers pass text that is already redacted and has its emails
    // masked. The first line is the daemon's own wording and stays outside the relayed part.
    const std::string name = member_display(member);
    std::string message = fmt::format("{}\n{}", first_line, base::outside_text::relay_text(name, masked));
    lead.send_from_member(std::move(message), name, member.id);
}

} // namespace

// The agent's place in the team decides the route: with a lead above it, the point goes to that
// lead's inbox; without one, the agent must be a lead itself, or the call ends in a conflict
// error. Time and zone come from the caller, so every ledger call here judges the same instant.
std::expected<Routed, Error> owner_update(const runner::Ctx& ctx, tasks::OwnerChannel& channel,
                                            const RunnerOf& runner_of, std::string_view agent, std::string_view body,
                                            bool urgent, std::int64_t now_ms, const clock::Tz& zone) {
    const auto& home = ctx.home;
    const std::string_view trimmed = text::trim(body);
    if (trimmed.empty()) return std::unexpected(Error::invalid("text requis"));
    // The limit counts scalars, not bytes, on the trimmed text before redaction: an "é" counts
    // once although UTF-8 stores it in two bytes.
    if (text::scalar_count(trimmed) > MAX_CHARS)
        return std::unexpected(Error::invalid(fmt::format("text : {} caractères au plus", MAX_CHARS)));
    auto record = store::get(home, agent);
    if (!record) return std::unexpected(Error::not_found(record.error().text));
    // Redacted ahead of the split, so that neither the ledger nor the inbox receives the raw text.
    const std::string point = common::redact::redact(trimmed);

    auto lead = team::lead_of(home, agent);
    if (!lead) {
        if (!record->lead) {
            log::info("[team] owner_update refusé : ni sous-chef ni membre d'une équipe", {{"agent", agent}});
            return std::unexpected(Error::conflict("mode proactif non activé pour cet agent"));
        }
        // The ledger gives the verdict. On Hold nothing is sent now and the reason goes back to
        // the caller; otherwise the text sent is the verdict's, not `point`.
        auto verdict = ledger::with(home, agent, now_ms, zone, [&](ledger::Ledger& l) {
            return l.admit_update(record->name, point, urgent, now_ms, zone);
        });
        if (!verdict) return std::unexpected(Error::io(verdict.error().text));
        if (verdict->kind == ledger::Verdict::Kind::Hold) {
            log::info("[team] point au propriétaire regroupé",
                      {{"agent", agent}, {"why", ledger::name(verdict->reason)}});
            return Routed{Routed::Kind::Deferred, verdict->reason, {}, {}, false};
        }
        send_update(ctx, channel, agent, verdict->text);
        return Routed{};
    }

    // Emails are masked only on the way to a lead; a lead's own update above goes out redacted but
    // without this step.
    const std::string masked = common::redact::mask_emails(point);
    // The deposit comes before any thought of waking: if it fails, the lead is not woken for a
    // point missing from its inbox, and if the wake is skipped, the point is still there to read.
    if (auto put = team::inbox::deposit(home, lead->id, {now_ms, record->id, record->name, masked, urgent, false}); !put)
        return std::unexpected(Error::io(put.error().text));
    // True only when the member's current turn comes from a team session; no runner, no origin or
    // no session leaves it false. An urgent point raised in such a turn is deposited without a
    // wake.
    bool team_turn = false;
    if (auto own = runner_of(agent))
        if (auto origin = own->turn_origin(); origin && origin->session())
            team_turn = origin->session()->kind == events::SessionKind::team;
    bool woke = false;
    if (urgent && !team_turn) {
        auto lead_runner = runner_of(lead->id);
        if (!lead_runner) {
            log::warn("[team] sous-chef sans runner : point urgent gardé en boîte", {{"agent", agent}, {"lead", lead->id}});
        } else if (lead_runner->state() == runner::State::paused) {
            log::info("[team] sous-chef en pause : point urgent gardé en boîte, pas de réveil",
                      {{"agent", agent}, {"lead", lead->id}});
        } else {
            // Taken from the member's ledger, not the lead's, and only once the lead is known to
            // have a runner that is not paused: otherwise the day's wake would be spent on nobody.
            // A second urgent point on the same day finds it used and returns with `woke` false.
            auto wake = ledger::with(home, agent, now_ms, zone, [](ledger::Ledger& l) { return l.take_daily_wake(); });
            if (!wake) {
                // Not an error for the caller: the point is already in the inbox, only the wake is
                // lost.
                log::warn("[team] registre du membre illisible : pas de réveil", {{"agent", agent}, {"error", wake.error().text}});
            } else if (!*wake) {
                log::info("[team] réveil du jour déjà fait pour ce membre", {{"agent", agent}, {"lead", lead->id}});
            } else {
                wake_lead(*lead_runner, *record, "[dudove] point urgent d'un membre de ton équipe", masked);
                woke = true;
            }
        }
    }
    log::info("[team] point de membre",
              {{"agent", agent}, {"lead", lead->id}, {"urgent", urgent}, {"team_turn", team_turn}, {"woke", woke}});
    return Routed{Routed::Kind::ToLead, {}, lead->id, lead->name, woke};
}

// Shared by immediate updates and flushed digests. It redacts again, so it does not depend on what
// its callers did. An unreadable agent record does not stop the sending; the index entry then just
// has no creation time.
void send_update(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::string_view agent, std::string_view body) {
    const std::string masked = common::redact::redact(body);
    auto record = store::get(ctx.home, agent);
    std::optional<std::int64_t> created;
    if (record) created = record->created_ms;
    if (ctx.bus) {
        auto posted = events::post(*ctx.bus, ctx.home.agent_dir(agent), agent, events::Msg::notice(masked, std::nullopt));
        // Indexed inside the bus branch because the entry carries the time of the posted message.
        if (ctx.index) ctx.index->insert_owned(agent, created, "agent", masked, posted.ms, "owner_update");
    }
    // The channel's answer reaches the log only; callers are not told whether delivery succeeded.
    const bool sent = channel.deliver_owner(agent, masked);
    log::info("[team] point au propriétaire envoyé",
              {{"agent", agent}, {"telegram", sent}, {"chars", text::scalar_count(masked)}});
}

// Preferences are loaded on each tick, so a changed owner time zone counts from the next one
// without a restart.
std::size_t flush_tick(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::int64_t now_ms) {
    auto zone = owner_tz::resolve(prefs::load(ctx.home).owner_tz);
    return flush_tick_in(ctx, channel, now_ms, *zone);
}

// Returns how many digests were handed on for sending. A lead whose ledger cannot be read is
// logged and skipped, so it does not hold back the others. An unreadable agent list gives 0, the
// same as having nothing to send.
std::size_t flush_tick_in(const runner::Ctx& ctx, tasks::OwnerChannel& channel, std::int64_t now_ms,
                          const clock::Tz& zone) {
    auto agents = store::list(ctx.home);
    if (!agents) return 0;
    std::size_t leads = 0, sent = 0;
    for (const auto& agent : *agents) {
        if (!agent.lead) continue;
        ++leads;
        // A plain read first, so leads with an empty digest are passed over without opening their
        // ledger for a change.
        auto current = ledger::read(ctx.home, agent.id, now_ms, zone);
        if (!current) {
            log::warn("[team] points regroupés : registre illisible", {{"lead", agent.id}, {"error", current.error().text}});
            continue;
        }
        if (current->digest.empty()) continue;
        // An empty result here is no failure: the ledger keeps the points for a later tick.
        auto digest = ledger::with(ctx.home, agent.id, now_ms, zone,
                                   [&](ledger::Ledger& l) { return l.take_flush(agent.name, now_ms, zone); });
        if (!digest) {
            log::warn("[team] points regroupés : registre illisible", {{"lead", agent.id}, {"error", digest.error().text}});
            continue;
        }
        if (!*digest) {
            log::debug("[team] points regroupés gardés (heures calmes ou plafond)", {{"lead", agent.id}});
            continue;
        }
        send_update(ctx, channel, agent.id, **digest);
        ++sent;
    }
    if (sent) log::info("[team] points regroupés envoyés au propriétaire", {{"leads", leads}, {"sent", sent}});
    return sent;
}

// The thread holds only weak pointers, so it does not keep the context or channel alive between
// ticks. The caller must keep the returned jthread: destroying it requests a stop and joins.
std::expected<std::jthread, std::string> start_flusher(std::weak_ptr<runner::Ctx> weak_ctx,
                                                       std::weak_ptr<tasks::OwnerChannel> weak_channel,
                                                       std::chrono::milliseconds period) {
    auto thread = common::spawn_owned("proactive", [weak_ctx, weak_channel, period](std::stop_token stop) {
        common::timer_loop(stop, period, period, [&] {
            // Both are locked for the whole tick, so neither can vanish in the middle of a flush;
            // if one is already gone, the tick does nothing.
            auto ctx = weak_ctx.lock();
            auto channel = weak_channel.lock();
            if (!ctx || !channel) return;
            // An exception costs this tick only: it is logged and the loop goes on to the next
            // period.
            try {
                flush_tick(*ctx, *channel, ctx->clock->now_ms());
            } catch (const std::exception& e) {
                log::error("[team] points regroupés : panique rattrapée", {{"error", e.what()}});
            } catch (...) {
                log::error("[team] points regroupés : panique rattrapée");
            }
        });
    });
    if (!thread) {
        log::error("[team] fil des points regroupés non lancé", {{"error", thread.error()}});
        return thread;
    }
    log::info("[team] fil des points regroupés lancé");
    return thread;
}

// An empty result means the notice did not reach a lead (none exists, the member's record is
// unreadable, or the deposit failed), so telling the owner falls to the caller.
std::optional<LeadNotice> member_notice_to_lead(const runner::Ctx& ctx, const RunnerOf& runner_of,
                                                std::string_view agent, std::string_view body, bool failed,
                                                std::int64_t now_ms, const clock::Tz& zone) {
    const auto& home = ctx.home;
    auto lead = team::lead_of(home, agent);
    if (!lead) return std::nullopt;
    auto member = store::get(home, agent);
    if (!member) {
        log::warn("[team] avis de membre : membre illisible, avis au propriétaire",
                  {{"agent", agent}, {"error", member.error().text}});
        return std::nullopt;
    }
    const std::string masked = common::redact::mask_emails(common::redact::redact(body));
    // `failed` fills the field where owner_update puts `urgent`, so a failure lies in the inbox
    // marked like an urgent point.
    if (auto put = team::inbox::deposit(home, lead->id, {now_ms, member->id, member->name, masked, failed, false});
        !put) {
        log::warn("[team] avis de membre : boîte du sous-chef illisible, avis au propriétaire",
                  {{"agent", agent}, {"lead", lead->id}, {"error", put.error()}});
        return std::nullopt;
    }
    // A notice that is no failure leaves both false. For a failure exactly one ends up true:
    // either the lead was woken, or the owner must be told too.
    bool woke = false, owner_too = false;
    if (failed) {
        auto lead_runner = runner_of(lead->id);
        if (!lead_runner) {
            owner_too = true;
            log::warn("[team] sous-chef sans runner : échec, propriétaire prévenu aussi", {{"agent", agent}, {"lead", lead->id}});
        } else if (lead_runner->state() == runner::State::paused) {
            owner_too = true;
            log::info("[team] sous-chef en pause : échec, propriétaire prévenu aussi", {{"agent", agent}, {"lead", lead->id}});
        } else {
            // The same daily wake that urgent points use: if one woke the lead at 09:00, a failure
            // at 15:00 that day finds it taken and sets `owner_too`.
            auto wake = ledger::with(home, agent, now_ms, zone, [](ledger::Ledger& l) { return l.take_daily_wake(); });
            if (!wake) {
                owner_too = true;
                log::warn("[team] registre du membre illisible : propriétaire prévenu aussi",
                          {{"agent", agent}, {"error", wake.error().text}});
            } else if (!*wake) {
                owner_too = true;
                log::info("[team] réveil du jour déjà pris : échec, propriétaire prévenu aussi",
                          {{"agent", agent}, {"lead", lead->id}});
            } else {
                wake_lead(*lead_runner, *member, "[dudove] échec chez un membre de ton équipe (mise en ligne ou tâche)",
                          masked);
                woke = true;
            }
        }
    }
    log::info("[team] avis de membre déposé chez le sous-chef", {{"agent", agent},
                                                                  {"lead", lead->id},
                                                                  {"failed", failed},
                                                                  {"woke", woke},
                                                                  {"owner_too", owner_too}});
    return LeadNotice{lead->id, owner_too};
}

} // namespace dudove::proactive::deliver
