#pragma once
// The two kinds of line a program writes to a `claude` that speaks stream-json on its standard
// input: a user message, and the answer to a permission request. Each ends with its newline.
#include <string>
#include <string_view>

namespace common::stream_json {

std::string user_line(std::string_view text);
// A deny carries `deny_message`; an allow carries none.
std::string permission_line(std::string_view request_id, bool allow, std::string_view deny_message);

} // namespace common::stream_json
