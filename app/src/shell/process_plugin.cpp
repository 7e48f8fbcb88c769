#include "shell/process_plugin.hpp"

#include <climits>

#include "base/log.hpp"
#include "common/json.hpp"

namespace app::shell {

std::expected<void, std::string> Shell::quit(int, bool) {
    return std::unexpected(std::string("this window shell does not end on request"));
}

namespace process_plugin {

namespace {
constexpr std::string_view TARGET = "kestrune::boot";
}

bool handle(Shell& shell, const Call& call, ReplyFn& reply) {
    const bool restart = call.cmd == RESTART;
    if (!restart && call.cmd != EXIT) return false;
    int status = 0;
    if (!restart) {
        const auto* args = std::get_if<nlohmann::ordered_json>(&call.payload);
        auto code = common::json::get_opt_int(args ? nlohmann::json(*args) : nlohmann::json::object(), "code", INT_MIN, INT_MAX);
        if (!code) {
            reply(std::unexpected(code.error()));
            return true;
        }
        status = static_cast<int>(code->value_or(0));
    }
    log::info(TARGET, restart ? "restart asked by the front end" : "exit asked by the front end", {{"status", status}});
    if (auto ended = shell.quit(status, restart); !ended) {
        reply(std::unexpected(ended.error()));
        return true;
    }
    reply(std::string("null"));
    return true;
}

} // namespace process_plugin

} // namespace app::shell
