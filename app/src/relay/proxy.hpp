#pragma once
// The front end's one door to the daemons' API. Routes only the app itself drives are refused;
// routes that need the owner's authority carry the owner launch key, presented to the daemon
// first; a Telegram token pasted into an agent is checked against the bots of every machine so
// that one bot is never read in two places. Also the owner launch key itself.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/daemon_link.hpp"
#include "link/remote.hpp"

namespace app::relay::proxy {

// The path before "?", in ASCII lower case, split on "/" with the empty pieces dropped.
std::vector<std::string> guard_view(std::string_view path);
// Nothing when the front end may use the path, else the refusal.
std::optional<std::string> webview_path_allowed(std::string_view path);
std::optional<std::string> api_hint(std::string_view method, std::string_view path, const link::ApiReply& reply);

// forbidden for a path the front end may not use, conflict when another launch key holds the
// daemon's owner gate; otherwise the peer's own failures.
std::expected<link::ApiReply, common::Error> webview_request(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<nlohmann::json>& body,
                                                       std::chrono::milliseconds timeout);

struct PasteCheck {
    std::vector<std::string> unchecked;
    std::optional<std::string> conflict;
};

// Every machine's Telegram view read at once, `limit` for them all.
// `me` is the machine the token is pasted on, `peers` this Mac first, then the registry's.
// The readers run on `readers` and may outlive the call.
PasteCheck check_pasted_bot(common::ThreadGroup& readers, const std::vector<std::shared_ptr<link::remote::Peer>>& peers,
                            const std::string& me, const std::string& agent, std::int64_t bot_id,
                            std::chrono::milliseconds limit);

bool key_shape_ok(std::string_view text);
// The process's owner launch key, made on first use and held in its memory alone: a file of the
// owner's would be read by any process of a chat, which would then decide in the owner's name.
const std::string& owner_key();
// What presents that key to one machine's daemon: the key and this process, its holder, whose
// end lets the next launch's key take its place.
nlohmann::json owner_key_offer(const std::optional<std::string>& machine);
// The owner key presented to one machine's daemon: derived from `app_key` and the machine's id, so
// a daemon that leaks its key gives nothing the owner's other daemons take.
std::string machine_owner_key(std::string_view app_key, std::string_view machine);
// machine_owner_key of the process's owner key; none and "local" are this Mac.
std::string owner_key_for(const std::optional<std::string>& machine);
// Two dash-less v4 UUIDs.
std::string fresh_key();

// One call to a machine's daemon, as the caller reaches it.
using Call = std::function<std::expected<link::ApiReply, common::Error>(std::string_view method, std::string_view path,
                                                                      const std::optional<nlohmann::json>& body)>;
// Whether the daemon takes this request only with the launch key: the owner's decisions and what
// changes what an agent runs without asking, where it may act or who may command it.
bool owner_route(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body);
// The launch key presented to that machine's daemon: refused when another app's key holds it.
std::expected<void, common::Error> present_owner_key(const Call& call, const std::optional<std::string>& machine);
// The owner's request: the launch key presented to that machine's daemon, then carried in the
// body in place of any key the body brought.
std::expected<link::ApiReply, common::Error> owner_request(const Call& call, const std::optional<std::string>& machine,
                                                         std::string_view method, std::string_view path,
                                                         const std::optional<nlohmann::json>& body);
// `owner_request` on an owner route, the plain call elsewhere.
std::expected<link::ApiReply, common::Error> as_owner(const Call& call, const std::optional<std::string>& machine,
                                                    std::string_view method, std::string_view path,
                                                    const std::optional<nlohmann::json>& body);
// One peer's calls, each within `timeout`.
Call peer_call(link::remote::Peer& peer, std::chrono::milliseconds timeout);
// `as_owner` on a peer, the machine its own.
std::expected<link::ApiReply, common::Error> as_owner(link::remote::Peer& peer, std::string_view method, std::string_view path,
                                                    const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout);

} // namespace app::relay::proxy
