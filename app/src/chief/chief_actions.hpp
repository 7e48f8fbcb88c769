#pragma once
// The Chief's actions on the app's sessions and on any machine's agents and shared skills: the
// accord checked, the action leased from this Mac's daemon, performed, then delivered, handed back
// or bounced with a mail saying why. `Sessions` is what the app lends the watcher of its sessions.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chief/chief_watch.hpp"

namespace app::chief::chief_actions {

using Json = nlohmann::json;

struct Later {
    std::string reason; // not possible now: a later pass tries again
};
struct Refused {
    std::string reason; // will never work as asked
};
struct Delivered {};
using SendOutcome = std::variant<Later, Refused, Delivered>;

class Sessions {
public:
    virtual ~Sessions() = default;
    virtual std::expected<std::string, common::Error> list(const std::optional<std::string>& project) = 0;
    virtual std::expected<std::string, common::Error> read(const std::string& session_id, std::size_t n) = 0;
    virtual std::optional<bool> busy(const std::string& session_id) = 0;
    virtual std::optional<bool> bypass(const std::string& session_id) = 0;
    virtual SendOutcome send(const std::string& session_id, const std::string& text) = 0;
    virtual std::expected<std::string, common::Error> open(const std::string& project, const std::string& text) = 0;
};

// A machine's agents list, from the tick's cache.
using AgentsLookup = std::function<std::optional<Json>(const std::string& machine)>;

std::expected<void, common::Error> run(chief_watch::Link& link, Sessions& sessions, const Json& entry,
                                     const std::vector<std::string>& machines, const AgentsLookup& agents);

// One board entry as read for its closing steps.
struct Action {
    std::string id;
    std::string kind;
};

// The board and inbox steps, all on "local". A failure to reach the daemon is always the error.
// The lease, or nothing when the action was not taken (a 409 also removes it from the board).
std::expected<std::optional<std::string>, common::Error> take(chief_watch::Link& link, const Action& action);
// Whether a new accord was asked of the owner.
std::expected<bool, common::Error> gate(chief_watch::Link& link, const Action& action, std::string_view why,
                                      const std::optional<std::string>& base_sha);
std::expected<void, common::Error> untake(chief_watch::Link& link, const Action& action, const std::string& lease,
                                        const std::string& why);
// Delivered, then removed.
std::expected<void, common::Error> finish(chief_watch::Link& link, const Action& action, const std::string& lease);
std::expected<void, common::Error> done(chief_watch::Link& link, const Action& action);
std::expected<void, common::Error> reply(chief_watch::Link& link, const Action& action, const std::string& lease,
                                       const std::string& from, const std::string& text);
// A mail from "veilleur" saying why, then removed; never taken, never delivered.
std::expected<void, common::Error> bounce(chief_watch::Link& link, const Action& action, const std::string& machine,
                                        const std::string& why);

struct AgentRequest {
    std::string method;
    std::string path;
    Json body;
};
// The daemon request that performs an agent or skill action; nothing for a field it may not touch.
std::optional<AgentRequest> agent_request(std::string_view kind, std::string_view agent, const Json& args,
                                          const std::string& text, const std::optional<std::string>& accorded);
// The hash of the skill content the owner accepted to replace (lower-case), from the entry's gate.
std::optional<std::string> accorded_sha(const Json& entry);

std::string sha256_hex(std::string_view text);
// 8 hexadecimal digits, logged instead of the text.
std::string short_hash(std::string_view text);
// A Chief's text as written into a session: a header, its quoted lines, a footer.
std::string frame(std::string_view text);
std::int64_t now_ms();

// What `open` answers when the front end did not confirm in time; recognised here.
inline constexpr std::string_view OPEN_UNCONFIRMED =
    "ouverture demandée, confirmation de l'app non reçue à temps : la session a pu s'ouvrir, vérifie avec "
    "chief_sessions avant de redemander";

} // namespace app::chief::chief_actions
