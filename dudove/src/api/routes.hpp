#pragma once
// The route table and its dispatcher. A request is matched on its exact method and on its path
// segment by segment; the query string never takes part. A literal segment beats a parameter.
// No match, or a route whose handler is not there yet, is 404 "route inconnue: {path}" (no 405).
//
// A handler family adds itself by putting its function in place of `nullptr` on its lines of
// the table in routes.cpp. Handlers run on the connection's thread (or the caller's, through
// `reroute`), reach every daemon service through `Daemon`, and may throw: `guarded` turns an
// escaping exception into 500 "erreur interne".
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.hpp"

namespace dudove::api {

class Daemon;

// One request as the route table sees it; headers are never passed on.
struct Req {
    std::string method;
    std::string url;  // the request target as sent: path and query string
    std::string body; // raw bytes; read with `body_json`
};

// The request's path and query, as given to a handler.
struct Path {
    // The path with leading and trailing "/" dropped, cut at each "/". Inner empty segments are
    // kept; an empty path gives one empty segment. NOT percent-decoded: a handler that decodes a
    // parameter does it itself with `percent_decode`.
    std::vector<std::string> segments;
    // After the first "?", empty without one; read with `query_param`.
    std::string query;
};

using Handler = RouteResult (*)(Daemon& daemon, const Req& req, const Path& path);
// Whether this body changes what an agent runs without asking, where it may act or who may
// command it: then the request must carry the app's launch key, as the token is a file any
// process of the owner's may read.
using OwnerGate = bool (*)(const common::json::Json& body);

struct Route {
    std::string_view method;  // "GET", "PUT", "POST", "PATCH" or "DELETE", matched exactly
    std::string_view pattern; // "/agents/{id}/memory": `{name}` matches any one segment
    Handler handler;          // nullptr: not served yet, answered like an unknown path
    OwnerGate owner = nullptr; // nullptr: the token is enough
};

// Every route of the API except GET /hello and GET /events, which the transport answers.
std::span<const Route> table();

Path split_target(std::string_view url);

// The route of `table` for this method and these segments, or nullptr.
const Route* find_route(std::span<const Route> table, std::string_view method,
                        const std::vector<std::string>& segments);

// Matches the request against the table and runs the handler on this thread.
RouteResult route(Daemon& daemon, const Req& req);
RouteResult route_in(std::span<const Route> table, Daemon& daemon, const Req& req);

// `route`, with an exception escaping the handler logged ERROR "panique dans un traitement
// d'API" and answered 500 "erreur interne".
Reply guarded(Daemon& daemon, const Req& req);
Reply guarded_in(std::span<const Route> table, Daemon& daemon, const Req& req);

// Runs a request in process, as a client would send it (body written as compact JSON), with none
// of the transport's checks, slots, limits or log line, and no guard: an exception reaches the
// caller. A success is a reply below 300; anything else, a 404 of the dispatcher included, is a
// failure carrying its reply.
RouteResult reroute(Daemon& daemon, std::string_view method, std::string_view target,
                    const common::json::Json& body);
RouteResult reroute_in(std::span<const Route> table, Daemon& daemon, std::string_view method,
                       std::string_view target, const common::json::Json& body);

} // namespace dudove::api
