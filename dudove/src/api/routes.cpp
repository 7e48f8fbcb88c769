#include "api/routes.hpp"

#include <array>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/browser_act.hpp"
#include "api/browser_handlers.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"

namespace dudove::api {

namespace {

using common::json::Json;

// The owner's gates. An agent's permission lists hand out what it runs without asking; a skill
// written by no agent is the owner's (an agent's write is held by the owner's validation of that
// exact change).
bool always(const Json&) { return true; }
bool grants_permissions(const Json& body) {
    for (std::string_view key : {"free_patterns", "sensitive_patterns", "allowed_hosts"})
        if (body_field(body, key)) return true;
    return false;
}
bool owner_write(const Json& body) { return body_text(body, "author") == nullptr; }

// Method, pattern, handler, and the owner's gate where the token is not enough.
constexpr Route TABLE[] = {
    // Status, quota, accounts and waiting.
    {"GET", "/status", get_status},
    {"GET", "/quota", get_quota},
    {"GET", "/waiting", get_waiting},
    {"GET", "/accounts", get_accounts},
    {"POST", "/accounts", post_accounts},
    {"POST", "/accounts/machine/check", check_machine},
    {"DELETE", "/accounts/{id}", delete_account},
    {"POST", "/accounts/{id}/check", check_account},
    {"POST", "/accounts/{id}/code", code_account},
    {"POST", "/accounts/{id}/login", login_account},
    {"DELETE", "/accounts/{id}/login", cancel_login},
    // Agent records.
    {"GET", "/agents", get_agents},
    {"POST", "/agents", post_agents},
    {"GET", "/agents/{id}", get_agent},
    {"PATCH", "/agents/{id}", patch_agent, grants_permissions},
    {"DELETE", "/agents/{id}", delete_agent},
    {"PUT", "/agents/{id}/lead", put_lead},
    {"PUT", "/agents/{id}/team", put_team},
    // Agent memory, files, avatar and message log.
    {"GET", "/agents/{id}/memory", get_memory},
    {"PUT", "/agents/{id}/memory", put_memory},
    {"PUT", "/agents/{id}/soul", put_soul},
    {"GET", "/agents/{id}/files", get_files},
    {"PUT", "/agents/{id}/inbox/upload", put_inbox_upload},
    {"GET", "/agents/{id}/avatar", get_avatar},
    {"PUT", "/agents/{id}/avatar", put_avatar},
    {"DELETE", "/agents/{id}/avatar", delete_avatar},
    {"POST", "/agents/{id}/avatar/from-workspace", post_avatar_from_workspace},
    {"GET", "/agents/{id}/messages", get_messages},
    // Agent conversation.
    {"POST", "/agents/{id}/message", post_agent_message},
    {"POST", "/agents/{id}/new", post_new_session},
    {"POST", "/agents/{id}/stop", post_stop},
    {"POST", "/agents/{id}/renew", post_renew},
    // Settings, logs and search.
    {"GET", "/settings", get_settings},
    {"PUT", "/settings", put_settings},
    {"GET", "/logs", get_logs},
    {"GET", "/search", get_search},
    {"GET", "/search/scroll", get_search_scroll},
    // Telegram.
    {"GET", "/telegram", get_telegram},
    {"PUT", "/telegram", put_telegram, always},
    {"GET", "/telegram/check", get_telegram_check},
    {"POST", "/telegram/pending/{user}/{action}", post_telegram_pending, always},
    // An agent's bot is who may command it, and a hand-over answers its token: the owner's alone.
    {"PUT", "/agents/{id}/telegram", put_agent_telegram, always},
    {"DELETE", "/agents/{id}/telegram", delete_agent_telegram, always},
    {"POST", "/agents/{id}/telegram/handoff", post_handoff, always},
    {"POST", "/agents/{id}/telegram/handoff/confirm", post_handoff_confirm, always},
    {"POST", "/agents/{id}/telegram/handoff/cancel", post_handoff_cancel, always},
    {"POST", "/agents/{id}/telegram/send-file", post_send_file},
    // Approvals.
    {"GET", "/approvals", get_approvals},
    {"GET", "/approvals/journal", get_approvals_journal},
    {"POST", "/approvals/{id}", post_approval},
    {"GET", "/approvals/{id}/shot", get_approval_shot},
    // Autonomy, deployment and repositories.
    {"GET", "/autonomy", get_autonomy},
    {"PUT", "/autonomy", put_autonomy, always},
    {"GET", "/agents/{id}/autonomy", get_agent_autonomy},
    {"PUT", "/agents/{id}/autonomy", put_agent_autonomy, always},
    {"POST", "/agents/{id}/deploy", post_deploy},
    {"GET", "/agents/{id}/deploy/{request}", get_deploy},
    {"POST", "/agents/{id}/repos/{site}/{action}", post_repo_action},
    // Browser.
    {"GET", "/browser", get_browser},
    {"PUT", "/browser/cookies", put_browser_cookies},
    {"POST", "/browser/cut-all", post_browser_cut_all},
    // The pinned signer is whose sessions the agents' browsers take: the owner's alone to name.
    {"POST", "/browser/pair", post_browser_pair, always},
    {"DELETE", "/browser/sites/{site}", delete_browser_site},
    {"GET", "/browser/sync-config", get_browser_sync_config},
    {"PATCH", "/agents/{id}/browser", patch_agent_browser, always},
    {"POST", "/agents/{id}/browser/act", post_browser_act},
    {"GET", "/agents/{id}/browser/actions", get_browser_actions},
    {"GET", "/agents/{id}/browser/actions/{action}/shot", get_browser_action_shot},
    {"POST", "/agents/{id}/browser/request-site", post_agent_request_site},
    {"DELETE", "/agents/{id}/browser/sites/{site}", delete_agent_browser_site},
    {"PUT", "/agents/{id}/browser/sites/{site}/autonomy", put_browser_autonomy, always},
    // Scheduled tasks.
    {"GET", "/agents/{id}/tasks", get_tasks},
    {"POST", "/agents/{id}/tasks", post_tasks},
    {"PATCH", "/agents/{id}/tasks/{task}", patch_task},
    {"DELETE", "/agents/{id}/tasks/{task}", delete_task},
    // The owner's alone: an agent's tool server has no route to it.
    {"POST", "/tasks/{task}/run", run_task},
    // Skills and skills sync. PUT and PATCH /skills/{name} share one handler.
    {"GET", "/skills", get_skills},
    {"GET", "/skills/{name}", get_skill},
    {"PUT", "/skills/{name}", write_skill, owner_write},
    {"PATCH", "/skills/{name}", write_skill, owner_write},
    {"GET", "/skills/{name}/history", get_skill_history},
    {"GET", "/skills/{name}/history/{ms}", get_skill_version},
    {"GET", "/skills-sync/request", get_sync_request},
    {"POST", "/skills-sync/request", post_sync_request},
    {"POST", "/skills-sync/done", post_sync_done},
    // Teams.
    {"GET", "/teams", get_teams},
    {"POST", "/teams", post_teams},
    {"GET", "/teams/{id}", get_team},
    {"DELETE", "/teams/{id}", delete_team},
    {"POST", "/teams/{id}/actions", post_team_actions},
    {"POST", "/teams/{id}/cards/{card}/decide", post_team_decide},
    {"POST", "/teams/{id}/escalate", post_team_escalate},
    {"POST", "/teams/{id}/inbox/take", post_team_inbox_take},
    {"POST", "/teams/{id}/journal/{entry}/undo", post_team_undo},
    {"GET", "/teams/{id}/members", get_team_members},
    {"GET", "/teams/{id}/pending", get_team_pending},
    {"POST", "/teams/{id}/pending/{pid}", post_team_pending_decide},
    {"GET", "/teams/{id}/read", get_team_read},
    {"POST", "/teams/{id}/send", post_team_send},
    {"GET", "/team-escalations", get_team_escalations},
    {"DELETE", "/team-escalations/{id}", delete_team_escalation},
    // Optimizer.
    {"POST", "/optimizer/apply", post_optimizer_apply},
    {"GET", "/optimizer/applied", get_optimizer_applied},
    {"GET", "/optimizer/audit", get_optimizer_audit},
    {"GET", "/optimizer/runs", get_optimizer_runs},
    {"POST", "/optimizer/runs", post_optimizer_runs},
    {"GET", "/optimizer/runs/{id}", get_optimizer_run},
    {"POST", "/optimizer/runs/{id}/seen", post_optimizer_run_seen},
    {"GET", "/optimizer/settings", get_optimizer_settings},
    {"PUT", "/optimizer/settings", put_optimizer_settings},
    // Chief: designation, requests, jobs and setup. GET and POST /chief/review and PUT
    // /chief/dirs share one handler.
    {"GET", "/chief", get_chief},
    // The Chief acts for the owner: only the owner names it.
    {"DELETE", "/chief", delete_chief, always},
    {"POST", "/chief/setup", post_chief_setup, always},
    {"POST", "/chief/owner-key", post_owner_key},
    {"POST", "/chief/approve", post_chief_approve},
    {"POST", "/chief/wake", post_chief_wake},
    {"GET", "/chief/review", chief_wide_mode_off},
    {"POST", "/chief/review", chief_wide_mode_off},
    {"PUT", "/chief/dirs", chief_wide_mode_off},
    {"GET", "/chief/tasks", get_chief_tasks},
    {"POST", "/chief/tasks", post_chief_tasks},
    {"GET", "/chief/tasks/{id}", get_chief_task},
    {"POST", "/chief/tasks/{id}/claim", post_chief_task_claim},
    {"POST", "/chief/tasks/{id}/release", post_chief_task_release},
    {"POST", "/chief/tasks/{id}/refresh", post_chief_task_refresh},
    {"POST", "/chief/tasks/{id}/finish", post_chief_task_finish},
    {"POST", "/chief/tasks/{id}/retry", post_chief_task_retry},
    {"POST", "/chief/tasks/{id}/result", post_chief_task_result},
    {"POST", "/chief/tasks/{id}/decide", post_chief_task_decide},
    {"GET", "/chief/tasks/{id}/files/{n}", get_chief_task_file},
    {"POST", "/chief/jobs", post_chief_jobs},
    {"GET", "/chief/jobs/{id}", get_chief_job},
    {"DELETE", "/chief/jobs/{id}", delete_chief_job},
    {"POST", "/chief/jobs/{id}/run", post_chief_job_run},
    {"PUT", "/chief/jobs/{id}/in/{n}", put_chief_job_input},
    {"GET", "/chief/jobs/{id}/out/{n}", get_chief_job_output},
    // Chief: mail, cards, hosts and actions.
    {"GET", "/chief/outbox", get_chief_outbox},
    {"POST", "/chief/outbox", post_chief_outbox},
    {"DELETE", "/chief/outbox/{id}", delete_chief_outbox},
    {"POST", "/chief/outbox/{id}/delivered", post_outbox_delivered},
    {"POST", "/chief/outbox/{id}/take", post_outbox_take},
    {"POST", "/chief/outbox/{id}/untake", post_outbox_untake},
    {"POST", "/chief/outbox/{id}/gate", post_outbox_gate},
    {"GET", "/chief/inbox", get_chief_inbox},
    {"POST", "/chief/inbox", post_chief_inbox},
    {"GET", "/chief/notices", get_chief_notices},
    {"POST", "/chief/notices", post_chief_notices},
    {"GET", "/chief/cards", get_chief_cards},
    {"POST", "/chief/cards", post_chief_cards},
    {"POST", "/chief/cards/{card}/done", post_chief_card_done},
    {"GET", "/chief/hostcards", get_chief_hostcards},
    {"POST", "/chief/hostcards", post_chief_hostcards},
    {"PUT", "/chief/hosts", put_chief_hosts, always},
    {"GET", "/chief/hosts-added", get_chief_hosts_added},
    {"POST", "/chief/atelier-host-requests", post_atelier_host_requests},
    {"GET", "/chief/actions", get_chief_actions},
    {"POST", "/chief/actions/{id}/decide", post_action_decide},
    {"GET", "/chief/retry-requests", get_retry_requests},
    {"POST", "/chief/retry-requests", post_retry_requests},
    {"DELETE", "/chief/retry-requests/{id}", delete_retry_request},
    {"GET", "/chief/look/{look}", get_chief_look},
    // Teammates and owner updates.
    {"POST", "/agents/{id}/peer-send", post_peer_send},
    {"GET", "/agents/{id}/peer-read", get_peer_read},
    {"POST", "/agents/{id}/owner-update", post_owner_update},
};

// The index below groups routes by their first segment: none may start with a parameter.
constexpr bool starts_with_literals(std::span<const Route> table) {
    for (const Route& r : table)
        if (r.pattern.size() < 2 || r.pattern[0] != '/' || r.pattern[1] == '{') return false;
    return true;
}
static_assert(starts_with_literals(TABLE));

std::string_view route_path(std::string_view url) { return url.substr(0, url.find('?')); }

bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// How well `pattern` fits: -1 when it does not match, else a rank where a literal earlier in the
// path outweighs any parameter after it, so the literal wins where both could match.
long long fit(std::string_view pattern, const std::vector<std::string>& segments) {
    pattern.remove_prefix(1); // patterns all start with "/"
    long long rank = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t slash = pattern.find('/');
        const std::string_view piece = pattern.substr(0, slash);
        if (i >= segments.size()) return -1;
        if (!is_param(piece)) {
            if (piece != segments[i]) return -1;
            if (i < 62) rank |= 1LL << (62 - i);
        }
        ++i;
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    return i == segments.size() ? rank : -1;
}

RouteResult unknown(std::string_view url) {
    return std::unexpected(err(404, fmt::format("route inconnue: {}", route_path(url))));
}

} // namespace

std::span<const Route> table() { return TABLE; }

Path split_target(std::string_view url) {
    Path out;
    const std::size_t q = url.find('?');
    if (q != std::string_view::npos) out.query = std::string(url.substr(q + 1));
    std::string_view path = url.substr(0, q);
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string_view::npos) {
        out.segments.emplace_back();
        return out;
    }
    path = path.substr(first, path.find_last_not_of('/') - first + 1);
    while (true) {
        const std::size_t slash = path.find('/');
        out.segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

namespace {

const Route* best_fit(std::span<const Route* const> candidates, const std::vector<std::string>& segments) {
    const Route* best = nullptr;
    long long best_rank = -1;
    for (const Route* r : candidates) {
        const long long rank = fit(r->pattern, segments);
        if (rank > best_rank) {
            best = r;
            best_rank = rank;
        }
    }
    return best;
}

std::string_view first_piece(std::string_view pattern) { return pattern.substr(1, pattern.find('/', 1) - 1); }

// The daemon's own table, its routes grouped by method and first segment (every pattern there
// starts with a literal), each group in table order: a request weighs only the routes that
// could fit it, as a scan of the whole table would find them.
class Index {
public:
    explicit Index(std::span<const Route> table) {
        for (const Route& r : table) groups_[{r.method, first_piece(r.pattern)}].push_back(&r);
    }
    std::span<const Route* const> candidates(std::string_view method, std::string_view first) const {
        const auto it = groups_.find({method, first});
        if (it == groups_.end()) return {};
        return it->second;
    }

private:
    using Key = std::pair<std::string_view, std::string_view>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            const std::hash<std::string_view> h;
            return h(k.first) * 31 + h(k.second);
        }
    };
    // Hashed: a lookup per request costs one hash and one comparison, not a walk down a tree.
    std::unordered_map<Key, std::vector<const Route*>, KeyHash> groups_;
};

} // namespace

const Route* find_route(std::span<const Route> table, std::string_view method,
                        const std::vector<std::string>& segments) {
    if (table.data() == std::data(TABLE) && table.size() == std::size(TABLE)) {
        static const Index index(TABLE);
        return best_fit(index.candidates(method, segments.front()), segments);
    }
    std::vector<const Route*> all;
    for (const Route& r : table)
        if (r.method == method) all.push_back(&r);
    return best_fit(all, segments);
}

RouteResult route_in(std::span<const Route> table, Daemon& daemon, const Req& req) {
    const Path path = split_target(req.url);
    const Route* r = find_route(table, req.method, path.segments);
    if (!r || !r->handler) return unknown(req.url);
    if (r->owner) {
        // A body that does not read carries no key: the handler answers it when no key is needed.
        auto body = body_json(req.body);
        const Json read = body ? std::move(*body) : Json();
        if (r->owner(read) && !owner_key_ok(daemon, read)) {
            common::log::warn("api: changement réservé au propriétaire refusé : clé de lancement absente ou fausse",
                              {{"method", req.method}, {"route", r->pattern}});
            return std::unexpected(err(403, OWNER_ONLY));
        }
    }
    return r->handler(daemon, req, path);
}

RouteResult route(Daemon& daemon, const Req& req) { return route_in(TABLE, daemon, req); }

Reply guarded_in(std::span<const Route> table, Daemon& daemon, const Req& req) {
    std::string panic;
    try {
        RouteResult result = route_in(table, daemon, req);
        return result ? std::move(*result) : std::move(result.error());
    } catch (const std::exception& e) {
        panic = e.what();
    } catch (...) {
    }
    common::log::error("panique dans un traitement d'API", {{"panic", panic}});
    return err(500, "erreur interne");
}

Reply guarded(Daemon& daemon, const Req& req) { return guarded_in(TABLE, daemon, req); }

RouteResult reroute_in(std::span<const Route> table, Daemon& daemon, std::string_view method,
                       std::string_view target, const common::json::Json& body) {
    const Req req{std::string(method), std::string(target), common::json::compact(body)};
    RouteResult result = route_in(table, daemon, req);
    if (result && result->status < 300) return result;
    return std::unexpected(result ? std::move(*result) : std::move(result.error()));
}

RouteResult reroute(Daemon& daemon, std::string_view method, std::string_view target,
                    const common::json::Json& body) {
    return reroute_in(TABLE, daemon, method, target, body);
}

} // namespace dudove::api
