#include "mcp/api_client.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/curl.hpp"
#include "common/log.hpp"
#include "service/service.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// Gathers the call operators of several lambdas into one overload set, so std::visit picks by the
// type of the alternative. As no lambda in ApiPath::path is generic, a new Route alternative
// without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// libcurl may call this several times for one reply, hence append and not assign. `user` is the
// pointer given as CURLOPT_WRITEDATA, and `data` has no terminating zero, so the length must be
// passed.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Any other number than the one received makes libcurl abort the transfer with an error.
    return size * count;
}

// The short name the agent reads after "dudove injoignable : ".
std::string_view failure_kind(CURLcode code, long status) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return "Connection Failed";
    // Our address is always plain http, so these only come from a reply that is not HTTP: with no
    // status read its first line was wrong, else one of its headers.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: return status > 0 ? "Bad Header" : "Bad Status";
    // A timeout lands here too: it has no case of its own, so the agent reads "Network Error".
    default: return "Network Error";
    }
}

constexpr std::string_view NOT_RUNNING = "dudove ne tourne pas (dudove.json absent ou illisible)";

} // namespace

// Repo{"a1", "shop", "push"} gives "/agents/a1/repos/shop/push". ChiefTasksOf is the one route
// whose value lands in a query string, after "?agent=".
std::string ApiPath::path() const {
    return std::visit(
        Overloaded{
            [](const Skill& p) { return fmt::format("/skills/{}", p.name); },
            [](const AgentTask& p) { return fmt::format("/agents/{}/tasks/{}", p.agent, p.task); },
            [](const AgentTasks& p) { return fmt::format("/agents/{}/tasks", p.agent); },
            [](const TelegramSendFile& p) { return fmt::format("/agents/{}/telegram/send-file", p.agent); },
            [](const AvatarFromWorkspace& p) { return fmt::format("/agents/{}/avatar/from-workspace", p.agent); },
            [](const SkillsSyncRequest&) { return std::string("/skills-sync/request"); },
            [](const BrowserRequestSite& p) { return fmt::format("/agents/{}/browser/request-site", p.agent); },
            [](const BrowserAct& p) { return fmt::format("/agents/{}/browser/act", p.agent); },
            [](const ChiefTasks&) { return std::string("/chief/tasks"); },
            [](const ChiefTasksOf& p) { return fmt::format("/chief/tasks?agent={}", p.agent); },
            [](const ChiefOutbox&) { return std::string("/chief/outbox"); },
            [](const ChiefInbox&) { return std::string("/chief/inbox"); },
            [](const ChiefNotices&) { return std::string("/chief/notices"); },
            [](const ChiefAtelierHostRequests&) { return std::string("/chief/atelier-host-requests"); },
            [](const ChiefRetryRequests&) { return std::string("/chief/retry-requests"); },
            [](const Deploy& p) { return fmt::format("/agents/{}/deploy", p.agent); },
            [](const DeployStatus& p) { return fmt::format("/agents/{}/deploy/{}", p.agent, p.request); },
            [](const Repo& p) { return fmt::format("/agents/{}/repos/{}/{}", p.agent, p.site, p.action); },
            [](const TeamMembers& p) { return fmt::format("/teams/{}/members", p.team); },
            [](const TeamSend& p) { return fmt::format("/teams/{}/send", p.team); },
            [](const TeamRead& p) { return fmt::format("/teams/{}/read", p.team); },
            [](const TeamActions& p) { return fmt::format("/teams/{}/actions", p.team); },
            [](const TeamInboxTake& p) { return fmt::format("/teams/{}/inbox/take", p.team); },
            [](const OwnerUpdate& p) { return fmt::format("/agents/{}/owner-update", p.agent); },
            [](const TeamEscalate& p) { return fmt::format("/teams/{}/escalate", p.team); },
            [](const TeamPending& p) { return fmt::format("/teams/{}/pending", p.team); },
            [](const TeamPendingDecide& p) { return fmt::format("/teams/{}/pending/{}", p.team, p.request); },
            [](const PeerSend& p) { return fmt::format("/agents/{}/peer-send", p.agent); },
            [](const PeerRead& p) { return fmt::format("/agents/{}/peer-read", p.agent); },
        },
        route);
}

// Compares against ASCII ranges, so the locale plays no part and each byte of an accented UTF-8
// letter is refused. "seo-vorlan" passes; "a/b" stops at the slash, and ".." at its first dot.
bool safe_segment(std::string_view value) {
    // Without this test the loop would have nothing to refuse and an empty name would give
    // "/skills/".
    if (value.empty()) return false;
    for (char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<Exchange, std::string> api_exchange(const home::Home& home, std::string_view agent,
                                                 std::string_view method, std::string_view path, const Json& body,
                                                 std::chrono::milliseconds timeout) {
    // Kept non-const because its token is overwritten further down.
    auto info = service::load_info(home);
    if (!info) return std::unexpected(std::string(NOT_RUNNING));

    auto handle = common::curl::easy();
    if (!handle) {
        common::log::warn("mcp: dudove injoignable", {{"agent", agent}, {"kind", "Network Error"}});
        return std::unexpected(std::string("dudove injoignable : Network Error"));
    }
    const common::curl::Api& c = **common::curl::api();
    CURL* curl = handle->get();

    const std::string url = fmt::format("http://127.0.0.1:{}{}", info->port, path);
    const std::string verb(method);
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so this string must stay alive and
    // unchanged until easy_perform returns.
    const std::string payload = common::json::compact(body);
    std::string authorization = fmt::format("Authorization: Bearer {}", info->token);
    common::curl::Headers headers;
    // The whole body goes at once: no pause waiting for a "100 Continue".
    const bool listed = common::curl::append(headers, authorization.c_str()) &&
                        common::curl::append(headers, "Content-Type: application/json") &&
                        common::curl::append(headers, "Expect:");
    // Both strings that held the token are overwritten before `listed` is tested, so the early
    // return goes through here as well. The header must already be in the list by now: neither
    // string can build it again.
    std::fill(authorization.begin(), authorization.end(), '\0');
    info->token.assign(info->token.size(), '\0');
    if (!listed) {
        common::log::warn("mcp: dudove injoignable", {{"agent", agent}, {"kind", "Network Error"}});
        return std::unexpected(std::string("dudove injoignable : Network Error"));
    }

    Exchange out;
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    // GET and DELETE carry their body too: the literal null when the route takes none.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    // The explicit size spares libcurl from measuring the text itself. The cast matters because
    // easy_setopt is variadic and converts nothing: this option reads a curl_off_t.
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    // Setting the post fields alone would make every request a POST; this replaces the verb and
    // leaves the body in place.
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // A proxy from the environment would see the token and could answer for the daemon.
    common::curl::keep_rules(c, curl, {.protocols = "http",
                                       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                                       .proxy = common::curl::Proxy::None});
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);

    const CURLcode code = c.easy_perform(curl);
    // Read before `code` is looked at, since failure_kind needs it: it stays 0 when no status line
    // was read, which is how "Bad Status" is told from "Bad Header".
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);

    if (code != CURLE_OK) {
        const std::string_view kind = failure_kind(code, out.status);
        common::log::warn("mcp: dudove injoignable", {{"agent", agent}, {"kind", kind}});
        return std::unexpected(fmt::format("dudove injoignable : {}", kind));
    }
    return out;
}

// {"error":"agent inconnu"} gives its text; a body that is not JSON, a JSON array or {"error":5}
// gives "?". It never fails, so it can be used directly inside a message.
std::string refusal_text(const std::string& body) {
    auto refusal = common::json::parse(body);
    if (refusal && refusal->is_object())
        if (auto it = refusal->find("error"); it != refusal->end() && it->is_string()) return it->get<std::string>();
    return "?";
}

std::expected<Json, std::string> api_call_with(const home::Home& home, std::string_view agent, std::string_view method,
                                               std::string_view path, const Json& body,
                                               std::chrono::milliseconds timeout) {
    auto reply = api_exchange(home, agent, method, path, body, timeout);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Tested before the body is parsed, so a refusal whose body is not JSON is still reported as a
    // refusal. A 403 with {"error":"interdit"} becomes "refusé (403) : interdit".
    if (reply->status >= 400) {
        common::log::warn("mcp: refusé par dudove", {{"agent", agent}, {"code", reply->status}, {"path", path}});
        return std::unexpected(fmt::format("refusé ({}) : {}", reply->status, refusal_text(reply->body)));
    }
    auto value = common::json::parse(reply->body);
    if (!value) {
        common::log::warn("mcp: réponse d'dudove illisible", {{"agent", agent}, {"path", path}, {"error", value.error()}});
        return std::unexpected(fmt::format("réponse d'dudove illisible : {}", value.error()));
    }
    // The value sits inside `value`, so it would be copied without the explicit move.
    return std::move(*value);
}

} // namespace dudove::mcp
