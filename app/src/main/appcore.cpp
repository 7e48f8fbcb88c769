// The app's core behind a JSON-lines shell, for tests: `appcore` reads calls on its standard input;
// `appcore call CMD 'JSON'` sends one call, writes its reply and the events of the next 500 ms.
// A few `dev.*` commands of its own reach what no front-end command reaches.
#include <csignal>
#include <cstdio>
#include <future>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "accounts/accounts_rotation.hpp"
#include "accounts/usage_snapshot.hpp"
#include "app/core.hpp"
#include "app/services.hpp"
#include "base/ai_oneshot.hpp"
#include "base/claude_bin.hpp"
#include "base/claude_paths.hpp"
#include "chat/session_state.hpp"
#include "common/json.hpp"
#include "headless/headless.hpp"
#include "browser_relay/browser_sync.hpp"
#include "chief/chief_watch.hpp"
#include "relay/timing.hpp"

namespace {

using app::shell::Args;
using app::shell::Ctx;
using app::shell::Result;
using app::shell::Value;
namespace arg = app::shell::arg;

// One call of the one-shot worker, waited for.
Result dev_oneshot(Ctx&, const Args& args) {
    std::promise<app::ai_oneshot::RunResult> done;
    auto answer = done.get_future();
    const std::string key = args.opt_text("key").value_or("dev");
    if (!app::ai_oneshot::global().submit(key, args.text("prompt"), [&done](app::ai_oneshot::RunResult r) { done.set_value(std::move(r)); }))
        return std::unexpected(std::string("not queued"));
    auto result = answer.get();
    if (!result) return std::unexpected(result.error().kind == app::ai_oneshot::RunError::Kind::Timeout ? "timeout" : result.error().text);
    return Value(*result);
}

Result dev_resolve_claude(Ctx&, const Args&) {
    auto found = app::claude_bin::resolve_opt();
    return found ? Value(found->native()) : Value(nullptr);
}

Result dev_jsonl_path(Ctx&, const Args& args) {
    return Value(app::claude_paths::predict_jsonl_path(args.text("cwd"), args.opt_text("session").value_or("")).native());
}

// The trackers of dev.replay, one per terminal, kept for the life of the process as a terminal's is.
std::mutex replay_mu;
std::map<std::string, std::shared_ptr<app::session_state::Tracker>, std::less<>> replay_trackers;

// A file's lines fed to a terminal's tracker as the standard output of one freshly spawned child,
// under the account a launch would pick. `generation` makes the lines claim another child's.
Result dev_replay(Ctx& ctx, const Args& args) {
    namespace ss = app::session_state;
    const std::string& term = args.text("term");
    std::ifstream in(args.text("file"), std::ios::binary);
    if (!in) return std::unexpected("cannot read " + args.text("file"));
    std::shared_ptr<ss::Tracker> tracker;
    {
        std::lock_guard lock(replay_mu);
        auto& slot = replay_trackers[term];
        if (!slot) slot = ss::Tracker::create(ctx.shell, {.cwd = args.opt_text("cwd").value_or("/")});
        tracker = slot;
    }
    const auto account = app::accounts_rotation::account_of(term);
    const auto pick = app::accounts_rotation::pick(account ? std::optional<std::string_view>(*account) : std::nullopt);
    app::accounts_rotation::remember(ctx.shell, term, pick);
    tracker->emit_for(term, ss::edge::Spawned{});
    const std::uint64_t generation = args.opt_count("generation").value_or(tracker->generation());
    std::uint64_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        tracker->on_line(term, "stdout", line, generation);
    }
    ss::emitter(ctx.shell)->flush();
    return Value(lines);
}

Result dev_ensure_installed(Ctx&, const Args&) {
    if (auto done = app::usage_snapshot::ensure_installed(); !done) return std::unexpected(done.error().text);
    return Value(nullptr);
}

// Lets minutes pass at once for the agents modules' timers (bot reconciliation, drops, the relay).
Result dev_advance_clock(Ctx&, const Args& args) {
    const auto ms = args.opt_count("ms").value_or(0);
    app::relay::timing::advance(std::chrono::milliseconds(ms));
    return Value(ms);
}

// One cycle of the browser relay at once.
Result dev_relay_tick(Ctx& ctx, const Args&) {
    auto sync = app::browser_relay::browser_sync::shared(*app::services(ctx.states).browser);
    if (!sync) return std::unexpected(std::string(app::browser_relay::browser_sync::NOT_STARTED));
    app::browser_relay::browser_sync::tick(*sync);
    return Value(nullptr);
}

// One tick of the Chief watcher at once, under its link slot.
Result dev_chief_tick(Ctx& ctx, const Args&) {
    if (auto ticked = app::chief::chief_watch::tick_now(*app::services(ctx.states).chief); !ticked)
        return std::unexpected(std::move(ticked.error().text));
    return Value(nullptr);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    static const std::vector<app::shell::Command> dev{
        {"dev.oneshot", app::shell::Runs::async, {arg::text("prompt"), arg::opt_text("key")}, dev_oneshot},
        {"dev.resolve_claude", app::shell::Runs::handler, {}, dev_resolve_claude},
        {"dev.jsonl_path", app::shell::Runs::handler, {arg::text("cwd"), arg::opt_text("session")}, dev_jsonl_path},
        {"dev.replay", app::shell::Runs::handler,
         {arg::text("term"), arg::text("file"), arg::opt_count("generation"), arg::opt_text("cwd")}, dev_replay},
        {"dev.ensure_installed", app::shell::Runs::handler, {}, dev_ensure_installed},
        {"dev.advance_clock", app::shell::Runs::handler, {arg::count("ms")}, dev_advance_clock},
        {"dev.relay_tick", app::shell::Runs::async, {}, dev_relay_tick},
        {"dev.chief_tick", app::shell::Runs::async, {}, dev_chief_tick},
    };
    app::headless::Shell shell(std::cin, stdout);
    if (argc >= 3 && std::string_view(argv[1]) == "call") {
        app::shell::Call call;
        call.cmd = argv[2];
        if (argc >= 4) {
            auto args = common::json::parse_ordered(argv[3]);
            if (!args) {
                std::fprintf(stderr, "appcore: the arguments are not JSON: %s\n", args.error().c_str());
                return 2;
            }
            call.payload = std::move(*args);
        }
        shell.call_once(std::move(call), std::chrono::milliseconds(500));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: appcore [call CMD 'JSON']\n");
        return 2;
    }
    return app::run(shell, dev);
}
