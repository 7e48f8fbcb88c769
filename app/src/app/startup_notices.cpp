#include "app/startup_notices.hpp"

#include "base/storage.hpp"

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
    // A store set aside since the start is as true after a reload as one set aside at the start.
    for (auto& text : storage::set_asides_told()) out.push_back(std::move(text));
    return out;
}

} // namespace app
