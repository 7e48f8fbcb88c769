#include "engines/grok_history.hpp"


#include "base/log.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"

namespace app::engines::grok {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HISTORY_LOG = "kestrune::grok";

std::expected<std::string, int> read_all(const fs::path& path) { return common::file::read(path); }

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto line : common::text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

std::optional<nlohmann::json> parse(std::string_view line) {
    auto v = common::json::parse(line);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

std::string type_of(const nlohmann::json& v) {
    auto it = v.find("type");
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& v, const char* key) {
    auto* m = member(v, key);
    return m && m->is_string() ? std::optional(m->get<std::string>()) : std::nullopt;
}

EngineHistoryRecord record(std::string kind, std::string text, std::int64_t ts_ms) {
    EngineHistoryRecord r;
    r.kind = std::move(kind);
    r.text = std::move(text);
    r.ts_ms = ts_ms;
    return r;
}

std::int64_t mtime_ms(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return 0;
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

} // namespace

std::optional<fs::path> grok_sessions_root(const fs::path& project) {
    auto home = common::user_home::home_dir();
    if (!home) return std::nullopt;
    const std::string encoded = common::text::replace_all(common::text::utf8_lossy(project.native()), "/", "%2F");
    return *home / ".grok" / "sessions" / encoded;
}

std::optional<fs::path> grok_session_dir(const fs::path& project, std::string_view session_id) {
    auto root = grok_sessions_root(project);
    if (!root) return std::nullopt;
    return *root / std::string(session_id);
}

std::string grok_content_text(const nlohmann::json* content) {
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        auto text = string_member(part, "text");
        if (!text) continue;
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

std::optional<std::string> grok_user_message(std::string_view text) {
    std::string_view picked;
    if (auto at = text.find("<user_query>"); at != std::string_view::npos) {
        picked = text.substr(at + 12);
        if (auto end = picked.find("</user_query>"); end != std::string_view::npos) picked = picked.substr(0, end);
    } else if (text.find("<user_info>") != std::string_view::npos || text.find("<system-reminder>") != std::string_view::npos) {
        return std::nullopt;
    } else {
        picked = text;
    }
    picked = common::text::trim(picked);
    if (picked.empty()) return std::nullopt;
    return std::string(picked);
}

std::optional<std::pair<std::string, std::string>> grok_last_message(const fs::path& history) {
    auto text = read_all(history);
    if (!text) return std::nullopt;
    auto lines = lines_of(*text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto v = parse(*it);
        if (!v) continue;
        const std::string type = type_of(*v);
        if (type == "user") {
            if (auto m = grok_user_message(grok_content_text(member(*v, "content")))) return std::pair{std::string("user"), *m};
        } else if (type == "assistant") {
            const std::string content = grok_content_text(member(*v, "content"));
            if (auto t = common::text::trim(content); !t.empty()) return std::pair{std::string("assistant"), std::string(t)};
        }
    }
    return std::nullopt;
}

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::expected<std::vector<EngineHistoryRecord>, common::Error> grok_load_history(const fs::path& project, std::string_view session_id) {
    if (!valid_session_id(session_id)) return std::unexpected(common::Error::invalid("invalid session id"));
    auto dir = grok_session_dir(project, session_id);
    if (!dir) return std::vector<EngineHistoryRecord>{};
    log::debug(HISTORY_LOG, "grok_load_history", {{"dir", dir->native()}, {"session_id", session_id}});
    const fs::path history = *dir / "chat_history.jsonl";
    auto text = read_all(history);
    if (!text) {
        if (text.error() == ENOENT) return std::vector<EngineHistoryRecord>{};
        return std::unexpected(common::Error::io("lecture de l'historique grok : " + common::errno_text(text.error())));
    }
    std::vector<std::int64_t> starts;
    if (auto events = read_all(*dir / "events.jsonl"))
        for (auto line : lines_of(*events)) {
            auto v = parse(line);
            if (!v || type_of(*v) != "turn_started") continue;
            if (auto ts = string_member(*v, "ts"))
                if (auto ms = common::rfc3339::parse_ms(*ts)) starts.push_back(*ms);
        }
    const std::int64_t modified = mtime_ms(history);
    std::vector<EngineHistoryRecord> rows;
    std::size_t turn = 0;
    std::int64_t offset = 0;
    for (auto line : lines_of(*text)) {
        auto v = parse(line);
        if (!v) continue;
        const std::string type = type_of(*v);
        if (type == "system") continue;
        std::optional<std::string> user;
        if (type == "user") {
            user = grok_user_message(grok_content_text(member(*v, "content")));
            if (!user) continue;
            if (!rows.empty()) ++turn;
            offset = 0;
        }
        const std::int64_t base = turn < starts.size() ? starts[turn] : modified;
        const std::int64_t stamp = base + offset;
        ++offset;
        if (type == "user") {
            rows.push_back(record("user", *user, stamp));
        } else if (type == "assistant") {
            const std::string content = grok_content_text(member(*v, "content"));
            if (!common::text::trim(content).empty()) rows.push_back(record("assistant", content, stamp));
            const auto* calls = member(*v, "tool_calls");
            if (calls && calls->is_array() && !calls->empty()) {
                std::int64_t i = 0;
                for (const auto& call : *calls) {
                    const bool obj = call.is_object();
                    auto row = record("tool_use", "", stamp + 2 + i);
                    if (obj) {
                        row.tool_name = string_member(call, "name");
                        row.tool_id = string_member(call, "id");
                        row.tool_input = string_member(call, "arguments");
                    }
                    rows.push_back(std::move(row));
                    ++i;
                }
                offset += i;
            }
        } else if (type == "tool_result") {
            auto row = record("tool_result", grok_content_text(member(*v, "content")), stamp);
            row.tool_id = string_member(*v, "tool_call_id");
            rows.push_back(std::move(row));
        }
    }
    log::info(HISTORY_LOG, "historique grok lu", {{"entries", rows.size()}});
    return rows;
}

} // namespace app::engines::grok
