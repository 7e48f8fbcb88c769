#include "app/core.hpp"

#include <cstdio>
#include <vector>

#include "common/log.hpp"
#include "shell/bridge.hpp"
#include "shell/notifications.hpp"
#include "shell/states.hpp"

namespace app {

namespace {

// Async commands block a worker while they wait (pickers, window builds): a few are enough.
constexpr std::size_t POOL_THREADS = 4;

class Core final : public shell::Host {
public:
    Core(shell::Bridge& bridge) : bridge_(bridge) {}

    void setup() override {}
    void call(shell::Call call, shell::ReplyFn reply) override { bridge_.call(std::move(call), std::move(reply)); }
    void window_event(std::string, shell::WindowEvent) override {}
    void shortcut(bool) override {}
    void exiting() override { bridge_.close(); }

private:
    shell::Bridge& bridge_;
};

} // namespace

int run(shell::Shell& shell, std::span<const shell::Command> extra) {
    shell::States states;
    states.manage(std::make_shared<shell::notifications::NotificationsWatcher>());
    std::vector<shell::Command> rows(table().begin(), table().end());
    rows.insert(rows.end(), extra.begin(), extra.end());
    shell::Bridge bridge(rows, shell, states);
    if (auto ready = shell.prepare(); !ready) {
        std::fprintf(stderr, "Kestrune Agent: the window system is unavailable: %s\n", ready.error().c_str());
        return 101;
    }
    if (auto started = bridge.start(POOL_THREADS); !started) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
        return 1;
    }
    Core core(bridge);
    return shell.run(core);
}

} // namespace app
