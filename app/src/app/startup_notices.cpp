#include "app/startup_notices.hpp"

namespace app {

StartupNotices keep_startup_notices(std::initializer_list<const std::optional<std::string>*> told) {
    std::vector<std::string> kept;
    for (const auto* one : told)
        if (one && *one) kept.push_back(**one);
    return StartupNotices(std::move(kept));
}

shell::Result startup_notices(shell::Ctx& ctx, const shell::Args&) {
    shell::Value out = shell::Value::array();
    if (const auto* kept = ctx.states.get<StartupNotices>())
        for (const auto& text : kept->told()) out.push_back(text);
    return out;
}

} // namespace app
