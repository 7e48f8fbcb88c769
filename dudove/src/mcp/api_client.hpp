#pragma once
// The one client of the running daemon's loopback API: every change a tool makes outside the
// agent's memory files is one request through `api_call_with`, to a path spelled by `ApiPath`.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::mcp {

// Every API path a tool calls, with the values its template needs in the order of its
// placeholders. Values go into the path as they are: each one is the agent's own id, an id from the
// daemon's records or replies, or a value the caller has checked (`safe_segment` at least).
struct ApiPath {
    struct Skill { std::string name; };
    struct AgentTask { std::string agent, task; };
    struct AgentTasks { std::string agent; };
    struct TelegramSendFile { std::string agent; };
    struct AvatarFromWorkspace { std::string agent; };
    struct SkillsSyncRequest {};
    struct BrowserRequestSite { std::string agent; };
    struct BrowserAct { std::string agent; };
    struct ChiefTasks {};
    struct ChiefTasksOf { std::string agent; };
    struct ChiefOutbox {};
    struct ChiefInbox {};
    struct ChiefNotices {};
    struct ChiefAtelierHostRequests {};
    struct ChiefRetryRequests {};
    struct Deploy { std::string agent; };
    struct DeployStatus { std::string agent, request; };
    struct Repo { std::string agent, site, action; };
    struct TeamMembers { std::string team; };
    struct TeamSend { std::string team; };
    struct TeamRead { std::string team; };
    struct TeamActions { std::string team; };
    struct TeamInboxTake { std::string team; };
    struct OwnerUpdate { std::string agent; };
    struct TeamEscalate { std::string team; };
    struct TeamPending { std::string team; };
    struct TeamPendingDecide { std::string team, request; };
    struct PeerSend { std::string agent; };
    struct PeerRead { std::string agent; };

    using Route = std::variant<Skill, AgentTask, AgentTasks, TelegramSendFile, AvatarFromWorkspace, SkillsSyncRequest,
                               BrowserRequestSite, BrowserAct, ChiefTasks, ChiefTasksOf, ChiefOutbox, ChiefInbox,
                               ChiefNotices, ChiefAtelierHostRequests, ChiefRetryRequests, Deploy, DeployStatus, Repo,
                               TeamMembers, TeamSend, TeamRead, TeamActions, TeamInboxTake, OwnerUpdate, TeamEscalate,
                               TeamPending, TeamPendingDecide, PeerSend, PeerRead>;
    Route route;

    // The template with its placeholders filled in order, nothing escaped.
    std::string path() const;
};

// The time allowed to every call but the browser actions and the repository actions.
inline constexpr std::chrono::seconds API_TIMEOUT{30};

// What a value needs to be put into a path: ASCII letters, digits, dashes and underscores, not
// empty. A caller refuses any other value with its own message and makes no request.
bool safe_segment(std::string_view value);

// What the daemon answered, before its body is read.
struct Exchange {
    long status = 0;
    std::string body;
};

// One request sent as `api_call_with` sends it, its reply whatever the status; the failure is the
// text for the agent when the daemon is not running or gave no HTTP reply.
std::expected<Exchange, std::string> api_exchange(const home::Home& home, std::string_view agent,
                                                 std::string_view method, std::string_view path,
                                                 const common::json::Json& body, std::chrono::milliseconds timeout);
// The "error" text of a refusal's body, or "?" when the body holds none.
std::string refusal_text(const std::string& body);

// One request to the daemon named by the home's dudove.json, read afresh: `body` is sent as
// compact JSON with every method (null when there is none), with the bearer token, on a fresh
// connection, within `timeout`, never retried. Gives the reply's JSON value, or the French text
// for the agent: the daemon not running, unreachable, refusing, or answering what does not read.
std::expected<common::json::Json, std::string> api_call_with(const home::Home& home, std::string_view agent,
                                                             std::string_view method, std::string_view path,
                                                             const common::json::Json& body,
                                                             std::chrono::milliseconds timeout);

} // namespace dudove::mcp
