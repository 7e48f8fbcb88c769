#pragma once
// Route handlers of the status, agents, conversation, settings, logs, search and approvals
// families, and the views they share with other routes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.hpp"
#include "common/json.hpp"
#include "events/msg.hpp"
#include "policy/approvals.hpp"
#include "store/store.hpp"

namespace dudove::chief::mail {
struct AutoHosts;
struct Out;
}
namespace dudove::chief::queue {
struct Task;
}

namespace dudove::api {

// Query numbers: an optional "+" (or "-" for the signed one) and decimal digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);

// Status, quota, accounts and waiting.
RouteResult get_status(Daemon& d, const Req& req, const Path& path);
RouteResult get_quota(Daemon& d, const Req& req, const Path& path);
RouteResult get_waiting(Daemon& d, const Req& req, const Path& path);
RouteResult get_accounts(Daemon& d, const Req& req, const Path& path);
RouteResult post_accounts(Daemon& d, const Req& req, const Path& path);
RouteResult delete_account(Daemon& d, const Req& req, const Path& path);
RouteResult check_account(Daemon& d, const Req& req, const Path& path);
RouteResult check_machine(Daemon& d, const Req& req, const Path& path);
RouteResult login_account(Daemon& d, const Req& req, const Path& path);
RouteResult code_account(Daemon& d, const Req& req, const Path& path);
RouteResult cancel_login(Daemon& d, const Req& req, const Path& path);
common::json::Json quota_view(Daemon& d, std::int64_t now_ms);
std::expected<common::json::Json, Reply> accounts_view(Daemon& d);

// Agent records.
// The record as agent.json maps it, with the runner's state and context figures when the agent
// has a runner.
common::json::Json agent_view(Daemon& d, const store::AgentConfig& record);
// Creates the agent from the body's name, model and soul (no runner yet).
std::expected<store::AgentConfig, Reply> create_agent(Daemon& d, const common::json::Json& body, std::string role);
// The body's owner_key is the launch key the app registered (compared in constant time).
bool owner_key_ok(Daemon& d, const common::json::Json& body);
// The 403 text when it is not.
inline constexpr std::string_view OWNER_ONLY = "réservé au propriétaire (app)";
// The reply for a failed `store::update` whose edit refuses with a reply: a missing record 404,
// an unreadable one 500, a refusal as it is, a failed write 500.
Reply update_err(const store::UpdateError<Reply>& error);
// "agent_changed" for the agent on the bus.
void emit_agent_changed(Daemon& d, const std::string& id);
// Clears the lead flag, its brief and its members' links; 200 {"unlinked": n}.
Reply demote_lead(Daemon& d, std::string_view lead);

RouteResult get_agents(Daemon& d, const Req& req, const Path& path);
RouteResult post_agents(Daemon& d, const Req& req, const Path& path);
RouteResult get_agent(Daemon& d, const Req& req, const Path& path);
RouteResult patch_agent(Daemon& d, const Req& req, const Path& path);
RouteResult delete_agent(Daemon& d, const Req& req, const Path& path);
RouteResult put_lead(Daemon& d, const Req& req, const Path& path);
RouteResult put_team(Daemon& d, const Req& req, const Path& path);
RouteResult post_owner_key(Daemon& d, const Req& req, const Path& path);

// Chief: request cards, host cards and the executor's hosts, relaunch asks, looks.
// The public hosts a request needs added to the executor of passes (the Daemon's host check), and
// the owner told on the Chief's Telegram line of each host added or refused, `label` asking.
std::expected<chief::mail::AutoHosts, common::Error> auto_atelier_hosts(Daemon& d, const std::vector<std::string>& hosts,
                                                                        std::string_view label);
RouteResult post_chief_cards(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_approve(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_cards(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_card_done(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_hostcards(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_hostcards(Daemon& d, const Req& req, const Path& path);
RouteResult put_chief_hosts(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_hosts_added(Daemon& d, const Req& req, const Path& path);
RouteResult post_atelier_host_requests(Daemon& d, const Req& req, const Path& path);
RouteResult get_retry_requests(Daemon& d, const Req& req, const Path& path);
RouteResult post_retry_requests(Daemon& d, const Req& req, const Path& path);
RouteResult delete_retry_request(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_look(Daemon& d, const Req& req, const Path& path);

// Agent memory, soul and message log.
RouteResult get_memory(Daemon& d, const Req& req, const Path& path);
RouteResult put_memory(Daemon& d, const Req& req, const Path& path);
RouteResult put_soul(Daemon& d, const Req& req, const Path& path);
RouteResult get_messages(Daemon& d, const Req& req, const Path& path);
// A thread file read back in chunks, and the app's upload chunks into the inbox.
RouteResult get_files(Daemon& d, const Req& req, const Path& path);
RouteResult put_inbox_upload(Daemon& d, const Req& req, const Path& path);
// The agent's profile image: read, set by the owner, removed, set by the agent from its workspace.
RouteResult get_avatar(Daemon& d, const Req& req, const Path& path);
RouteResult put_avatar(Daemon& d, const Req& req, const Path& path);
RouteResult delete_avatar(Daemon& d, const Req& req, const Path& path);
RouteResult post_avatar_from_workspace(Daemon& d, const Req& req, const Path& path);

// Settings, logs and search.
RouteResult get_settings(Daemon& d, const Req& req, const Path& path);
RouteResult put_settings(Daemon& d, const Req& req, const Path& path);
RouteResult get_logs(Daemon& d, const Req& req, const Path& path);
RouteResult get_search(Daemon& d, const Req& req, const Path& path);
RouteResult get_search_scroll(Daemon& d, const Req& req, const Path& path);

// Telegram: settings, waiting accounts, agents' bots and the end of a hand-over.
RouteResult get_telegram(Daemon& d, const Req& req, const Path& path);
RouteResult put_telegram(Daemon& d, const Req& req, const Path& path);
RouteResult get_telegram_check(Daemon& d, const Req& req, const Path& path);
RouteResult post_telegram_pending(Daemon& d, const Req& req, const Path& path);
RouteResult put_agent_telegram(Daemon& d, const Req& req, const Path& path);
RouteResult delete_agent_telegram(Daemon& d, const Req& req, const Path& path);
RouteResult post_handoff(Daemon& d, const Req& req, const Path& path);
RouteResult post_handoff_confirm(Daemon& d, const Req& req, const Path& path);
RouteResult post_handoff_cancel(Daemon& d, const Req& req, const Path& path);
RouteResult post_send_file(Daemon& d, const Req& req, const Path& path);

// Approvals.
struct ApprovalShown {
    std::string summary_shown;
    std::string detail_shown;
    bool invisible = false;
    bool app_only = false;
    bool always_offered = false;
};
ApprovalShown approval_shown(Daemon& d, const permissions::Pending& p);
common::json::Json approval_view(Daemon& d, const permissions::Pending& p);
// The owner's waiting-list entry of a pending approval.
common::json::Json approval_waiting_entry(Daemon& d, const permissions::Pending& p);

RouteResult get_approvals(Daemon& d, const Req& req, const Path& path);
RouteResult post_approval(Daemon& d, const Req& req, const Path& path);
RouteResult get_approvals_journal(Daemon& d, const Req& req, const Path& path);
RouteResult get_approval_shot(Daemon& d, const Req& req, const Path& path);
// 200 {"png_b64": …} with the screenshot at `shot`, or 404 "capture illisible" when it can no
// longer be read as a regular file.
RouteResult shot_reply(std::string_view id, const std::filesystem::path& shot);

// Scheduled tasks.
RouteResult get_tasks(Daemon& d, const Req& req, const Path& path);
RouteResult post_tasks(Daemon& d, const Req& req, const Path& path);
RouteResult patch_task(Daemon& d, const Req& req, const Path& path);
RouteResult delete_task(Daemon& d, const Req& req, const Path& path);
RouteResult run_task(Daemon& d, const Req& req, const Path& path);
// Skills and the skills-sync request. PUT and PATCH /skills/{name} share `write_skill`.
RouteResult get_skills(Daemon& d, const Req& req, const Path& path);
RouteResult get_skill(Daemon& d, const Req& req, const Path& path);
RouteResult write_skill(Daemon& d, const Req& req, const Path& path);
RouteResult get_skill_history(Daemon& d, const Req& req, const Path& path);
RouteResult get_skill_version(Daemon& d, const Req& req, const Path& path);
RouteResult get_sync_request(Daemon& d, const Req& req, const Path& path);
RouteResult post_sync_request(Daemon& d, const Req& req, const Path& path);
RouteResult post_sync_done(Daemon& d, const Req& req, const Path& path);

// Autonomy settings and deployment requests.
RouteResult get_autonomy(Daemon& d, const Req& req, const Path& path);
RouteResult put_autonomy(Daemon& d, const Req& req, const Path& path);
RouteResult get_agent_autonomy(Daemon& d, const Req& req, const Path& path);
RouteResult put_agent_autonomy(Daemon& d, const Req& req, const Path& path);
RouteResult post_deploy(Daemon& d, const Req& req, const Path& path);
RouteResult get_deploy(Daemon& d, const Req& req, const Path& path);
// Repositories: POST /agents/{id}/repos/{site}/{action}.
RouteResult post_repo_action(Daemon& d, const Req& req, const Path& path);

// Agent conversation: POST /agents/{id}/message.
RouteResult post_agent_message(Daemon& d, const Req& req, const Path& path);
RouteResult post_new_session(Daemon& d, const Req& req, const Path& path);
RouteResult post_stop(Daemon& d, const Req& req, const Path& path);
RouteResult post_renew(Daemon& d, const Req& req, const Path& path);
// The message route behind its cache: an app message carrying a `client_msg_id` already answered
// within 10 minutes gets the same reply again, with "duplicate": true, and is not delivered twice.
RouteResult with_client_msg_id(Daemon& d, std::string_view agent, const common::json::Json& body);
// The message route proper: an app message, a session's, or another agent's.
RouteResult post_message(Daemon& d, std::string_view agent, const common::json::Json& body);
// One agent's text to another (`target`): at most 3 relays and 8 192 bytes, never to the Chief or
// the Roduzad, within the sender's budget; handed over as a peer's, a team's or a plain agent's
// message according to `origin`. 202 {"msg", "queued"}.
RouteResult deliver_agent_message(Daemon& d, const store::AgentConfig& target, std::string_view sender,
                                  std::string_view text, std::uint64_t hops,
                                  const std::optional<events::SessionOrigin>& origin);

// The Chief's outbox and action board.
// What became of an action's card for the owner: its id (empty without a gate), whether it
// reached Telegram, and the owner page's note when it failed.
struct CardSent {
    std::string card;
    bool sent = false;
    std::optional<std::string> card_error;
};
// Sends the owner the card of an action of the Chief's board and notes its Telegram message.
CardSent send_action_card(Daemon& d, const chief::mail::Out& action);
RouteResult post_chief_outbox(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_outbox(Daemon& d, const Req& req, const Path& path);
RouteResult delete_chief_outbox(Daemon& d, const Req& req, const Path& path);
RouteResult post_outbox_take(Daemon& d, const Req& req, const Path& path);
RouteResult post_outbox_untake(Daemon& d, const Req& req, const Path& path);
RouteResult post_outbox_delivered(Daemon& d, const Req& req, const Path& path);
RouteResult post_outbox_gate(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_actions(Daemon& d, const Req& req, const Path& path);
RouteResult post_action_decide(Daemon& d, const Req& req, const Path& path);

// The optimizer: audit, daily schedule, analysis runs, applied operations.
RouteResult get_optimizer_audit(Daemon& d, const Req& req, const Path& path);
RouteResult get_optimizer_settings(Daemon& d, const Req& req, const Path& path);
RouteResult put_optimizer_settings(Daemon& d, const Req& req, const Path& path);
RouteResult get_optimizer_runs(Daemon& d, const Req& req, const Path& path);
RouteResult get_optimizer_applied(Daemon& d, const Req& req, const Path& path);
RouteResult post_optimizer_runs(Daemon& d, const Req& req, const Path& path);
RouteResult get_optimizer_run(Daemon& d, const Req& req, const Path& path);
RouteResult post_optimizer_run_seen(Daemon& d, const Req& req, const Path& path);
RouteResult post_optimizer_apply(Daemon& d, const Req& req, const Path& path);
// Applies (or undoes) one operation of the catalogue for the owner, journaling how to undo it.
RouteResult optimizer_apply(Daemon& d, const common::json::Json& body);

// Owner updates.
RouteResult post_owner_update(Daemon& d, const Req& req, const Path& path);

// Messages inside a team: a member to a colleague, a lead to a member.
RouteResult post_peer_send(Daemon& d, const Req& req, const Path& path);
RouteResult get_peer_read(Daemon& d, const Req& req, const Path& path);
RouteResult post_team_send(Daemon& d, const Req& req, const Path& path);
RouteResult get_team_read(Daemon& d, const Req& req, const Path& path);
// Teams. The guard of every route of a lead's tools: the lead's record, or 403 "réservé aux
// sous-chefs" for an agent that is not a lead or whose record does not read.
std::expected<store::AgentConfig, Reply> team_lead_only(const home::Home& home, std::string_view agent);
RouteResult post_team_inbox_take(Daemon& d, const Req& req, const Path& path);
RouteResult post_team_escalate(Daemon& d, const Req& req, const Path& path);
RouteResult get_team_escalations(Daemon& d, const Req& req, const Path& path);
RouteResult delete_team_escalation(Daemon& d, const Req& req, const Path& path);
RouteResult get_team_pending(Daemon& d, const Req& req, const Path& path);
// A lead's changes to its members, and the owner's hand on them.
RouteResult post_team_actions(Daemon& d, const Req& req, const Path& path);
RouteResult post_team_decide(Daemon& d, const Req& req, const Path& path);
RouteResult post_team_undo(Daemon& d, const Req& req, const Path& path);
// The owner's answer on a lead's card, recorded, its Telegram card closed, then carried out.
RouteResult team_decide(Daemon& d, const store::AgentConfig& lead, std::string_view card, bool accept,
                        bool via_session);
// The lead's answer to one of its members' waiting requests: the whole reply, refusals included.
Reply lead_decide(Daemon& d, const store::AgentConfig& lead, std::string_view pid, bool accept, bool always);
RouteResult post_team_pending_decide(Daemon& d, const Req& req, const Path& path);
// The owner's teams: the list, a new lead, a lead demoted; a lead's members as its tool shows them.
RouteResult get_teams(Daemon& d, const Req& req, const Path& path);
RouteResult post_teams(Daemon& d, const Req& req, const Path& path);
RouteResult get_team(Daemon& d, const Req& req, const Path& path);
RouteResult delete_team(Daemon& d, const Req& req, const Path& path);
RouteResult get_team_members(Daemon& d, const Req& req, const Path& path);

// The Chief's designation and page, its inbox, the request notices and its wake-ups.
RouteResult get_chief(Daemon& d, const Req& req, const Path& path);
RouteResult delete_chief(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_setup(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_wake(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_inbox(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_inbox(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_notices(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_notices(Daemon& d, const Req& req, const Path& path);
// Wakes the Chief for its waiting mail when a sender asked and the limits allow; true when woken.
bool chief_wake_flush(Daemon& d);
// The wide mode's routes (GET and POST /chief/review, PUT /chief/dirs): the mode is off.
RouteResult chief_wide_mode_off(Daemon& d, const Req& req, const Path& path);

// The Chief's passes: prepare, inputs, run, view, outputs, close.
RouteResult post_chief_jobs(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_job(Daemon& d, const Req& req, const Path& path);
RouteResult delete_chief_job(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_job_run(Daemon& d, const Req& req, const Path& path);
RouteResult put_chief_job_input(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_job_output(Daemon& d, const Req& req, const Path& path);

// A request's files read by chunks, the Chief's result received by chunks, and the refresh of a
// request whose files changed under it.
RouteResult get_chief_task_file(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_result(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_refresh(Daemon& d, const Req& req, const Path& path);

// Requests to the Chief: filing, reading, and the watcher's and the owner's steps on them.
// "chief_task" for a request that changed, on the daemon's bus.
void chief_emit(Daemon& d, const chief::queue::Task& task);
RouteResult get_chief_tasks(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_tasks(Daemon& d, const Req& req, const Path& path);
RouteResult get_chief_task(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_claim(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_release(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_finish(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_retry(Daemon& d, const Req& req, const Path& path);
RouteResult post_chief_task_decide(Daemon& d, const Req& req, const Path& path);

} // namespace dudove::api
