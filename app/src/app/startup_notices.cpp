#include "app/startup_notices.hpp"

#include <algorithm>

#include "base/storage.hpp"

namespace app {

std::vector<std::string> StartupNotices::told() const {
    std::lock_guard lock(mu_);
    return told_;
}

void StartupNotices::dismiss(const std::string& words) {
    std::lock_guard lock(mu_);
    std::erase(told_, words);
}

StartupNotices keep_startup_notices(std::initializer_list<const std::optional<std::string>*> told) {
    std::vector<std::string> kept;
    for (const auto* one : told)
        if (one && *one) {
            kept.push_back(**one);
            // Told again at the next launches, until the person dismisses it.
            storage::keep_told(**one);
        }
    return StartupNotices(std::move(kept));
}

shell::Result startup_notices(shell::Ctx& ctx, const shell::Args&) {
    std::vector<std::string> all;
    if (const auto* kept = ctx.states.get<StartupNotices>()) all = kept->told();
    // A store set aside in an earlier launch, or since this start, is as true after a reload.
    for (auto& text : storage::kept_told()) all.push_back(std::move(text));
    for (auto& text : storage::set_asides_told()) all.push_back(std::move(text));
    shell::Value out = shell::Value::array();
    std::vector<std::string> said;
    for (auto& text : all) {
        if (std::ranges::find(said, text) != said.end()) continue;
        said.push_back(text);
        out.push_back(std::move(text));
    }
    return out;
}

shell::Result dismiss_startup_notice(shell::Ctx& ctx, const shell::Args& args) {
    const std::string& words = args.text("words");
    if (auto* kept = ctx.states.get<StartupNotices>()) kept->dismiss(words);
    storage::dismiss_told(words);
    return shell::Value(nullptr);
}

} // namespace app
