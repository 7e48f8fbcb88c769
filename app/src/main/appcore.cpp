// The app's core behind a JSON-lines shell, for tests: `appcore` reads calls on its standard input;
// `appcore call CMD 'JSON'` sends one call, writes its reply and the events of the next 500 ms.
// A few `dev.*` commands of its own reach what no front-end command reaches.
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <string_view>

#include "app/core.hpp"
#include "base/ai_oneshot.hpp"
#include "base/claude_bin.hpp"
#include "base/claude_paths.hpp"
#include "common/json.hpp"
#include "headless/headless.hpp"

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

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    static const std::vector<app::shell::Command> dev{
        {"dev.oneshot", app::shell::Runs::async, {arg::text("prompt"), arg::opt_text("key")}, dev_oneshot},
        {"dev.resolve_claude", app::shell::Runs::handler, {}, dev_resolve_claude},
        {"dev.jsonl_path", app::shell::Runs::handler, {arg::text("cwd"), arg::opt_text("session")}, dev_jsonl_path},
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
