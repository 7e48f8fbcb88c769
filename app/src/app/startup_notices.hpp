#pragma once
// What did not read at the start (a store set aside, or left unread), and the stores set aside
// since, kept for the window to show each as a banner until the person dismisses it: a desktop
// notification alone is easily missed.
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace app {

class StartupNotices {
public:
    explicit StartupNotices(std::vector<std::string> told) : told_(std::move(told)) {}
    const std::vector<std::string>& told() const { return told_; }

private:
    const std::vector<std::string> told_;
};

// The start's notices, in the order given, those with nothing to tell left out.
StartupNotices keep_startup_notices(std::initializer_list<const std::optional<std::string>*> told);

shell::Result startup_notices(shell::Ctx& ctx, const shell::Args&);

} // namespace app
