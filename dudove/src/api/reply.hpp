#pragma once
// Every answer of the local API is a `Reply`: an HTTP status and a JSON body. This file holds the
// one shape of a refusal and the readers every route handler uses on its request.
//
// How a handler is written (see api/routes.hpp for the signature):
//   auto body = body_json(req.body);
//   if (!body) return std::unexpected(body.error());          // refusal, sent as it is
//   auto rec = store::get(home, id);
//   if (!rec) return std::unexpected(agent_err(rec.error()));
//   return Reply{200, common::json::Json{{"ok", true}}};     // success
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::api {

struct Reply {
    std::uint16_t status = 200;
    // Objects a handler builds as `Json` come out with their keys in byte order; records serialised
    // from their own structures (`Ordered`) keep their declared field order.
    common::json::Ordered body;
    // The compact body already serialised, for a reply whose inputs did not move since it was
    // last rendered; `body` is then null. Read a reply's body through `body_of`.
    std::shared_ptr<const std::string> compact = nullptr;
};

// The reply's body as JSON, parsed back when it came already serialised.
common::json::Ordered body_of(const Reply& reply);

// What `route` and every handler give: a success, or a refusal returned early. The server writes
// both the same way; only `reroute` tells them apart. Edits run through `store::update` inside a
// handler use `Reply` as their error so that a refusal decided in the edit comes back unchanged.
using RouteResult = std::expected<Reply, Reply>;

// {"error": message} with that status; the message reaches the client unchanged.
Reply err(std::uint16_t status, std::string_view message);
// The same with {"reason": reason} beside it, for a refusal a client decides on without reading
// the words of the message.
Reply err(std::uint16_t status, std::string_view message, std::string_view reason);

// The one mapping of a module's failure to a status: not_found 404, invalid 422, conflict 409,
// forbidden 403, too_large 413, too_many 429, busy 503, upstream 502, no_space 507, gone 410, unreadable and
// io 500.
// The text reaches the client unchanged.
std::uint16_t status_of(common::ErrorKind kind);
Reply err(const common::Error& error);

// The refusal for a failed agent lookup (`store::get`): 404 for no such agent, 500 when the
// record exists but is unreadable.
Reply agent_err(const common::Error& error);

// The request body as JSON: "corps non UTF-8" and "JSON invalide: …" are 400 refusals; an empty
// or blank body reads as {}. Any JSON type is returned; the handler checks the shape it needs.
std::expected<common::json::Json, Reply> body_json(std::string_view body);

// The body's value under `key`; nullptr when absent (a body that is not an object has none).
const common::json::Json* body_field(const common::json::Json& body, std::string_view key);
// The same when it is a string; nullptr for any other type.
const std::string* body_text(const common::json::Json& body, std::string_view key);

// No file name holds a NUL byte, and the system would cut the path there: such a path is refused
// 400 "chemin invalide : octet nul" before any file is looked at.
std::optional<Reply> nul_in_path(std::string_view path);

// The first `name=value` pair of the query string (keys compared undecoded, byte for byte), with
// its value percent-decoded; nothing when absent. A pair without "=" is skipped. Never fails.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// "+" is a space, "%hh" a byte, a "%" without two hex digits stays; the bytes then read as
// UTF-8 with U+FFFD for invalid sequences. Never fails.
std::string percent_decode(std::string_view text);

// Where a decision came from: the body's "via" is exactly the string "session".
bool via_session(const common::json::Json& body);
// "session" or "app".
std::string_view via_label(const common::json::Json& body);

// "OK", "Not Found"…; every status without its own phrase reads "Internal Server Error".
std::string_view reason_phrase(std::uint16_t status);

// The bytes of `reply` on the wire: head (with Content-Length and "Connection: close") and the
// compact JSON body.
std::string reply_bytes(const Reply& reply);

} // namespace dudove::api
