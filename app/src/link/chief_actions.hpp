#pragma once
// The Chief's actions on the app's sessions and on any machine's agents and shared skills: the
// accord checked, the action leased from this Mac's daemon, performed, then delivered, handed back
// or bounced with a mail saying why. `Sessions` is what the app lends the watcher of its sessions.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/chief_watch.hpp"

namespace app::link::chief_actions {

using Json = nlohmann::json;

struct Later {
    std::string reason; // not possible now: a later pass tries again
};
struct Refused {
    std::string reason; // will never work as asked
};
struct Delivered {};
using SendOutcome = std::variant<Later, Refused, Delivered>;

class Sessions {
public:
    virtual ~Sessions() = default;
    virtual std::expected<std::string, std::string> list(const std::optional<std::string>& project) = 0;
    virtual std::expected<std::string, std::string> read(const std::string& session_id, std::size_t n) = 0;
    virtual std::optional<bool> busy(const std::string& session_id) = 0;
    virtual std::optional<bool> bypass(const std::string& session_id) = 0;
    virtual SendOutcome send(const std::string& session_id, const std::string& text) = 0;
    virtual std::expected<std::string, std::string> open(const std::string& project, const std::string& text) = 0;
};

// A machine's agents list, from the tick's cache.
using AgentsLookup = std::function<std::optional<Json>(const std::string& machine)>;

std::expected<void, std::string> run(chief_watch::Link& link, Sessions& sessions, const Json& entry,
                                     const std::vector<std::string>& machines, const AgentsLookup& agents);

} // namespace app::link::chief_actions
