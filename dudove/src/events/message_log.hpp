#pragma once
// Each agent's whole conversation, one compact JSON object per line in `messages.jsonl`, oldest
// first. Lines are only appended, under one process-wide lock, and never hold a Telegram id.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "events/bus.hpp"
#include "events/msg.hpp"

namespace dudove::events {

namespace fs = std::filesystem;

inline constexpr std::string_view log_file_name = "messages.jsonl";

struct Posted {
    std::uint64_t id = 0;
    std::int64_t ms = 0;
    bool kept = true; // false when the log could not take the line
};

// The next message id for the whole process: the larger of `now_ms` and the last id plus one.
// Safe without any lock.
std::uint64_t next_session_msg_id(std::int64_t now_ms);

// Gives the message its id and time, appends it to the agent's log and publishes it. Never fails:
// a message the log cannot take still reaches the bus, followed there by a notice to the same
// origin that it was not kept.
Posted post(const Bus& bus, const fs::path& agent_dir, std::string_view agent, Msg msg);
// Appends one line under the log lock; returns the id it gave the line. `failure`, when given,
// gets why the line is not in the log (empty when it is).
std::uint64_t append(const fs::path& agent_dir, const Msg& msg, std::int64_t ms, std::string* failure = nullptr);

// The log line of a message, keys in byte order, origin in its stored form.
Json log_line(const Msg& msg, std::uint64_t id, std::int64_t ms);

// Every parsed line in file order; lines written before ids existed are numbered from 1 until
// the first line with an id. An unreadable or invalid UTF-8 log reads as empty.
std::vector<Json> read_all(const fs::path& agent_dir);
// The log's last line that parses, read from the end so that a long log costs one short read.
std::optional<Json> read_last(const fs::path& agent_dir);
// The last id given in this process: the lines appended after this call get larger ones.
std::uint64_t last_session_msg_id();
// An id above every line of the agent's log, drawn so that the lines appended later get larger
// ones: the mark after which a line about to be written will stand.
std::uint64_t id_mark(const fs::path& agent_dir);
// Whether a line of that role, with an id above `id`, stands in the log (read from its end).
bool has_line_after(const fs::path& agent_dir, std::uint64_t id, std::string_view role);
// The lines with an id above `id`, in file order (read from the end, so a long log costs little).
std::vector<Json> read_after(const fs::path& agent_dir, std::uint64_t id);
// The last n values of read_all.
std::vector<Json> read_messages(const fs::path& agent_dir, std::size_t n);
// Up to n values just before the line with that id (or the first larger id).
std::vector<Json> read_messages_before(const fs::path& agent_dir, std::uint64_t id, std::size_t n);
// The last n lines whose origin has that kind and that "msg".
std::vector<Json> read_origin_messages(const fs::path& agent_dir, SessionKind kind, std::uint64_t msg,
                                       std::size_t n);
// The last n team messages that came from that lead.
std::vector<Json> read_team_exchange(const fs::path& agent_dir, std::string_view lead, std::size_t n);

} // namespace dudove::events
