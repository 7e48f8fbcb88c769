#pragma once
// The lines a program writes to a `claude` that speaks stream-json on its standard input: a user
// message, the answer to a permission request, an interrupt. Each ends with its newline.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace common::stream_json {

std::string user_line(std::string_view text);
// A user message whose content the caller built (text, or blocks with images), keys in byte
// order; refused when it holds invalid UTF-8, which claude would not read either.
std::expected<std::string, Error> user_message_line(const nlohmann::json& message);
// A deny carries `deny_message`; an allow carries none.
std::string permission_line(std::string_view request_id, bool allow, std::string_view deny_message);
// The CLI's own interrupt request: it ends the turn and keeps the session listening.
std::string interrupt_line(std::string_view request_id);

} // namespace common::stream_json
