#include "gtk/selftest.hpp"

#include "common/json.hpp"

namespace app::gtk {

namespace {

shell::Result ping(shell::Ctx& ctx, const shell::Args& args) {
    const std::string payload = common::json::compact(common::json::Json{{"token", args.text("token")}});
    if (auto sent = ctx.shell.emit("kestrune-selftest", ctx.window, payload); !sent) return std::unexpected(sent.error());
    return shell::Value("pong");
}

} // namespace

const shell::Command& selftest_command() {
    static const shell::Command row{"selftest_ping", shell::Runs::handler, {shell::arg::text("token")}, ping};
    return row;
}

} // namespace app::gtk
