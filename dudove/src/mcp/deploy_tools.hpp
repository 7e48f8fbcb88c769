#pragma once
// deploy_site and deploy_status: a deployment of one of the agent's sites filed to the daemon and
// followed until it ends, or read back later by its request id.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

// How a deployment is followed: one status read every `poll`, given back to the agent once more
// than `limit` has passed. `clock` measures the wait and `pause` spends each interval; the server
// uses the system clock and a plain sleep (nothing else can end the wait sooner), tests a manual
// clock.
struct DeployWait {
    const common::Clock& clock;
    std::function<void(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds poll{3'000};
    std::chrono::milliseconds limit{720'000};

    static DeployWait system();
};

// Site names as the daemon names them: 1 to 64 lower-case letters, digits and dashes, no dash first.
bool valid_site_name(std::string_view site);

// Files the deployment of the argument "site" and follows it; "ok" is a success, "failed" and
// "refused" a failure with the same status line.
TextOutcome deploy_via_api(const home::Home& home, std::string_view agent, const common::json::Json& args,
                           const DeployWait& wait);
// The status line of one request, whatever its state.
TextOutcome deploy_status_via_api(const home::Home& home, std::string_view agent, std::string_view request);
// "mise en ligne {site} ({request}) : {state}", its code and message, the build warning, and the
// end of its journal quoted as data.
std::string deploy_line(const common::json::Json& status);

} // namespace dudove::mcp
