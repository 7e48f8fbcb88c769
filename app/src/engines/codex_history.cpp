/*
 * Reads an earlier Codex thread back as a flat list of history rows, and turns a thread list reply
 * into summaries. codex_load_history gets a client, requests the thread with its turns, picks up
 * the said lines of a session registered for that thread, and passes both to parse_thread_read.
 * The parsers keep no state and skip malformed entries instead of failing, so the load's errors
 * come from getting the client or from the request.
 */
#include "engines/codex_history.hpp"

#include <limits>

#include "common/error.hpp"
#include "base/log.hpp"

namespace app::engines {

namespace {

// Seconds to milliseconds when the value is an integer that fits; else 0.
std::int64_t seconds_ms(const nlohmann::json& v) {
    std::int64_t s = 0;
    if (v.is_number_integer()) s = v.get<std::int64_t>();
    else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) s = static_cast<std::int64_t>(v.get<std::uint64_t>());
    else return 0;
    // The range is tested before multiplying because signed overflow is undefined. 1700000000 s
    // becomes 1700000000000 ms, while a value beyond the limit becomes 0.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    return s > limit || s < -limit ? 0 : s * 1000;
}

const nlohmann::json& history_at(const nlohmann::json& v, std::string_view key) {
    static const nlohmann::json none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

// Despite the name, the fallback is an empty array. Looping over a bare string or number would
// visit the value itself once, and over an object its members; this way the loop body does not
// run.
const nlohmann::json& array_or_none(const nlohmann::json& v) {
    static const nlohmann::json none = nlohmann::json::array();
    return v.is_array() ? v : none;
}

std::optional<std::string> history_str(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

} // namespace

// Handles both item shapes: a "content" array, whose text parts are joined by newlines, or a plain
// "text" string. Parts "a", one without text, and "b" give "a\nb".
std::string item_text(const nlohmann::json& item) {
    const auto& content = history_at(item, "content");
    if (content.is_array()) {
        std::string text;
        bool first = true;
        for (const auto& part : content) {
            auto t = history_str(history_at(part, "text"));
            if (!t) continue;
            // The flag, not text.empty(), decides on the separator, so an empty first part still
            // counts: "" and "b" give "\nb".
            if (!first) text += "\n";
            text += *t;
            first = false;
        }
        return text;
    }
    return history_str(history_at(item, "text")).value_or("");
}

std::vector<EngineHistoryRecord> parse_thread_read(const nlohmann::json& result, const std::vector<SaidLine>& said) {
    std::vector<EngineHistoryRecord> rows;
    // Marks the said lines already turned into rows, so that the closing call adds just the
    // leftovers and no line appears twice.
    std::vector<bool> placed(said.size(), false);
    // With a turn id, adds the unplaced lines of that turn; with nullopt, all that remain. If
    // lines belong to t1 and t9 and only t1 is read back, the first follows t1's rows and the
    // second ends the list.
    auto say = [&](const std::optional<std::string>& turn, std::int64_t ts) {
        for (std::size_t i = 0; i < said.size(); ++i)
            if (!placed[i] && (!turn || said[i].turn_id == *turn)) {
                placed[i] = true;
                rows.push_back({"notice", said[i].words, {}, {}, {}, ts});
            }
    };
    const auto& turns = history_at(history_at(result, "thread"), "turns");
    for (const auto& turn : array_or_none(turns)) {
        // Every row of a turn carries the turn's start time, so the order inside a turn lies in
        // the list alone; sorting by time must be stable to keep it.
        const std::int64_t ts = seconds_ms(history_at(turn, "startedAt"));
        const auto& items = history_at(turn, "items");
        for (const auto& item : array_or_none(items)) {
            auto type = history_str(history_at(item, "type"));
            if (!type) continue;
            if (*type == "userMessage") rows.push_back({"user", item_text(item), {}, {}, {}, ts});
            else if (*type == "agentMessage") rows.push_back({"assistant", item_text(item), {}, {}, {}, ts});
            else if (*type == "commandExecution")
                rows.push_back({"tool_use", "", "Bash", history_str(history_at(item, "id")), history_str(history_at(item, "command")), ts});
        }
        // An empty id is passed over, so lines with an empty turn_id wait for the closing call.
        if (auto id = history_str(history_at(turn, "id")); id && !id->empty()) say(id, ts);
    }
    // Leftover lines take the time of the last row, or 0 when there is none.
    say(std::nullopt, rows.empty() ? 0 : rows.back().ts_ms);
    return rows;
}

std::vector<CodexThreadSummary> parse_thread_list(const nlohmann::json& result) {
    std::vector<CodexThreadSummary> rows;
    const auto& data = history_at(result, "data");
    if (!data.is_array()) return rows;
    for (const auto& e : data) {
        auto id = history_str(history_at(e, "id"));
        // The id is the one required field; a missing preview becomes an empty string and a
        // missing date 0.
        if (!id) continue;
        rows.push_back({*id, history_str(history_at(e, "preview")).value_or(""), seconds_ms(history_at(e, "updatedAt"))});
    }
    return rows;
}

std::expected<std::vector<EngineHistoryRecord>, common::Error> codex_load_history(shell::Shell& shell, AppServerProcess& server,
                                                                                const std::string& thread_id) {
    auto client = server.ensure_started(shell);
    if (!client) return std::unexpected(client.error());
    auto result = client->request_timeout("thread/read", nlohmann::json{{"includeTurns", true}, {"threadId", thread_id}}, server.timing().request);
    if (!result) return std::unexpected(common::Error::upstream(result.error().message));
    std::vector<SaidLine> said;
    // A thread without a registered session is still read back, just without notice rows.
    if (auto found = server.registry().find_by_thread_id(thread_id)) said = found->second->said();
    auto rows = parse_thread_read(*result, said);
    log::info("kestrune::codex", "codex_load_history: thread/read ok", {{"thread_id", thread_id}, {"records", static_cast<std::uint64_t>(rows.size())}});
    return rows;
}

} // namespace app::engines
