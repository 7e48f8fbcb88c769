#pragma once
// What every handler of the control point reaches the world through, and the checked request it
// receives. A Deps made of other functions and empty containers runs the same handlers in tests.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "control/control_helpers.hpp"
#include "control/control_requests.hpp"
#include "control/session_keys.hpp"
#include "link/remote.hpp"

namespace app::link::ssh {
class Runner;
}

namespace app::control::control_talk {
// What the app knows of the calling session.
struct SessionInfo {
    std::optional<std::string> name;
    bool assistant = false;
};
} // namespace app::control::control_talk

namespace app::control {

using Json = nlohmann::json;

struct ControlRequest {
    std::string tool;
    std::optional<std::string> session; // a terminal of the app, believed only from its own session server
    Json args = Json::object();
};

// The waits of the handlers; tests shorten them.
struct Timing {
    std::chrono::milliseconds read_limit{3000};
    std::chrono::milliseconds status_budget{20000};
    std::chrono::milliseconds status_call{5000};
    std::chrono::milliseconds reply_poll{500};
    std::chrono::milliseconds login_poll{250};
};

struct Deps {
    std::optional<std::filesystem::path> resource_dir;
    std::chrono::milliseconds login_wait{30000};
    std::chrono::milliseconds install_wait{30000};
    std::function<bool()> agents_mode_on;
    std::function<std::expected<link::remote::Ctx, common::Error>()> ctx;
    std::shared_ptr<control_requests::Requests> requests;
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    std::shared_ptr<link::remote::Seen> seen;
    std::shared_ptr<ReadingMap> reading;
    std::shared_ptr<link::ssh::Runner> runner;
    std::function<std::expected<void, common::Error>(const std::string& url)> open_url;
    std::function<std::expected<Json, common::Error>()> update_local;
    std::function<control_talk::SessionInfo(const std::string& term_id)> session_info;
    std::shared_ptr<std::atomic<int>> waiting;
    // The daemon install and machine removal behind the owner requests.
    std::shared_ptr<control_requests::Installer> installer;
    // The app's live engine children: a session server gets a key only under one of them.
    std::function<std::vector<SessionChild>()> session_children;
    // The session server program the app's MCP configurations name.
    std::optional<std::filesystem::path> session_server;
    std::shared_ptr<SessionKeys> keys = std::make_shared<SessionKeys>();
    // The daemon link's bot hand-over (source machine and agent, then target's) and skills sync.
    std::function<std::expected<Json, common::Error>(const link::remote::Ctx&, const std::optional<std::string>&,
                                                   const std::string&, const std::optional<std::string>&,
                                                   const std::string&)>
        move_bot;
    // Machine id to that server's report, or to why it could not be linked.
    std::function<std::expected<std::map<std::string, std::expected<Json, link::LinkError>>, common::Error>(const link::remote::Ctx&)>
        sync_skills;
    Timing timing;
    // The status readers, which may outlive the call that started them; joined at exit.
    std::shared_ptr<common::ThreadGroup> status_threads;
    // Requested when the app exits: the handlers' waits end early.
    std::stop_token stop;
    // Any process of the user can send refused requests at will: one line per kind and second.
    std::shared_ptr<common::log::Throttle> refusals = std::make_shared<common::log::Throttle>();
};

} // namespace app::control
