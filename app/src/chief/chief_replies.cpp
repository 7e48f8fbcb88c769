// The replies to the Chief's mail: each wait followed until its agent answers.
#include "chief/chief_watch.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "chief/chief_fields.hpp"

namespace app::chief::chief_watch {

// Named, so that the helpers of the watcher's other files, built in the same batch, never meet these.
namespace reply_step {
namespace {

// An anchor that is not among the messages returned is not found by reply_of, so such a wait runs
// on to the two-hour limit.
constexpr std::size_t CONVERSATION_LIMIT = 200;
// Ten minutes, measured from the first failed read and not from the sending of the message.
constexpr std::int64_t DOWN_NOTICE_MS = 600'000;
// Two hours from sent_ms. The text in give_up_at_two_hours spells out "2 h", so the two must
// change together.
constexpr std::int64_t GIVE_UP_MS = 7'200'000;
// Applies to the whole text posted, the "réponse de …" prefix included.
constexpr std::size_t ANSWER_MAX_CHARS = 4000;

// The pointer leads into `message` and is valid only as long as that object lives unchanged.
const Json* origin_of(const Json& message) {
    if (!message.is_object()) return nullptr;
    auto it = message.find("origin");
    return it != message.end() && it->is_object() ? &*it : nullptr;
}

// The message was written in the turn the Chief's message started: origin kind "agent" with that
// message's id.
bool from_delivery(const Json& message, std::uint64_t msg) {
    const Json* origin = origin_of(message);
    if (!origin) return false;
    return fields::text_is(*origin, "kind", "agent") && fields::non_negative_at(*origin, "msg") == msg;
}

// With a known message id only the exact delivery counts. Without one, a user message from the
// agent named "Chef" will do, and reply_of narrows the choice to the first one after after_id.
bool is_anchor(const Json& message, const Pending& wait) {
    if (!fields::text_is(message, "role", "user")) return false;
    if (wait.msg) return from_delivery(message, *wait.msg);
    const Json* origin = origin_of(message);
    if (!origin) return false;
    return fields::text_is(*origin, "kind", "agent") && fields::text_is(*origin, "name", "Chef");
}

// No list, an agent absent from it or a missing state all give false, and reply_of then leaves the
// wait open.
bool quiet_in(const std::optional<Json>& agents, const std::string& dest) {
    if (!agents || !agents->is_array()) return false;
    for (const Json& a : *agents) {
        const std::string* id = fields::text(a, "id");
        if (!id || *id != dest) continue;
        const std::string* state = fields::text(a, "state");
        return state && (*state == "paused" || *state == "idle");
    }
    return false;
}

// Integer division drops the rest: 659,999 ms gives 10.
std::int64_t whole_minutes(std::int64_t ms) { return ms / 60'000; }

std::string gone_text(const Pending& wait) {
    return fmt::format("{} introuvable sur la machine {} : plus de réponse à attendre", wait.dest, wait.machine);
}

// One wait looked at once in this tick; `keep` says whether it stays in the list.
class Follow {
public:
    Follow(Link& link, std::int64_t now, AgentsCache& agents) : link_(link), now_(now), agents_(agents) {}

    // close and give_up_at_two_hours return true once the wait is concluded, hence the negations.
    // A post that fails gives false there, so the wait is kept and tried again.
    bool keep(Pending& wait) {
        const std::int64_t age = now_ - wait.sent_ms;
        // A message sent at this very instant, or dated ahead of the clock, waits without a call
        // to its machine.
        if (age <= 0) return true;
        // A dest edited into the state file goes into no route path.
        if (!safe_id(wait.dest)) return !close(wait, age, gone_text(wait), "veilleur");
        // The state is taken before the messages, so that a turn ending between the two calls
        // cannot pair an idle agent with a conversation read before its last text.
        const bool quiet = quiet_in(cached_agents(link_, agents_, wait.machine), wait.dest);
        auto read = link_.call(wait.machine, "GET",
                               fmt::format("/agents/{}/messages?limit={}", wait.dest, CONVERSATION_LIMIT), std::nullopt);
        if (!read) return unreachable(wait, age, read.error().text);
        // A 404 is final, unlike the other statuses below, which may pass and only count towards
        // the two hours.
        if (read->status == 404)
            return !close(wait, age, gone_text(wait), wait.dest);
        if (read->status != 200) {
            log::info(fields::LOG, "[chef-courrier] messages non lus : on attend",
                      {{"outbox", wait.outbox}, {"machine", wait.machine}, {"agent", wait.dest}, {"code", read->status}});
            return !give_up_at_two_hours(wait, age, wait.dest);
        }
        // Only a 200 ends the outage. down_told is left as it is, so one wait reports an
        // unreachable machine at most once.
        wait.down_since.reset();
        // A body of another shape counts as an empty conversation: no anchor is found and the wait
        // goes on.
        const Json messages = read->body.is_array() ? read->body : Json::array();
        const auto answer = reply_of(wait, messages, quiet);
        if (!answer) return !give_up_at_two_hours(wait, age, wait.dest);
        if (!common::text::trim(*answer).empty()) {
            log::info(fields::LOG, "[chef-courrier] réponse trouvée",
                      {{"outbox", wait.outbox},
                       {"machine", wait.machine},
                       {"agent", wait.dest},
                       {"chars", common::text::scalar_count(*answer)}});
            const std::string text = fmt::format("réponse de {} à ton message : {}", wait.dest, *answer);
            return !close(wait, age, common::text::cut_with(text, ANSWER_MAX_CHARS, "…"), wait.dest);
        }
        // The first quiet look without text only sets the mark; the next one concludes. This
        // leaves one more tick for a text to show up in the messages.
        if (wait.quiet_seen)
            return !close(wait, age, fmt::format("{} a fini son tour sans réponse écrite à ton message", wait.dest),
                          wait.dest);
        wait.quiet_seen = true;
        log::info(fields::LOG, "[chef-courrier] tour fini sans réponse écrite : revu au tour suivant",
                  {{"outbox", wait.outbox}, {"machine", wait.machine}, {"agent", wait.dest}});
        return !give_up_at_two_hours(wait, age, wait.dest);
    }

private:
    bool unreachable(Pending& wait, std::int64_t age, const std::string& error) {
        // Set at the first failure and kept through the following ones: down since 1,000,000 and
        // now 1,600,000 gives 600,000 ms, told as 10 min.
        if (!wait.down_since) wait.down_since = now_;
        log::debug(fields::LOG, "[chef-courrier] machine injoignable : réponse en attente",
                   {{"outbox", wait.outbox}, {"machine", wait.machine}, {"error", error}});
        const std::int64_t down = now_ - *wait.down_since;
        // Past the two hours the notice is skipped, because the closing text sent just below
        // already names the unreachable machine.
        if (!wait.down_told && down >= DOWN_NOTICE_MS && age < GIVE_UP_MS) tell_down(wait, down);
        return !give_up_at_two_hours(wait, age, "veilleur");
    }

    void tell_down(Pending& wait, std::int64_t down) {
        const std::string text = fmt::format("machine {} injoignable depuis {} min, réponse de {} en attente",
                                             wait.machine, whole_minutes(down), wait.dest);
        // down_told stays false when the post fails, so the notice is tried again at the next
        // failed read.
        if (auto posted = post_inbox(link_, wait.machine, "veilleur", text, !wait.no_wake); !posted) {
            log::warn(fields::LOG, "[chef-courrier] injoignable : non dit au chef",
                      {{"outbox", wait.outbox}, {"error", posted.error()}});
            return;
        }
        wait.down_told = true;
        log::info(fields::LOG, "[chef-courrier] injoignable : dit au chef", {{"outbox", wait.outbox}, {"machine", wait.machine}});
    }

    // True when the wait was closed.
    bool give_up_at_two_hours(Pending& wait, std::int64_t age, const std::string& from) {
        if (age < GIVE_UP_MS) return false;
        const std::string text =
            fmt::format("{} n'a pas répondu en 2 h{}", wait.dest, wait.down_since ? " (machine injoignable)" : "");
        return close(wait, age, text, from);
    }

    // True once the text is in the Chief's inbox; else the wait stays, to be concluded again.
    bool close(const Pending& wait, std::int64_t age, const std::string& text, const std::string& from) {
        // The wait itself is not touched here; replies drops it from the list when keep returns
        // false.
        if (auto posted = post_inbox(link_, wait.machine, from, text, !wait.no_wake); !posted) {
            log::warn(fields::LOG, "[chef-courrier] non porté au chef : réessayé au tour suivant",
                      {{"outbox", wait.outbox}, {"error", posted.error()}});
            return false;
        }
        log::info(fields::LOG, "[chef-courrier] porté au chef, attente close",
                  {{"outbox", wait.outbox}, {"machine", wait.machine}, {"agent", wait.dest}, {"age_min", whole_minutes(age)}});
        return true;
    }

    Link& link_;
    std::int64_t now_;
    AgentsCache& agents_;
};

} // namespace
} // namespace reply_step

// Every wait of the pass is judged against the same `now` and shares the agents cache. keep writes
// its marks (down_since, down_told, quiet_seen) into the wait before it is moved, so they last to
// the next pass, and the order of the list is preserved.
void replies(Link& link, MailState& state, std::int64_t now, AgentsCache& agents) {
    reply_step::Follow follow(link, now, agents);
    std::vector<Pending> kept;
    for (Pending& wait : state.pending)
        if (follow.keep(wait)) kept.push_back(std::move(wait));
    state.pending = std::move(kept);
}

// Three results: nullopt while nothing can be concluded, an empty string when the turn ended
// without text, else the reply. With after_id 10, a Chief's message 11, agent texts 12 "a" and 14
// "b", a notice 13 and a user message 15, a quiet agent gives "a", a blank line, then "b".
std::optional<std::string> reply_of(const Pending& wait, const Json& messages, bool quiet) {
    // Pointers into `messages`, which must outlive them; nothing is copied until the texts are
    // picked.
    std::vector<const Json*> newer;
    if (messages.is_array())
        for (const Json& m : messages)
            if (auto id = fields::non_negative_at(m, "id"); id && *id > wait.after_id) newer.push_back(&m);
    auto anchor = std::ranges::find_if(newer, [&](const Json* m) { return reply_step::is_anchor(*m, wait); });
    if (anchor == newer.end()) return std::nullopt;
    // Texts already written are held back while the agent works, since more may follow in the same
    // turn.
    if (!quiet) return std::nullopt;
    std::vector<std::string> texts;
    // The next user message, whoever sent it, closes the stretch that can belong to this reply.
    for (auto it = std::next(anchor); it != newer.end() && !fields::text_is(**it, "role", "user"); ++it) {
        const Json& m = **it;
        if (!fields::text_is(m, "role", "agent")) continue;
        if (fields::is_true(m, "notice")) continue;
        // When the message id is known, position after the anchor is not enough: the text must
        // also carry that id in its origin.
        if (wait.msg && !reply_step::from_delivery(m, *wait.msg)) continue;
        if (const std::string* text = fields::text(m, "text")) texts.push_back(*text);
    }
    return common::text::join(texts, "\n\n");
}

} // namespace app::chief::chief_watch
