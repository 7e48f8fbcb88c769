#pragma once
// Route handlers of the status, settings, logs, search and approvals families, and the views
// they share with other routes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/routes.hpp"
#include "common/json.hpp"
#include "policy/approvals.hpp"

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

// Settings, logs and search.
RouteResult get_settings(Daemon& d, const Req& req, const Path& path);
RouteResult put_settings(Daemon& d, const Req& req, const Path& path);
RouteResult get_logs(Daemon& d, const Req& req, const Path& path);
RouteResult get_search(Daemon& d, const Req& req, const Path& path);
RouteResult get_search_scroll(Daemon& d, const Req& req, const Path& path);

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

} // namespace dudove::api
