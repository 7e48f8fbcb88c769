#pragma once
// What did not read at the start (a store set aside, or left unread), and the stores set aside
// since, kept for the window to show each as a banner until the person dismisses it, in this
// launch and the next ones: a desktop notification alone is easily missed.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace app {

class StartupNotices {
public:
    explicit StartupNotices(std::vector<std::string> told) : told_(std::move(told)) {}
    // Moved only before it is shared.
    StartupNotices(StartupNotices&& other) noexcept : told_(std::move(other.told_)) {}
    std::vector<std::string> told() const;
    void dismiss(const std::string& words);

private:
    mutable std::mutex mu_;
    std::vector<std::string> told_;
};

// The start's notices, in the order given, those with nothing to tell left out.
StartupNotices keep_startup_notices(std::initializer_list<const std::optional<std::string>*> told);

// Every notice not dismissed: this start's, those kept from earlier launches, those of this launch.
shell::Result startup_notices(shell::Ctx& ctx, const shell::Args&);
shell::Result dismiss_startup_notice(shell::Ctx& ctx, const shell::Args& args);

} // namespace app
