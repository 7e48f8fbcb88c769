// The daemon seen as a whole: its status, every subscription's quota, and what waits for the
// owner.
#include <algorithm>
#include <filesystem>
#include <map>
#include <shared_mutex>

#include "store/accounts.hpp"
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/status_cache.hpp"
#include "chief/queue.hpp"
#include "claude/claude_cli.hpp"
#include "common/log.hpp"
#include "common/record_json.hpp"
#include "common/stamp.hpp"
#include "optimizer/runs.hpp"
#include "store/prefs.hpp"
#include "claude/quota.hpp"
#include "skills/sync_request.hpp"
#include "store/store.hpp"
#include "base/version.hpp"
#include "runner/questions.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

namespace dudove::api {

namespace fs = std::filesystem;
namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {


using Stamp = std::expected<std::optional<common::stamp::Stamp>, int>;

// What `store::list` last counted in an agents folder, with the stamps of the folder and of each
// entry's record taken before that count. GET /status is asked often and agents change rarely:
// the records are only read again once one of those stamps has moved.
struct Counted {
    Stamp folder;
    std::vector<std::pair<fs::path, Stamp>> records;
    std::size_t count = 0;
};
std::shared_mutex COUNTED_MU;
std::map<fs::path, Counted> COUNTED;

// `now` is the daemon's clock, the one a file's change time is weighed against.
std::size_t agent_count(const home::Home& home, std::chrono::system_clock::time_point now) {
    const fs::path dir = home.agents_dir();
    const Stamp folder = common::stamp::of(dir);
    {
        std::shared_lock lock(COUNTED_MU);
        if (auto it = COUNTED.find(dir); it != COUNTED.end() && it->second.folder == folder &&
                                         std::ranges::all_of(it->second.records, [](const auto& r) {
                                             return common::stamp::of(r.first) == r.second;
                                         }))
            return it->second.count;
    }
    Counted fresh{folder, {}, 0};
    bool settled = common::stamp::settled(folder, now);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path record = it->path() / "agent.json";
        Stamp stamp = common::stamp::of(record);
        settled = settled && common::stamp::settled(stamp, now);
        fresh.records.emplace_back(std::move(record), stamp);
    }
    auto agents = store::list(home);
    fresh.count = agents ? agents->size() : 0;
    if (settled && !ec) {
        std::lock_guard lock(COUNTED_MU);
        COUNTED.insert_or_assign(dir, fresh);
    }
    return fresh.count;
}

// The values GET /status reads from the home's files. The Chief's counts are null when its
// queue cannot be read.
StatusFiles status_files(const home::Home& home, std::int64_t now_ms) {
    StatusFiles f;
    f.agents = agent_count(home, std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms)));
    f.skills_sync = Json(skills::sync_request::state(home).to_json());
    if (auto counts = chief::queue::counts(home, now_ms)) {
        f.chief = Ordered{{"open", counts->open}, {"protocol", 1}, {"validation", counts->validation}};
        f.until_ms = counts->until_ms;
    } else {
        f.chief = Ordered{{"open", nullptr}, {"protocol", 1}, {"validation", nullptr}};
    }
    return f;
}

} // namespace

RouteResult get_status(Daemon& d, const Req&, const Path&) {
    auto& ctx = *d.ctx();
    auto check = ctx.claude_check_with(runner::CheckMode::FreshIfBlocked);
    const std::int64_t now_ms = d.clock().now_ms();
    const std::size_t pending = ctx.approvals->count();
    // What the body holds beside the files, the version last so that the key reads one way only.
    std::string key = check.ok ? "1\n" : "0\n";
    key.append(std::to_string(pending)).append(check.version ? "\nv" : "\n-");
    if (check.version) key.append(*check.version);
    auto render = [&](const StatusFiles& files) {
        // Built in the ordered writer, keys in byte order, so that the reply is not copied once more.
        const Ordered status = {
            {"agents", files.agents},
            {"chief", files.chief},
            {"claude_min", std::string(claude_cli::MIN_CLAUDE_VERSION)},
            {"claude_ok", check.ok},
            {"claude_version", check.version ? Ordered(*check.version) : Ordered(nullptr)},
            {"pending", pending},
            {"session_talk", 2},
            {"skills_sync", files.skills_sync},
            {"version", std::string(VERSION)},
        };
        return common::json::compact(status);
    };
    return Reply{200, nullptr,
                 d.status_cache().body(now_ms, key, [&] { return status_files(ctx.home, now_ms); }, render)};
}

namespace {

// One subscription's line of the quota view: either its usage or why it could not be read.
struct AccountQuota {
    std::string account;
    bool machine = false;
    std::optional<Ordered> usage;
    std::optional<std::string> error;
    std::vector<std::string> agents;
    Json thresholds;
    bool active = false;
    std::optional<std::int64_t> held_until;
};

constexpr auto record_fields(const AccountQuota*) {
    using common::record::field;
    using A = AccountQuota;
    return std::tuple{field("account", &A::account), field("machine", &A::machine), field("usage", &A::usage),
                      field("error", &A::error), field("agents", &A::agents), field("thresholds", &A::thresholds),
                      field("active", &A::active), field("held_until", &A::held_until)};
}

} // namespace

Json quota_view(Daemon& d, std::int64_t now_ms) {
    auto& ctx = *d.ctx();
    std::vector<store::AgentConfig> agents;
    if (auto listed = store::list(ctx.home))
        agents = std::move(*listed);
    else
        log::warn("abonnements : liste des agents illisible", {{"error", listed.error()}});
    auto prefs = prefs::load(ctx.home);
    std::vector<std::string> keys;
    for (const auto& a : agents) keys.push_back(prefs::account_key(a));
    if (auto subs = accounts::list(ctx.home)) {
        for (const auto& s : *subs) keys.push_back(s.id);
    } else {
        log::warn("abonnements : accounts.json illisible — seuls ceux des agents", {{"error", subs.error()}});
    }
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::erase(keys, "machine");
    keys.insert(keys.begin(), "machine");

    Json out = Json::array();
    for (const auto& key : keys) {
        AccountQuota row;
        row.account = key;
        row.machine = key == "machine";
        if (auto usage = ctx.quota->usage(ctx.home, key, now_ms)) row.usage = quota::to_json(*usage);
        else row.error = usage.error();
        for (const auto& a : agents)
            if (prefs::account_key(a) == key) row.agents.push_back(a.id);
        std::ranges::sort(row.agents);
        row.thresholds = prefs::to_json(prefs::thresholds(prefs.quota, key));
        row.active = ctx.quota->is_active(key);
        row.held_until = ctx.quota->held_until(key);
        out.push_back(Json(common::record::to_json(row)));
    }
    log::info("api: abonnements lus", {{"accounts", out.size()}});
    return out;
}

RouteResult get_quota(Daemon& d, const Req&, const Path&) { return Reply{200, quota_view(d, d.clock().now_ms())}; }


namespace {

std::int64_t ms_of(const Json& entry) {
    auto it = entry.find("ms");
    if (it == entry.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

} // namespace

RouteResult get_waiting(Daemon& d, const Req&, const Path&) {
    auto& ctx = *d.ctx();
    std::vector<Json> entries;
    for (const auto& p : ctx.approvals->list()) entries.push_back(approval_waiting_entry(d, p));
    std::size_t approvals = entries.size();
    auto owner_reply = [&d](std::string_view agent) -> std::optional<std::int64_t> {
        auto r = d.runner(agent);
        return r ? (*r)->owner_reply_queued_ms() : std::nullopt;
    };
    for (auto& q : waiting::questions(ctx.home, owner_reply)) entries.push_back(std::move(q));
    if (auto item = optimizer::runs::waiting_item(ctx.home)) entries.push_back(std::move(*item));
    std::ranges::stable_sort(entries, {}, ms_of);
    log::debug("[attente] ce qui attend le propriétaire",
               {{"approvals", approvals}, {"questions", entries.size() - approvals}});
    return Reply{200, Json(std::move(entries))};
}

} // namespace dudove::api
