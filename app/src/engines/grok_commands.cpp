#include "engines/grok_commands.hpp"

#include "engines/grok_history.hpp"
#include "engines/grok_usage.hpp"

namespace app::engines::grok {

shell::Outcome grok_available_command(shell::Ctx&, const shell::Args&) { return to_json(grok_available()); }

shell::Outcome grok_usage_command(shell::Ctx&, const shell::Args&) { return to_json(grok_usage()); }

shell::Outcome grok_load_history_command(shell::Ctx&, const shell::Args& args) {
    auto rows = grok_load_history(args.text("projectCwd"), args.text("sessionId"));
    if (!rows) return std::unexpected(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *rows) out.push_back(to_json(r));
    return out;
}

} // namespace app::engines::grok
