#pragma once
// The gate a browser action of an agent passes before it runs: what the owner would be shown and
// the grant an allowing answer activates.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/json.hpp"
#include "policy/approvals.hpp"

namespace dudove::browser::sites {
class BrowserManager;
}

namespace dudove::browser::approval {

// One action as the backend sees it.
struct Context {
    std::string site;
    bool commit = false;     // it publishes, pays, sends or confirms something
    bool autonomous = false; // the site is under browsing autonomy
    std::string rule_key;    // the "browser-v2" digest "always" rules are matched on
    std::string digest;      // the action's digest, kept with the pending approval
    std::string action_sha;
    std::string page_sha;
    std::optional<std::string> shot; // the page's screenshot (PNG bytes)
};

// The action's context, or why it is refused at once. The page state comes from the browser's
// backend, which this daemon does not drive yet: every action is refused with that reason.
std::expected<Context, std::string> context(const home::Home& home, sites::BrowserManager* manager,
                                            std::string_view agent, std::string_view short_tool,
                                            const common::json::Json& input);
std::string summary(std::string_view short_tool, const common::json::Json& input, const Context& context);
// Refuses a text to type longer than 2 000 characters.
std::expected<std::string, std::string> detail(std::string_view short_tool, const common::json::Json& input,
                                               const Context& context);
// Target "browser:{site}", the action's SHA and the page state's.
permissions::Grant grant_for(std::string_view agent, std::string_view short_tool, const common::json::Json& input,
                             const Context& context, std::int64_t now_ms);

} // namespace dudove::browser::approval
