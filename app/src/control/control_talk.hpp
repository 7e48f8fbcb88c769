#pragma once
// Talking to agents: a session hands a message to an agent in its own name and may wait for the
// answer, or reads the end of an agent's conversation; every other speaker's words come back
// masked and quoted under a header that names the speaker.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_text.hpp"
#include "control/control_deps.hpp"

namespace app::control::control_talk {

namespace shared {
using common::session_text::clean_session_name;
using common::session_text::quote_lines;
using common::session_text::session_invisible;
} // namespace shared

inline constexpr int MAX_WAITS = 4;

std::expected<control::Json, common::Error> send(const control::Deps& deps, const control::ControlRequest& request);
std::expected<control::Json, common::Error> messages(const control::Deps& deps, const control::ControlRequest& request);
std::expected<std::string, common::Error> caller_label(const control::Deps& deps, const control::ControlRequest& request);

struct Answers {
    std::vector<std::string> texts;
    bool complete = false;
};
std::optional<Answers> wait_reply(const control::Deps& deps, const link::remote::Ctx& ctx,
                                  const std::optional<std::string>& machine, const std::string& agent,
                                  std::int64_t msg, std::chrono::steady_clock::time_point deadline);

std::optional<std::string> telegram_label(std::string_view text);
// Masked, framed as quoted lines, cut at `max` characters with "… (tronqué)".
std::string quote(std::string_view text, std::size_t max);
// The speaker of one message record.
std::string speaker(const control::Json& record, std::string_view agent);
// "%d/%m %H:%M" in the local time zone; "?" out of range.
std::string local_time(const control::Json& ms);

} // namespace app::control::control_talk
