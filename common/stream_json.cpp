/*
 * Builds each message as a JSON value, serializes it and appends the newline that ends it. Caller
 * text goes in as a string value, so quotes and line breaks inside it come out escaped and cannot
 * split the line. Only user_message_line reports a failure as a value.
 */
#include "common/stream_json.hpp"

#include "common/json.hpp"

namespace common::stream_json {

using json::Json;

std::string user_line(std::string_view text) {
    Json line = {{"message", {{"content", std::string(text)}, {"role", "user"}}}, {"type", "user"}};
    return json::compact(line) + "\n";
}

std::expected<std::string, Error> user_message_line(const Json& message) {
    try {
        // Strict handling makes dump throw on invalid UTF-8, which the catch turns into an Error;
        // -1 keeps the output on one line.
        return Json{{"message", message}, {"type", "user"}}.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
    } catch (const std::exception& e) {
        return std::unexpected(Error::invalid(std::string("user line: ") + e.what()));
    }
}

std::string interrupt_line(std::string_view request_id) {
    Json line = {{"request", {{"subtype", "interrupt"}}}, {"request_id", std::string(request_id)}, {"type", "control_request"}};
    return json::compact(line) + "\n";
}

std::string permission_line(std::string_view request_id, bool allow, std::string_view deny_message) {
    Json response = allow ? Json{{"behavior", "allow"}} : Json{{"behavior", "deny"}, {"message", std::string(deny_message)}};
    Json line = {{"response", {{"request_id", std::string(request_id)}, {"response", response}, {"subtype", "success"}}},
                 {"type", "control_response"}};
    return json::compact(line) + "\n";
}

} // namespace common::stream_json
