/*
 * Gathers what the agents of one machine did over a window of days into a single JSON document.
 * build reads the sources common to the agents once (approval records, deployment statuses,
 * pending approvals), then agent_audit joins them, through AgentInputs, with the agent's own
 * message log and tasks. A source that cannot be read leaves its part empty or null and the audit
 * still comes out. Days are calendar days in the owner's time zone, and most free text is
 * shortened before it enters the document.
 */
#include "optimizer/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "claude/quota.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "base/settings_files.hpp"
#include "base/version.hpp"
#include "optimizer/ops.hpp"
#include "optimizer/optimizer.hpp"
#include "optimizer/task_runs.hpp"
#include "policy/approvals.hpp"
#include "policy/autonomy.hpp"
#include "runner/ctx.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::optimizer::audit {

namespace fs = std::filesystem;
namespace log = common::log;
namespace text = common::text;

namespace {

// Caps on the rows of one agent: past them the oldest approval days, the rarer summaries and the
// later browser sites are left out.
constexpr std::size_t MAX_CELLS = 200;
constexpr std::size_t MAX_SUMMARIES = 5;
constexpr std::size_t MAX_BROWSER_SITES = 50;
constexpr std::size_t READ_CHUNK = 1 << 16;

// One day's messages of the agent; a counted message raises exactly one of the four.
struct DayMsgs {
    std::uint64_t replies = 0, notices = 0, updates = 0, task_results = 0;
};

// What one pass over the log collects. `texts` holds the normalised body of each counted message,
// for duplicate_share; `errors` is keyed by the names error_kind returns.
struct Journal {
    std::map<std::string, DayMsgs> days;
    std::map<std::string, std::uint64_t> errors;
    std::vector<std::string> texts;
    std::uint64_t files_sent = 0;
};

// One tool on one day. `asked` leaves out automatic approvals, and `delays`, in seconds, has a
// value just for requests allowed or refused.
struct ApprovalCell {
    std::vector<std::int64_t> delays;
    std::uint64_t asked = 0, allowed = 0, refused = 0, expired = 0, automatic = 0;
};

// A signed 64-bit integer, or nothing.
std::optional<std::int64_t> int64_of(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    // The parser stores large positive integers as unsigned; without this test, a value above
    // INT64_MAX would turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
}

// Gives a shared null for an absent key or a non-object, so lookups can be chained without checks.
// The result is a reference into `obj`: it must not outlive it, so never pass a temporary and keep
// the result.
const Json& member(const Json& obj, std::string_view key) {
    static const Json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// Origins whose messages do not count as activity towards the owner; the comparison is exact and
// case-sensitive.
bool skipped_origin(std::string_view kind) {
    static constexpr std::string_view skipped[] = {"team",   "peer",    "mail",    "agent",
                                                   "member", "system", "session", "optimizer"};
    return std::ranges::find(skipped, kind) != std::end(skipped);
}

// Sorts one message into the tallies. A message without a valid "ms" is dated 0 and so falls
// before the window.
void count_message(const Json& msg, const AgentInputs& in, Journal& journal) {
    const std::int64_t ms = int64_of(member(msg, "ms")).value_or(0);
    if (ms < in.since_ms) return;
    if (member(msg, "role") != "agent") return;
    // Files are added before the origin filter: a file sent in a message of origin "team", for
    // example, is counted although the message itself is not.
    if (const Json& files = member(msg, "files"); files.is_array()) journal.files_sent += files.size();
    const Json& origin = member(msg, "origin");
    if (const Json& kind = member(origin, "kind"); kind.is_string() && skipped_origin(kind.get_ref<const std::string&>()))
        return;
    DayMsgs& day = journal.days[day_key(ms, *in.zone)];
    const Json& text_value = member(msg, "text");
    const std::string body = text_value.is_string() ? text_value.get<std::string>() : std::string();
    // Only the JSON value true makes a notice; an absent or other value makes the message a reply.
    if (member(msg, "notice") == true) {
        // Task results are tested first because their warning prefix also begins with the bare
        // warning sign of the next branch, which would otherwise take them as plain notices.
        if (body.starts_with("🗓 **") || body.starts_with("🗓 tâche") || body.starts_with("⚠️ tâche"))
            ++day.task_results;
        else if (!origin.is_null() || body.starts_with("⚠") || body.starts_with("⏳"))
            ++day.notices;
        else
            ++day.updates;
        // Looked for in notices alone, so a reply that merely talks about a quota or a refused
        // push is not an error.
        if (auto kind = error_kind(body)) ++journal.errors[*kind];
    } else {
        ++day.replies;
    }
    journal.texts.push_back(normalized(body));
}

// The last 32 MiB of the message log, line by line (the first, maybe cut, line dropped when the
// log is longer); the scan ends at the first read error.
Journal scan_messages(const fs::path& log_path, const AgentInputs& in) {
    Journal journal;
    common::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return journal;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return journal;
    bool drop_first = false;
    // Reads start in the last LOG_TAIL_BYTES of a longer log. The landing point is probably
    // mid-line, and since that cannot be told apart from a line start, the first line goes in
    // either case.
    if (static_cast<std::uint64_t>(st.st_size) > LOG_TAIL_BYTES) {
        if (::lseek(fd.get(), st.st_size - static_cast<off_t>(LOG_TAIL_BYTES), SEEK_SET) < 0) return journal;
        drop_first = true;
    }
    auto take = [&](std::string_view line) {
        if (drop_first) {
            drop_first = false;
            return;
        }
        // Only a message of the agent's own is ever counted; the test spares parsing the rest.
        if (line.find("\"agent\"") == std::string_view::npos && line.find('\\') == std::string_view::npos) return;
        auto msg = common::json::parse(line);
        if (msg && msg->is_object()) count_message(*msg, in, journal);
    };
    // Carries the unfinished end of one chunk over to the next, so a line longer than READ_CHUNK
    // is still seen whole.
    std::string pending;
    std::string buf(READ_CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        // A read interrupted by a signal is tried again; it is neither the end of the file nor an
        // error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            take(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        // The lines handed to `take` are views into `pending`, so consumed bytes are erased after
        // the inner loop, once for the chunk.
        pending.erase(0, start);
    }
    // A last line with no newline at its end still counts.
    if (!pending.empty()) take(pending);
    return journal;
}

// Groups the agent's approval records by day and tool, and adds its expired requests to
// `expired_total`, which the caller reports among the errors.
Json approvals_of(const store::AgentConfig& agent, const AgentInputs& in, std::uint64_t& expired_total) {
    std::map<std::pair<std::string, std::string>, ApprovalCell> cells;
    std::map<std::string, std::uint64_t> summaries;
    for (const auto& r : *in.approvals) {
        // Records from before the agent's creation are left out, so those logged under the same id
        // earlier are not charged to it.
        if (r.agent != agent.id || r.asked_ms < agent.created_ms) continue;
        ApprovalCell& cell = cells[{day_key(r.asked_ms, *in.zone), shown(r.tool, 80)}];
        // Nobody was asked for an automatic approval: it stays out of `asked`, the delays and the
        // summaries.
        if (r.outcome == "auto") {
            ++cell.automatic;
            continue;
        }
        // An outcome other than the three below raises `asked` alone, so the three need not add up
        // to it.
        ++cell.asked;
        if (r.outcome == "allowed") ++cell.allowed;
        else if (r.outcome == "refused") ++cell.refused;
        else if (r.outcome == "expired") {
            ++cell.expired;
            ++expired_total;
        }
        // An expired request has no decision to time. The maximum with 0 covers a decision stamped
        // before its request, as when the clock was set back.
        if (r.outcome == "allowed" || r.outcome == "refused")
            cell.delays.push_back(std::max<std::int64_t>(0, (r.decided_ms - r.asked_ms) / 1000));
        ++summaries[shown(r.summary, 160)];
    }
    Json by_day = Json::array();
    // Keys sort by day, then tool, and the zero-padded day sorts as a date. Walking backwards
    // therefore lists the newest day first, and the cap cuts the oldest.
    for (auto it = cells.rbegin(); it != cells.rend() && by_day.size() < MAX_CELLS; ++it) {
        const auto& [key, cell] = *it;
        auto mid = median(cell.delays);
        by_day.push_back({{"allowed", cell.allowed},
                          {"asked", cell.asked},
                          {"auto", cell.automatic},
                          {"day", key.first},
                          {"expired", cell.expired},
                          {"median_delay_s", mid ? Json(*mid) : Json(nullptr)},
                          {"refused", cell.refused},
                          {"tool", key.second}});
    }
    std::vector<std::pair<std::string, std::uint64_t>> top;
    for (auto& [summary, count] : summaries)
        if (!summary.empty()) top.emplace_back(summary, count);
    // Most frequent first; equal counts go in alphabetical order, so the same records always give
    // the same list.
    std::ranges::stable_sort(top, [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    Json tops = Json::array();
    for (std::size_t i = 0; i < top.size() && i < MAX_SUMMARIES; ++i)
        tops.push_back({{"count", top[i].second}, {"summary", top[i].first}});
    return {{"by_day", std::move(by_day)}, {"top_summaries", std::move(tops)}};
}

Json tasks_of(const home::Home& home, const store::AgentConfig& agent, const AgentInputs& in,
              std::uint64_t& failed_total) {
    const auto runs = task_runs::read_since(home, agent.id, in.since_ms);
    // Counted over the runs and not per task, before the list is loaded: failures of a task that
    // is no longer listed are included, and they remain if the list cannot be read.
    for (const auto& run : runs)
        if (run.status != "ok") ++failed_total;
    Json out = Json::array();
    auto tasks = tasks::list(home, agent.id);
    if (!tasks) {
        log::warn("[optimiseur] audit : tâches illisibles", {{"agent", agent.id}, {"error", tasks.error().text}});
        return out;
    }
    const clock::Local local;
    for (const auto& task : *tasks) {
        std::uint64_t count = 0, failures = 0, silent = 0, secs = 0;
        for (const auto& run : runs) {
            if (run.task != task.id) continue;
            ++count;
            if (run.status != "ok") ++failures;
            if (run.silent) ++silent;
            secs += run.secs;
        }
        // The label is worded in the owner's zone for a task kept on owner time, and in
        // clock::Local for the others.
        const clock::Tz& zone = task.owner_time ? *in.zone : static_cast<const clock::Tz&>(local);
        // The average is whole seconds, rounded down: runs of 5, 5 and 7 s give 17 / 3 = 5. A task
        // with no run in the window gets null, not 0.
        out.push_back({{"avg_secs", count ? Json(secs / count) : Json(nullptr)},
                       {"cadence", Json(task.cadence.to_json())},
                       {"cadence_label", task.cadence.label(zone)},
                       {"deliver", tasks::deliver_name(task.deliver)},
                       {"failures", failures},
                       {"id", task.id},
                       {"last_run_ms", task.last_run_ms ? Json(*task.last_run_ms) : Json(nullptr)},
                       {"last_status", task.last_status ? Json(shown(*task.last_status, 80)) : Json(nullptr)},
                       {"paused", task.paused},
                       {"prompt_start", shown(task.prompt, 300)},
                       {"runs", count},
                       {"silent", silent},
                       {"title", shown(task.title, 120)}});
    }
    return out;
}

Json disk_of(const home::Home& home) {
    struct statvfs vfs {};
    // c_str() stops at a NUL byte, so a root holding one would have another path measured; it
    // gives null like a failed statvfs.
    if (home.root.native().find('\0') != std::string::npos || ::statvfs(home.root.c_str(), &vfs) != 0)
        return nullptr;
    // 128 bits keep the product of two 64-bit counts, and the multiplication by 200 below, from
    // overflowing.
    const unsigned __int128 total = static_cast<unsigned __int128>(vfs.f_frsize) * vfs.f_blocks;
    // f_bavail is what an unprivileged process may use, so blocks reserved for root count as used.
    const unsigned __int128 free = static_cast<unsigned __int128>(vfs.f_frsize) * vfs.f_bavail;
    // The guard keeps the unsigned subtraction from wrapping. For the percentage below, 455 used
    // of 1,000 gives (91,000 + 1,000) / 2,000 = 46, that is 45.5 rounded up.
    const unsigned __int128 used = free > total ? 0 : total - free;
    // Halves away from zero, in integers.
    const std::uint64_t pct = total == 0 ? 0 : static_cast<std::uint64_t>((used * 200 + total) / (total * 2));
    return {{"free", static_cast<std::uint64_t>(free)}, {"pct", pct}, {"total", static_cast<std::uint64_t>(total)}};
}

// Tallies deployment outcomes by agent, then site, from the status files. An absent directory
// gives no tallies, and a file that is unreadable, oversized or malformed is skipped without
// stopping the scan.
Deploys scan_spool(std::int64_t since_ms) {
    Deploys tallies;
    std::error_code ec;
    fs::directory_iterator it(autonomy::spool_dir() / "status", ec);
    if (ec) return tallies;
    std::size_t looked = 0;
    // The cap is on entries looked at, whatever they are, which bounds the work in a crowded
    // directory. Directory order is unspecified, so past the cap the choice of files is arbitrary.
    for (; it != fs::directory_iterator() && looked < MAX_SPOOL_ENTRIES; it.increment(ec)) {
        if (ec) break;
        ++looked;
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;
        std::error_code size_ec;
        if (!it->is_regular_file(size_ec) || it->file_size(size_ec) > MAX_STATUS_BYTES || size_ec) continue;
        // The limit is given again to the read, since the file may have grown after its size was
        // checked.
        auto bytes = common::file::read(file, {.regular_nofollow = false, .max_bytes = MAX_STATUS_BYTES});
        if (!bytes) continue;
        auto doc = common::json::parse(*bytes);
        if (!doc || !doc->is_object()) continue;
        const Json& agent = member(*doc, "agent");
        const Json& site = member(*doc, "site");
        if (!agent.is_string() || !site.is_string() || !autonomy::valid_site(site.get_ref<const std::string&>()))
            continue;
        std::int64_t at = 0;
        // "ms" takes precedence over "started_ms"; with neither, the time is 0 and the file falls
        // outside the window.
        if (auto ms = int64_of(member(*doc, "ms"))) at = *ms;
        else at = int64_of(member(*doc, "started_ms")).value_or(0);
        if (at < since_ms) continue;
        // Created before the state is examined: a deployment in another state, still under way for
        // instance, makes its site appear with 0 and 0.
        Tally& tally = tallies[agent.get<std::string>()][site.get<std::string>()];
        const Json& state = member(*doc, "state");
        if (state == "ok") ++tally.ok;
        else if (state == "failed" || state == "refused") ++tally.failed;
    }
    return tallies;
}

// One row for each distinct quota account, shared by the agents that use it. "machine" is always
// listed, even with 0 agents. Missing readings are null, so they cannot be mistaken for 0 % used.
Json quota_of(const runner::Ctx& ctx, const std::vector<store::AgentConfig>& agents) {
    std::vector<std::string> keys{"machine"};
    for (const auto& agent : agents) keys.push_back(prefs::account_key(agent));
    // std::unique removes neighbours only, hence the sort.
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Json out = Json::array();
    for (const auto& key : keys) {
        const auto users = std::ranges::count_if(agents, [&](const auto& a) { return prefs::account_key(a) == key; });
        std::optional<quota::Usage> reading = ctx.quota ? ctx.quota->last_reading(key) : std::nullopt;
        out.push_back({{"account", key},
                       {"agents", users},
                       {"fetched_ms", reading ? Json(reading->fetched_ms) : Json(nullptr)},
                       {"five_hour_pct", reading ? Json(reading->five_hour_pct) : Json(nullptr)},
                       {"guard_active", ctx.quota && ctx.quota->is_active(key)},
                       {"week_pct", reading ? Json(reading->week_pct) : Json(nullptr)}});
    }
    return out;
}

} // namespace

// Shifts the instant by the zone's offset at that instant, then takes the day. With an offset of
// 3,600 s, 82,800,000 ms (23:00 UTC) becomes 86,400 local seconds, day 1: "1970-01-02". Flooring,
// unlike plain division, also puts times before 1970 in the right day.
std::string day_key(std::int64_t ms, const clock::Tz& zone) {
    const std::int64_t local_s = clock::floor_div(ms, 1000) + zone.offset_s(ms);
    const auto date = clock::civil_from_days(clock::floor_div(local_s, 86'400));
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Reduces a text to a key under which messages differing only in case, digits or spacing are
// equal, for duplicate_share. "Build 12 OK" and "build 7 ok" both give "build ok". Output stops
// once 80 characters are reached, so longer texts are compared by their beginning.
std::string normalized(std::string_view in) {
    const std::string lower = text::to_lower(in);
    std::string out;
    std::size_t count = 0;
    bool space = false;
    for (std::size_t pos = 0; pos < lower.size() && count < 80;) {
        const char32_t c = text::next_scalar(lower, pos);
        const auto type = common::unicode::char_type(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        if (text::is_white_space(c)) {
            // A blank is only noted here and written before the next kept character. Runs of
            // blanks, including those around a dropped number, become one space, and none is left
            // at either end.
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            ++count;
            space = false;
        }
        text::append_utf8(out, c);
        ++count;
    }
    return out;
}

// Recognises a failure by the French wording of a notice, so rewording a notice can end its count.
// The first match wins: a text about a disconnected browser that also says "non accordé" is
// "browser_disconnected".
std::optional<std::string> error_kind(std::string_view in) {
    const std::string t = text::to_lower(in);
    auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
    if (has("navigateur") && (has("déconnect") || has("injoignable") || has("pas connecté")))
        return "browser_disconnected";
    if (has("non accordé")) return "site_not_granted";
    if (has("limite d'abonnement") || has("garde-fou quota")) return "quota";
    if (has("push") && (has("refus") || has("rejet"))) return "push_refused";
    return std::nullopt;
}

// Share of texts that occur at least three times, counting each occurrence; a pair adds nothing.
// With 7 texts of which 3 are equal, (3 × 200 + 7) / 14 = 43, so 0.43.
double duplicate_share(const std::vector<std::string>& texts) {
    if (texts.empty()) return 0.0;
    // The keys are views into `texts`, which stays unchanged while the map lives.
    std::map<std::string_view, std::uint64_t> counts;
    for (const auto& t : texts) ++counts[t];
    std::uint64_t repeated = 0;
    for (const auto& [_, n] : counts)
        if (n >= 3) repeated += n;
    // Halves away from zero, in integers: round(repeated / total × 100) / 100.
    const std::uint64_t hundredths = (repeated * 200 + texts.size()) / (texts.size() * 2);
    return static_cast<double>(hundredths) / 100.0;
}

// Sorts its own copy. With an even count it takes the upper of the two middle values, without
// averaging: 10, 20, 30, 40 gives 30.
std::optional<std::int64_t> median(std::vector<std::int64_t> values) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// The host name cut down to at most 80 ASCII letters, digits, dots, hyphens and underscores;
// "machine" stands in when the call fails or nothing is left.
std::string machine_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf) != 0) return "machine";
    // POSIX does not promise a final NUL when the name is truncated, so the length is bounded by
    // the buffer.
    const std::string raw = text::utf8_lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
    std::string out;
    for (char c : raw) {
        if (out.size() == 80) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_')
            out += c;
    }
    return out.empty() ? "machine" : out;
}

// Builds one agent's section. `in.zone`, `in.approvals` and `in.deploys` are dereferenced
// unchecked: they must be non-null and stay alive during the call.
Json agent_audit(const runner::Ctx& ctx, const store::AgentConfig& agent, const AgentInputs& in) {
    const auto& home = ctx.home;
    const Journal journal = scan_messages(home.agent_dir(agent.id) / "messages.jsonl", in);

    std::uint64_t expired = 0, failed = 0;
    // This call and the next fill `expired` and `failed`, so both must come before the errors are
    // put together.
    Json approvals = approvals_of(agent, in, expired);
    Json tasks = tasks_of(home, agent, in, failed);

    Json errors = Json::object();
    for (const auto& [kind, n] : journal.errors) errors[kind] = n;
    // These two come from the records, not from message texts, and like the other kinds they
    // appear only when above zero.
    if (failed) errors["task_failed"] = failed;
    if (expired) errors["approval_expired"] = expired;

    Json by_day = Json::array();
    // Oldest day first, the reverse of the approvals; a day without a counted message has no row.
    for (const auto& [day, n] : journal.days)
        by_day.push_back({{"day", day},
                          {"notices", n.notices},
                          {"replies", n.replies},
                          {"task_results", n.task_results},
                          {"updates", n.updates}});

    // Patterns outside the catalogue of ops::free_patterns are not spelled out; they show only in
    // the total "count".
    Json listed = Json::array();
    for (const auto& pattern : agent.free_patterns)
        if (std::ranges::find(ops::free_patterns(), pattern) != ops::free_patterns().end()) listed.push_back(pattern);

    Json browser = Json::array();
    for (std::size_t i = 0; i < agent.browser_sites.size() && i < MAX_BROWSER_SITES; ++i)
        browser.push_back(shown(agent.browser_sites[i], 80));

    Json deploys = Json::array();
    if (auto it = in.deploys->find(agent.id); it != in.deploys->end())
        for (const auto& [site, tally] : it->second)
            deploys.push_back({{"failed", tally.failed}, {"ok", tally.ok}, {"site", site}});

    // Only whether a token exists goes into the audit, never the token; a failed read shows as no
    // bot.
    auto token = telegram::config::bot_token(home, agent.id);
    Json question_age = nullptr;
    // Null means no question is waiting, while 0 is one just asked or stamped ahead of `now_ms`.
    if (in.question_ms) question_age = std::max<std::int64_t>(0, (in.now_ms - *in.question_ms) / 1000);

    return {{"approvals", std::move(approvals)},
            {"browser_sites", std::move(browser)},
            {"deploy_sites", autonomy::effective(home, agent).sites},
            {"errors", std::move(errors)},
            {"free_patterns", {{"count", agent.free_patterns.size()}, {"dudove", std::move(listed)}}},
            {"id", agent.id},
            {"lead", agent.lead},
            {"messages", {{"by_day", std::move(by_day)}, {"duplicate_share", duplicate_share(journal.texts)}}},
            {"model", agent.model},
            {"name", shown(agent.name, 80)},
            {"paused", agent.paused},
            {"production", {{"deploys", std::move(deploys)}, {"files_sent", journal.files_sent}}},
            {"role", shown(agent.role, 200)},
            {"tasks", std::move(tasks)},
            {"team", agent.team ? Json(*agent.team) : Json(nullptr)},
            {"telegram_bot", token && token->has_value()},
            {"waiting", {{"approvals_pending", in.approvals_pending}, {"question_age_s", std::move(question_age)}}}};
}

Json build(const runner::Ctx& ctx, std::uint64_t days, std::int64_t now_ms, const std::vector<Json>& questions) {
    // The steady clock measures the duration, so a change of the system time cannot distort it.
    const auto began = std::chrono::steady_clock::now();
    // Clamped before the multiplication and the conversion to signed: 0 becomes 1, and a huge
    // request cannot overflow.
    days = std::clamp<std::uint64_t>(days, 1, MAX_DAYS);
    const std::int64_t since = now_ms - static_cast<std::int64_t>(days) * DAY_MS;
    const auto& home = ctx.home;

    // `owner` has to live until the loop over the agents ends, since each AgentInputs holds a bare
    // pointer to its zone.
    const auto owner = proactive::owner_tz::resolve(prefs::load(home).owner_tz);

    std::vector<store::AgentConfig> agents;
    // Agents marked chief or atelier are left out here, and so from the teams, the sections and
    // the quota user counts. If the list fails, the audit has no agents but is still returned.
    if (auto all = store::list(home))
        for (auto& agent : *all)
            if (!agent.chief && !agent.atelier) agents.push_back(std::move(agent));

    std::vector<index::ApprovalRecord> records;
    if (ctx.index) {
        if (auto read = ctx.index->approvals_since(since, MAX_APPROVALS)) records = std::move(*read);
        else log::warn("[optimiseur] audit : journal des validations illisible", {{"error", read.error()}});
    } else {
        log::warn("[optimiseur] audit : journal des validations illisible", {{"error", "index de recherche hors service"}});
    }
    const Deploys deploys = scan_spool(since);
    // One snapshot serves each agent's count and the overall "waiting". That total also includes
    // requests of agents left out above, so it can exceed the sum of the sections.
    const std::vector<permissions::Pending> pending =
        ctx.approvals ? ctx.approvals->list() : std::vector<permissions::Pending>{};

    Json teams = Json::array();
    // A team is a lead plus the agents whose `team` is its id. A lead nobody refers to gets an
    // empty list, and an agent whose team matches no lead is in none.
    for (const auto& lead : agents) {
        if (!lead.lead) continue;
        Json members = Json::array();
        for (const auto& a : agents)
            if (a.team == lead.id) members.push_back(a.id);
        teams.push_back({{"lead", lead.id}, {"members", std::move(members)}});
    }

    Json sections = Json::array();
    std::size_t task_count = 0;
    for (const auto& agent : agents) {
        // Filled by position, so the order must follow the fields of AgentInputs. The last two are
        // set just below.
        AgentInputs in{since, now_ms, owner.get(), &records, &deploys, 0, std::nullopt};
        in.approvals_pending = static_cast<std::uint64_t>(
            std::ranges::count_if(pending, [&](const permissions::Pending& p) { return p.agent == agent.id; }));
        // The first question listed for the agent is the one whose age is shown, so the order of
        // `questions` matters.
        for (const auto& q : questions)
            if (member(q, "agent") == agent.id) {
                in.question_ms = int64_of(member(q, "ms"));
                break;
            }
        Json section = agent_audit(ctx, agent, in);
        task_count += section["tasks"].size();
        sections.push_back(std::move(section));
    }

    // Logged before the return, which moves `sections` and `teams` away; their sizes would no
    // longer be right after it.
    log::info("[optimiseur] audit calculé",
              {{"days", days},
               {"agents", sections.size()},
               {"tasks", task_count},
               {"approvals", records.size()},
               {"teams", teams.size()},
               {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                          .count()}});

    return {{"agents", std::move(sections)},
            {"days", days},
            {"disk", disk_of(home)},
            {"generated_ms", now_ms},
            {"machine", machine_name()},
            {"quota", quota_of(ctx, agents)},
            {"teams", std::move(teams)},
            {"version", std::string(VERSION)},
            {"waiting", pending.size() + questions.size()}};
}

} // namespace dudove::optimizer::audit
