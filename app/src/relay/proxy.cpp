/*
 * Decides how a request bound for a machine's daemon may travel, then sends it. webview_request is
 * the entry for the web view: it refuses reserved paths, checks a pasted bot token against the
 * known machines, adds the owner's key on gated routes and forwards the rest. Rules are matched on
 * the segments made by guard_view. Owner requests take two calls in a fixed order, first
 * presenting the key and then sending the request with it. The launch key is shared by the whole
 * process, and each machine gets its own key derived from it.
 */
#include "relay/proxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/leftovers.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "relay/bots.hpp"
#include "link/machines.hpp"
#include "relay/timing.hpp"

namespace app::relay::proxy {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune::agents";
// Used twice: as the limit of each reader's call, and as the time pasted_token lets
// check_pasted_bot wait for the answers.
constexpr std::chrono::milliseconds VIEW_LIMIT = 5s;

bool any_of(std::string_view s, std::initializer_list<std::string_view> options) {
    return std::ranges::find(options, s) != options.end();
}

// A family of paths the web view may not call. `matches` indexes segments without checking, so min
// must be at least the highest index it reads plus one.
struct Reserved {
    std::size_t min;
    bool (*matches)(const std::vector<std::string>&);
    std::string_view error, warning;
};

// Rows match by prefix, so /agents/a1/telegram/handoff/confirm falls under the first one too. The
// method plays no part. Names must be written in lower case, because guard_view lowers the path
// before the comparison. Some routes are also in gated(): the web view is refused, while the app's
// own calls through as_owner carry the key.
const Reserved RESERVED[] = {
    {4, [](const std::vector<std::string>& s) { return s[0] == "agents" && s[2] == "telegram" && s[3] == "handoff"; },
     "chemin réservé à l'app : le déplacement d'un bot passe par agents_bot_move",
     "chemin réservé à l'app refusé à la webview (remise de bot)"},
    {2, [](const std::vector<std::string>& s) { return s[0] == "browser" && any_of(s[1], {"pair", "sync-config", "cookies"}); },
     "chemin réservé à l'app : la copie des cookies passe par le relais de l'app",
     "chemin réservé à l'app refusé à la webview (copie des cookies)"},
    {1, [](const std::vector<std::string>& s) { return s[0] == "team-escalations"; },
     "chemin réservé à l'app : relais des escalades vers le Chef",
     "chemin réservé à l'app refusé à la webview (escalades des sous-chefs)"},
    {4,
     [](const std::vector<std::string>& s) {
         // The verb matters here: /chief/tasks/7/claim is refused, while /chief/tasks/7/decide
         // passes this table and, as a POST, is then gated by the owner's key.
         return s[0] == "chief" && s[1] == "tasks" && any_of(s[3], {"claim", "files", "release", "refresh", "finish", "result"});
     },
     "chemin réservé à l'app : une tâche du chef n'est prise que par son veilleur",
     "chemin réservé à l'app refusé à la webview (tâche du chef)"},
    {2,
     [](const std::vector<std::string>& s) {
         // Just the names listed are closed; chief/approve, chief/setup and chief/hosts go through
         // and meet the owner's key in gated().
         return s[0] == "chief" &&
                any_of(s[1], {"jobs", "look", "cards", "inbox", "outbox", "notices", "hostcards", "owner-key"});
     },
     "chemin réservé à l'app : relais du chef", "chemin réservé à l'app refusé à la webview (relais du chef)"},
};

// An agent's record hands out what it runs without asking through these lists alone.
bool grants_permissions(const std::optional<json>& body) {
    if (!body || !body->is_object()) return false;
    return std::ranges::any_of(std::initializer_list<std::string_view>{"free_patterns", "sensitive_patterns", "allowed_hosts"},
                               [&](std::string_view key) { return body->contains(key); });
}

// Method and segments of an owner-gated route; "*" is any segment. `when`, if set, says which
// bodies need the key.
struct Gated {
    std::string_view method;
    std::vector<std::string_view> segments;
    // Left null, the route is gated for any body.
    bool (*when)(const std::optional<json>&) = nullptr;
};

// Unlike RESERVED, a row covers one method and one exact length, so a longer route needs a row of
// its own, as the handoff ones show. Methods are in upper case and segments in lower case, the
// forms in which owner_route passes them. A new daemon route that takes the owner's decision has
// to be added here, or it is forwarded without the key.
const std::vector<Gated>& gated() {
    static const std::vector<Gated> rows{
        {"DELETE", {"teams", "*"}},
        {"POST", {"teams"}},
        {"POST", {"optimizer", "runs"}},
        {"POST", {"optimizer", "apply"}},
        {"POST", {"optimizer", "runs", "*", "seen"}},
        {"POST", {"approvals", "*"}},
        {"POST", {"chief", "approve"}},
        {"POST", {"chief", "tasks", "*", "decide"}},
        {"POST", {"chief", "actions", "*", "decide"}},
        {"POST", {"teams", "*", "journal", "*", "undo"}},
        {"POST", {"teams", "*", "cards", "*", "decide"}},
        {"PUT", {"optimizer", "settings"}},
        {"PUT", {"agents", "*", "lead"}},
        {"PUT", {"agents", "*", "team"}},
        // What an agent runs without asking, where it may act, who may command it.
        {"PATCH", {"agents", "*"}, grants_permissions},
        {"PUT", {"autonomy"}},
        {"PUT", {"agents", "*", "autonomy"}},
        {"PATCH", {"agents", "*", "browser"}},
        {"PUT", {"agents", "*", "browser", "sites", "*", "autonomy"}},
        {"POST", {"browser", "pair"}}, // whose sessions the agents' browsers take
        {"PUT", {"telegram"}},
        {"POST", {"telegram", "pending", "*", "*"}},
        {"PUT", {"skills", "*"}},
        {"PATCH", {"skills", "*"}},
        {"PUT", {"chief", "hosts"}},
        // An agent's bot, its hand-over (which answers the token) and the Chief.
        {"PUT", {"agents", "*", "telegram"}},
        {"DELETE", {"agents", "*", "telegram"}},
        {"POST", {"agents", "*", "telegram", "handoff"}},
        {"POST", {"agents", "*", "telegram", "handoff", "confirm"}},
        {"POST", {"agents", "*", "telegram", "handoff", "cancel"}},
        {"POST", {"chief", "setup"}},
        {"DELETE", {"chief"}},
    };
    return rows;
}

// Expects an upper-case method and a path already cut by guard_view.
bool owner_gated(std::string_view method, const std::vector<std::string>& view, const std::optional<json>& body) {
    for (const auto& row : gated()) {
        if (row.method != method || row.segments.size() != view.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < view.size() && same; ++i) same = row.segments[i] == "*" || row.segments[i] == view[i];
        // The first row that fits settles the answer, so two rows for the same method and pattern
        // would leave the second without effect. PATCH /agents/a1 fits its row but is gated only
        // when the body sets permissions.
        if (same) return !row.when || row.when(body);
    }
    return false;
}

// A machine that cannot be resolved ends here with its error, before anything is sent.
std::expected<link::ApiReply, common::Error> forward(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                               std::string_view method, std::string_view path,
                                               const std::optional<json>& body, std::chrono::milliseconds timeout) {
    auto peer = ctx.peer(machine);
    if (!peer) return std::unexpected(std::move(peer.error()));
    return (*peer)->call(method, path, body, timeout);
}

// Binds the context, machine and timeout into the three-argument call that owner_request expects,
// so the key and the request go to the same machine. The timeout is given whole to each of the two
// calls, which together may take twice as long.
std::expected<link::ApiReply, common::Error> with_owner_key(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                                      std::string_view method, std::string_view path,
                                                      const std::optional<json>& body, std::chrono::milliseconds timeout) {
    return owner_request([&](std::string_view m, std::string_view p, const std::optional<json>& b) { return forward(ctx, machine, m, p, b, timeout); },
                         machine, method, path, body);
}

// The name comes from another machine's answer and ends up in logs and messages, so it is reduced
// to visible ASCII, 64 characters at most: "bot é 1" becomes "bot1". A missing name gives an empty
// text.
std::string printable_agent(const json& entry) {
    std::string out;
    if (auto it = entry.find("agent"); it != entry.end() && it->is_string())
        for (char c : it->get_ref<const std::string&>())
            if (c >= '!' && c <= '~' && out.size() < 64) out += c;
    return out;
}

// The result starts with a space so that it fits right after "ce bot": "my_bot" gives "
// (@my_bot)". A name that is too long or has another character is left out whole, not trimmed,
// since a shortened handle could name some other bot.
std::string handle_of(const json& entry) {
    auto it = entry.find("username");
    if (it == entry.end() || !it->is_string()) return {};
    const auto& name = it->get_ref<const std::string&>();
    if (name.size() > 64) return {};
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
    return fmt::format(" (@{})", name);
}

// Lets callers loop without checking the shape of the answer: a missing key or a wrong type reads
// as an empty list. The reference points into `view`, which must outlive it; the shared empty
// array is static for the same reason.
const json& list_of(const json& view, const char* key) {
    static const json none = json::array();
    if (!view.is_object()) return none;
    auto it = view.find(key);
    return it != view.end() && it->is_array() ? *it : none;
}

// Copies bot_id alone into a new object, so that no other field of a handoff entry can influence
// the identity found.
std::optional<std::int64_t> handoff_identity(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    json only = json::object();
    if (auto it = entry.find("bot_id"); it != entry.end()) only["bot_id"] = *it;
    return bots::entry_identity(only);
}

// The first bot of the views that is `bot_id` and not this agent's own here.
std::optional<std::string> first_conflict(const std::vector<std::pair<std::string, std::optional<json>>>& views,
                                          const std::string& me, const std::string& agent, std::int64_t bot_id) {
    // Views come in the order of the peers, and for each machine the bots are searched before the
    // handoffs; the first match gives the message. A machine without a view is passed over here
    // and listed as unchecked by check_pasted_bot.
    for (const auto& [machine, view] : views) {
        if (!view) continue;
        // Both the machine and the agent must match. Pasting a token again for the agent that
        // already has it is no conflict, but an agent of the same name on another machine is one.
        auto own = [&](const json& entry) {
            const auto a = entry.find("agent");
            const std::string name = a != entry.end() && a->is_string() ? a->get<std::string>() : "";
            return machine == me && name == agent;
        };
        for (const auto& entry : list_of(*view, "bots")) {
            // An entry with no readable identity compares as different from any bot_id and is
            // skipped.
            if (!entry.is_object() || bots::entry_identity(entry) != bot_id || own(entry)) continue;
            log::warn(TARGET, "jeton collé : ce bot sert déjà un autre agent", {{"machine", machine}, {"agent", printable_agent(entry)}});
            return fmt::format("ce bot{} sert déjà l'agent {} sur {} : utilise « Déplacer » pour le changer d'agent ou de "
                               "machine (un bot n'est lu qu'à un seul endroit)",
                               handle_of(entry), printable_agent(entry), link::remote::machine_label(machine));
        }
        for (const auto& entry : list_of(*view, "handoffs")) {
            if (!entry.is_object() || handoff_identity(entry) != bot_id || own(entry)) continue;
            log::warn(TARGET, "jeton collé : ce bot est en cours de déplacement", {{"machine", machine}, {"agent", printable_agent(entry)}});
            return fmt::format("ce bot est en cours de déplacement depuis l'agent {} sur {} : attends la fin du déplacement "
                               "(ou termine-le), puis utilise « Déplacer »",
                               printable_agent(entry), link::remote::machine_label(machine));
        }
    }
    return std::nullopt;
}

// What the view threads send back.
struct Views {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<json>> views;
    // Counts the readers that finished, failures included; a failure leaves its place in `views`
    // empty.
    std::size_t answered = 0;
    // Readers that may still answer. At zero, waiting longer is pointless even if `answered` is
    // short of the total.
    std::size_t senders = 0;
};

// The local machine comes first, then the registered ones. A list that cannot be loaded or a peer
// that cannot be built fails the whole call, unlike a machine that merely does not answer, which
// is reported later as unchecked.
std::expected<std::vector<std::shared_ptr<link::remote::Peer>>, common::Error> all_peers(const link::remote::Ctx& ctx) {
    std::vector<std::shared_ptr<link::remote::Peer>> peers;
    auto here = ctx.peer(std::nullopt);
    if (!here) return std::unexpected(std::move(here.error()));
    peers.push_back(*here);
    auto registered = link::machines::load(ctx.machines_path);
    if (!registered) return std::unexpected(std::move(registered.error()));
    for (const auto& m : *registered) {
        auto p = ctx.peer(m.id);
        if (!p) return std::unexpected(std::move(p.error()));
        peers.push_back(*p);
    }
    return peers;
}

// Setting an agent's bot from the web view: clean the body, look for the bot elsewhere, then send
// with the owner's key. Finding a conflict stops the request; failing to reach some machines does
// not, but the reply names them.
std::expected<link::ApiReply, common::Error> pasted_token(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                                    std::string_view path, const std::string& agent,
                                                  const std::optional<json>& body, std::chrono::milliseconds timeout) {
    // A JSON null is treated like no body at all.
    std::optional<json> cleaned = body && !body->is_null() ? body : std::nullopt;
    // from_handoff is for the app's own use, so it is taken out before the request goes on.
    if (cleaned && cleaned->is_object() && cleaned->erase("from_handoff") > 0)
        log::warn(TARGET, "from_handoff retiré d'une requête de la webview (réservé à l'app)");
    PasteCheck check;
    if (cleaned && cleaned->is_object())
        if (auto t = cleaned->find("token"); t != cleaned->end() && t->is_string()) {
            const std::string trimmed(common::text::trim(t->get_ref<const std::string&>()));
            // An empty token or one without a readable bot id skips the search, as there is
            // nothing to compare, and the daemon is left to judge it.
            if (const auto id = bots::public_bot_id(trimmed); !trimmed.empty() && id) {
                auto peers = all_peers(ctx);
                if (!peers) return std::unexpected(peers.error());
                check = check_pasted_bot(*ctx.background, *peers, link::remote::machine_id(machine), agent, *id, VIEW_LIMIT);
            }
        }
    if (!check.unchecked.empty())
        log::warn(TARGET, "jeton collé : machines non vérifiées (injoignables ou trop lentes)",
                  {{"unchecked", common::text::join(check.unchecked, ",")}});
    if (check.conflict) {
        log::warn(TARGET, "jeton collé refusé : bot déjà présent ailleurs", {{"agent", agent}});
        // Built here in the shape of a daemon reply, so the caller handles a conflict like any
        // other 409. The daemon has not been asked to change anything.
        return link::ApiReply{409, json{{"code", "bot_elsewhere"}, {"error", *check.conflict}, {"unchecked_machines", check.unchecked}}};
    }
    auto reply = with_owner_key(ctx, machine, "PUT", path, cleaned, timeout);
    if (reply && reply->body.is_object() && !check.unchecked.empty()) reply->body["unchecked_machines"] = check.unchecked;
    return reply;
}

} // namespace

// The form used to judge a path: no query, lower case, no empty segments.
// "/Agents//A1/telegram?x=1" becomes agents, a1, telegram, so extra slashes or capitals do not get
// round a rule. The path that is sent on is the one received, not this one.
std::vector<std::string> guard_view(std::string_view path) {
    const std::string lower = common::text::ascii_lower(path.substr(0, path.find('?')));
    std::vector<std::string> out;
    for (auto piece : common::text::split(lower, '/'))
        if (!piece.empty()) out.emplace_back(piece);
    return out;
}

// Despite the name, a value means refusal and holds the text to show; nothing means the path may
// go on.
std::optional<std::string> webview_path_allowed(std::string_view path) {
    const auto view = guard_view(path);
    for (const auto& row : RESERVED) {
        if (view.size() < row.min || !row.matches(view)) continue;
        log::warn(TARGET, row.warning);
        return std::string(row.error);
    }
    return std::nullopt;
}

// Adds a code for the front end to explain the result of DELETE accounts/<id>; any other request
// gives nothing. The path must have exactly two segments, and "accounts/" alone does not qualify.
std::optional<std::string> api_hint(std::string_view method, std::string_view path, const link::ApiReply& reply) {
    std::string_view p = path.substr(0, path.find('?'));
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    const auto pieces = common::text::split(p, '/');
    if (method != "DELETE" || pieces.size() != 2 || pieces[0] != "accounts" || pieces[1].empty()) return std::nullopt;
    if (reply.status == 200) return std::string("removed_not_revoked");
    // A 409 can have several causes, so this one is recognised by the daemon's own wording. If
    // that sentence changes, the hint silently disappears.
    if (reply.status == 409 && bots::error_text(reply.body).find("encore tenu par un claude en cours") != std::string::npos)
        return std::string("retry_soon");
    return std::nullopt;
}

// The order of the tests matters: reserved paths are refused before anything is sent, and the bot
// token route is caught before owner_route, which also covers it and would send it without looking
// for a conflict.
std::expected<link::ApiReply, common::Error> webview_request(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<json>& body, std::chrono::milliseconds timeout) {
    if (auto refused = webview_path_allowed(path)) return std::unexpected(common::Error::forbidden(std::move(*refused)));
    const auto view = guard_view(path);
    // The method is compared without regard to case, as owner_route does, so "put" and "PUT" take
    // the same way. The agent's name passed on is the lower-cased segment.
    if (common::text::ascii_lower(method) == "put" && view.size() == 3 && view[0] == "agents" && view[2] == "telegram")
        return pasted_token(ctx, machine, path, view[1], body, timeout);
    if (owner_route(method, path, body)) return with_owner_key(ctx, machine, method, path, body, timeout);
    return forward(ctx, machine, method, path, body, timeout);
}

// Asks each peer for its Telegram view on a thread of its own and waits for `limit` at most, so
// one slow machine does not add its delay to the others. What came in time is searched; the rest
// is listed in `unchecked`. The readers are not joined: their call uses VIEW_LIMIT, so with a
// shorter limit they may outlast this function.
PasteCheck check_pasted_bot(common::ThreadGroup& readers, const std::vector<std::shared_ptr<link::remote::Peer>>& peers,
                            const std::string& me, const std::string& agent, std::int64_t bot_id,
                            std::chrono::milliseconds limit) {
    PasteCheck out;
    const std::size_t total = peers.size();
    auto shared = std::make_shared<Views>();
    shared->views.resize(total);
    const auto started = timing::clock().steady_now();
    for (std::size_t i = 0; i < total; ++i) {
        auto peer = peers[i];
        {
            std::lock_guard lock(shared->mu);
            // Counted before the launch. A quick reader could otherwise decrement first and wrap
            // the unsigned count below zero.
            ++shared->senders;
        }
        auto thread = timing::start(readers, "agents-tg-view", [shared, peer, i](std::stop_token) {
            std::optional<json> view;
            auto reply = peer->call("GET", "/telegram", std::nullopt, VIEW_LIMIT);
            if (!reply)
                log::info(TARGET, "vue Telegram : machine injoignable", {{"machine", peer->id()}, {"error", reply.error()}});
            else if (reply->status != 200)
                log::warn(TARGET, "vue Telegram refusée", {{"machine", peer->id()}, {"status", reply->status}});
            else
                view = std::move(reply->body);
            {
                std::lock_guard lock(shared->mu);
                // The place in the list is fixed by the peer's index, not by the order of arrival,
                // so each view stays paired with its machine.
                if (view) shared->views[i] = std::move(view);
                ++shared->answered;
                --shared->senders;
            }
            shared->cv.notify_all();
        });
        if (!thread) {
            log::warn(TARGET, "fil de lecture d'une vue Telegram non lancé", {{"error", thread.error()}});
            // No reader will do it for this peer, so its count is taken back here. With three
            // peers and one failed launch, `answered` stops at 2, `senders` falls to 0 and the
            // wait ends without using up the limit.
            std::lock_guard lock(shared->mu);
            --shared->senders;
        }
    }
    std::vector<std::pair<std::string, std::optional<json>>> views;
    {
        std::unique_lock lock(shared->mu);
        while (shared->answered < total) {
            const auto waited = timing::clock().steady_now() - started;
            if (shared->senders == 0 || waited >= limit) {
                log::warn(TARGET, "vues Telegram : attente dépassée — machines restantes non vérifiées",
                          {{"answered", shared->answered}, {"total", total}});
                break;
            }
            // Sleeps in slices of 50 ms or less because the limit is measured on timing::clock(),
            // not by the condition variable. With 5 s allowed and 4.98 s gone, the last slice is
            // 20 ms.
            shared->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(limit - waited, 50ms));
        }
        // Copied under the lock, as late readers may still be writing; the search below then works
        // on its own data without holding them up.
        for (std::size_t i = 0; i < total; ++i) views.emplace_back(peers[i]->id(), shared->views[i]);
    }
    for (const auto& [machine, view] : views)
        if (!view) out.unchecked.push_back(machine);
    out.conflict = first_conflict(views, me, agent, bot_id);
    return out;
}

// Checks the shape alone: 64 letters or digits once the blanks around them are dropped, not
// limited to hexadecimal. The caller's text is not changed, so it must trim before using the key.
bool key_shape_ok(std::string_view text) {
    const std::string_view t = common::text::trim(text);
    if (t.size() != 64) return false;
    return std::ranges::all_of(t, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Gives a new value on each call; a caller that needs a stable key has to keep the result, as
// owner_key does.
std::string fresh_key() {
    return common::uuid::hex(32) + common::uuid::hex(32);
}

// The 32 derived bytes become 64 hexadecimal characters. Since the machine's name enters the
// derivation, a daemon is handed its own key and never the launch key itself.
std::string machine_owner_key(std::string_view app_key, std::string_view machine) {
    std::array<std::uint8_t, 32> derived{};
    if (!common::crypto::hkdf_sha256("kestrune chief owner key", app_key, machine, derived)) return fresh_key();
    return common::crypto::hex(derived);
}

// The offer and the request that follows must both come through here with the same machine, or the
// daemon would receive a key other than the one presented.
std::string owner_key_for(const std::optional<std::string>& machine) {
    return machine_owner_key(owner_key(), link::remote::machine_id(machine));
}

// Made on first use and kept until the process ends; the static initialiser runs once even if
// several threads arrive together. The key is held in memory and not written to disk here, so a
// new launch has a new one.
const std::string& owner_key() {
    static const std::string key = [] {
        // Earlier launches kept it in a file, which any process of a chat could read.
        if (auto root = storage::kestrune_dir()) {
            std::error_code ec;
            if (std::filesystem::remove(*root / "chief-owner-key", ec))
                log::info(TARGET, "[chief] clé de lancement d'un lancement précédent retirée du disque");
        }
        return fresh_key();
    }();
    return key;
}

// The process id is paired with its start time because the system reuses ids: together they tell
// this process from a later one with the same number. If the process's data cannot be read, the
// offer goes without a holder.
json owner_key_offer(const std::optional<std::string>& machine) {
    const auto self = common::process::proc_stat(::getpid());
    json offer{{"key", owner_key_for(machine)}};
    if (self) offer["holder"] = {{"pid", self->pid}, {"start", self->start}};
    return offer;
}

// Done before each owner request, as no earlier acceptance is remembered; a daemon restarted in
// between simply gets the key again. The call must reach the same daemon as the request that
// follows.
std::expected<void, common::Error> present_owner_key(const Call& call, const std::optional<std::string>& machine) {
    auto presented = call("POST", "/chief/owner-key", owner_key_offer(machine));
    if (!presented) return std::unexpected(presented.error());
    // A 409 is kept apart from other failures because it means another key is already in place:
    // retrying would not help, and the message tells the user what will.
    if (presented->status == 409) {
        log::warn(TARGET, "[chief] clé de lancement refusée par dudove : une autre l'a posée");
        return std::unexpected(common::Error::conflict(
            "Validations depuis l'app coupées : quelqu'un a tenté de valider à ta place. Valide sur Telegram (toujours "
            "possible), ou redémarre le service des agents pour les rouvrir."));
    }
    if (presented->status != 200) {
        log::warn(TARGET, "[chief] clé de lancement non posée", {{"code", presented->status}});
        return std::unexpected(
            common::Error::upstream(fmt::format("décision impossible : clé non posée (code {})", presented->status)));
    }
    return {};
}

// Sends nothing but the key if presenting it fails. An absent or null body becomes an object so
// that it can carry the key; a body of another type, such as an array, has no field for it and is
// sent as it is.
std::expected<link::ApiReply, common::Error> owner_request(const Call& call, const std::optional<std::string>& machine,
                                                         std::string_view method, std::string_view path,
                                                         const std::optional<json>& body) {
    if (auto presented = present_owner_key(call, machine); !presented) return std::unexpected(std::move(presented.error()));
    const std::string key = owner_key_for(machine);
    json sent = body && !body->is_null() ? *body : json::object();
    if (sent.is_object()) {
        // Removed before the real one is set, which would replace it anyway; doing it apart allows
        // the attempt to be logged.
        if (sent.erase("owner_key") > 0) log::warn(TARGET, "[chief] owner_key venu de la webview retiré");
        sent["owner_key"] = key;
    }
    log::info(TARGET, "[chief] [team] requête du propriétaire portée avec la clé de lancement", {{"method", method}});
    return call(method, path, sent);
}

// Raises ASCII letters alone, independent of the locale, to match the upper-case methods in
// gated(). The caller's own spelling is what gets sent.
bool owner_route(std::string_view method, std::string_view path, const std::optional<json>& body) {
    std::string verb(method);
    for (char& c : verb)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return owner_gated(verb, guard_view(path), body);
}

// For the app's own requests: it adds the key where gated() asks for it, but does not consult
// RESERVED, which applies to the web view alone.
std::expected<link::ApiReply, common::Error> as_owner(const Call& call, const std::optional<std::string>& machine,
                                                    std::string_view method, std::string_view path,
                                                    const std::optional<json>& body) {
    if (owner_route(method, path, body)) return owner_request(call, machine, method, path, body);
    return call(method, path, body);
}

// Holds the peer by reference, so the returned call must not be kept longer than the peer. The
// overload below uses it within a single expression.
Call peer_call(link::remote::Peer& peer, std::chrono::milliseconds timeout) {
    return [&peer, timeout](std::string_view m, std::string_view p, const std::optional<json>& b) { return peer.call(m, p, b, timeout); };
}

std::expected<link::ApiReply, common::Error> as_owner(link::remote::Peer& peer, std::string_view method, std::string_view path,
                                                    const std::optional<json>& body, std::chrono::milliseconds timeout) {
    // The peer's own id picks the key, so the key always belongs to the machine that receives it.
    return as_owner(peer_call(peer, timeout), peer.id(), method, path, body);
}

} // namespace app::relay::proxy
