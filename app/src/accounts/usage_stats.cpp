#include "accounts/usage_stats.hpp"

#include <ctime>
#include <optional>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"

namespace app::usage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STATS_LOG = "kestrune::commands";

// Null counts as absent; another type than the one declared makes the record unreadable.
enum class Field { absent, ok, wrong };

Field string_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Field::absent;
    return it->is_string() ? Field::ok : Field::wrong;
}

Field object_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Field::absent;
    return it->is_object() ? Field::ok : Field::wrong;
}

std::optional<std::uint64_t> count_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

struct Record {
    std::string model;
    std::optional<std::string> timestamp;
    ModelUsage counts;
};

// An assistant reply with usage, as the transcript line reads.
std::optional<Record> assistant_usage(std::string_view raw) {
    auto parsed = common::json::parse(raw);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& line = *parsed;
    const Field type = string_field(line, "type"), stamp = string_field(line, "timestamp"), message = object_field(line, "message");
    if (type == Field::wrong || stamp == Field::wrong || message == Field::wrong) return std::nullopt;
    if (type != Field::ok || line["type"] != "assistant" || message != Field::ok) return std::nullopt;
    const auto& m = line["message"];
    const Field model = string_field(m, "model"), use = object_field(m, "usage");
    if (model == Field::wrong || use == Field::wrong || use != Field::ok) return std::nullopt;
    const auto& u = m["usage"];
    auto in = count_field(u, "input_tokens"), out = count_field(u, "output_tokens");
    auto made = count_field(u, "cache_creation_input_tokens"), read = count_field(u, "cache_read_input_tokens");
    if (!in || !out || !made || !read) return std::nullopt;
    Record r;
    r.model = model == Field::ok ? m["model"].get<std::string>() : "unknown";
    r.counts = {*in, *out, *made, *read};
    if (stamp == Field::ok) r.timestamp = line["timestamp"].get<std::string>();
    return r;
}

void add(ModelUsage& into, const ModelUsage& c) {
    into.input_tokens += c.input_tokens;
    into.output_tokens += c.output_tokens;
    into.cache_creation_input_tokens += c.cache_creation_input_tokens;
    into.cache_read_input_tokens += c.cache_read_input_tokens;
}

nlohmann::ordered_json to_json(const ModelUsage& m) {
    return {{"input_tokens", m.input_tokens},
            {"output_tokens", m.output_tokens},
            {"cache_creation_input_tokens", m.cache_creation_input_tokens},
            {"cache_read_input_tokens", m.cache_read_input_tokens}};
}

nlohmann::ordered_json to_json(const DailyActivity& d) {
    return {{"date", d.date}, {"message_count", d.message_count}, {"session_count", d.session_count}, {"tool_call_count", d.tool_call_count}};
}

void scan_file(const fs::path& path, const std::string& today, ClaudeUsage& usage) {
    auto bytes = common::file::read(path);
    if (!bytes || !common::text::is_valid_utf8(*bytes)) {
        log::debug("kestrune::usage", "skip jsonl read",
                   {{"path", common::text::utf8_lossy(path.native())},
                    {"error", bytes ? std::string("stream did not contain valid UTF-8") : common::errno_text(bytes.error())}});
        return;
    }
    for (std::string_view line : common::text::split(*bytes, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (common::text::trim(line).empty()) continue;
        auto r = assistant_usage(line);
        if (!r) continue;
        const auto& c = r->counts;
        if (c.input_tokens == 0 && c.output_tokens == 0 && c.cache_creation_input_tokens == 0 && c.cache_read_input_tokens == 0) continue;
        add(usage.all_time[r->model], c);
        if (!r->timestamp) continue;
        if (auto ms = common::rfc3339::parse_ms(*r->timestamp); ms && local_date(*ms) == today) add(usage.today[r->model], c);
    }
}

std::expected<ClaudeActivity, std::string> parse_stats(std::string_view text, const std::string& today) {
    auto parsed = common::json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("invalid type: expected a map"));
    const auto& root = *parsed;
    ClaudeActivity out;
    out.today.date = today;
    if (auto f = string_field(root, "lastComputedDate"); f == Field::wrong) return std::unexpected(std::string("invalid type for field `lastComputedDate`"));
    else if (f == Field::ok) out.last_computed_date = root["lastComputedDate"].get<std::string>();
    auto days = root.find("dailyActivity");
    if (days == root.end() || days->is_null()) return out;
    if (!days->is_array()) return std::unexpected(std::string("invalid type for field `dailyActivity`"));
    for (const auto& day : *days) {
        if (!day.is_object()) return std::unexpected(std::string("invalid type for an entry of `dailyActivity`"));
        const Field date = string_field(day, "date");
        if (date != Field::ok) return std::unexpected(std::string(date == Field::wrong ? "invalid type for field `date`" : "missing field `date`"));
        auto messages = count_field(day, "messageCount"), sessions = count_field(day, "sessionCount"), tools = count_field(day, "toolCallCount");
        if (!messages || !sessions || !tools) return std::unexpected(std::string("invalid count in `dailyActivity`"));
        out.all_time.message_count += *messages;
        out.all_time.session_count += *sessions;
        out.all_time.tool_call_count += *tools;
        if (day["date"] == today) out.today = {today, *messages, *sessions, *tools};
    }
    return out;
}

} // namespace

nlohmann::ordered_json to_json(const ClaudeUsage& u) {
    nlohmann::ordered_json all = nlohmann::ordered_json::object(), today = nlohmann::ordered_json::object();
    for (const auto& [model, m] : u.all_time) all[model] = to_json(m);
    for (const auto& [model, m] : u.today) today[model] = to_json(m);
    return {{"all_time", all}, {"today", today}, {"session_count", u.session_count}};
}

nlohmann::ordered_json to_json(const ClaudeActivity& a) {
    return {{"today", to_json(a.today)}, {"all_time", to_json(a.all_time)}, {"last_computed_date", a.last_computed_date}};
}

std::string local_date(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::expected<ClaudeUsage, std::string> read_usage(const fs::path& projects, std::int64_t now_ms) {
    ClaudeUsage usage;
    std::error_code ec;
    if (!fs::is_directory(projects, ec)) return usage;
    fs::directory_iterator root(projects, ec);
    if (ec) return std::unexpected("read_dir " + common::text::utf8_lossy(projects.native()) + ": " + ec.message());
    const std::string today = local_date(now_ms);
    for (; root != fs::directory_iterator(); root.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!root->is_directory(dec)) continue;
        fs::directory_iterator folder(root->path(), dec);
        for (; !dec && folder != fs::directory_iterator(); folder.increment(dec)) {
            if (folder->path().extension() != ".jsonl") continue;
            ++usage.session_count;
            scan_file(folder->path(), today, usage);
        }
    }
    log::info(STATS_LOG, "read_claude_usage",
              {{"sessions", usage.session_count}, {"models", usage.all_time.size()}, {"today_models", usage.today.size()}});
    return usage;
}

std::expected<ClaudeActivity, std::string> read_daily_activity(const fs::path& stats_cache, std::int64_t now_ms) {
    auto bytes = common::file::read(stats_cache, common::file::OUTSIDE);
    if (!bytes) {
        if (bytes.error() == ENOENT) return ClaudeActivity{};
        return std::unexpected("read " + common::text::utf8_lossy(stats_cache.native()) + ": " + common::errno_text(bytes.error()));
    }
    if (!common::text::is_valid_utf8(*bytes))
        return std::unexpected("read " + common::text::utf8_lossy(stats_cache.native()) + ": stream did not contain valid UTF-8");
    auto activity = parse_stats(*bytes, local_date(now_ms));
    if (!activity) {
        log::warn(STATS_LOG, "parse stats-cache.json", {{"error", activity.error()}});
        return ClaudeActivity{};
    }
    return std::move(*activity);
}

shell::Result read_claude_usage(shell::Ctx&, const shell::Args&) {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("no home dir"));
    auto usage = read_usage(*home / ".claude" / "projects", common::SystemClock::instance().now_ms());
    if (!usage) return std::unexpected(usage.error());
    return to_json(*usage);
}

shell::Result read_claude_daily_activity(shell::Ctx&, const shell::Args&) {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("no home dir"));
    auto activity = read_daily_activity(*home / ".claude" / "stats-cache.json", common::SystemClock::instance().now_ms());
    if (!activity) return std::unexpected(activity.error());
    return to_json(*activity);
}

} // namespace app::usage
