#include "sessions/commands.hpp"

#include "sessions/tabs.hpp"

namespace app::sessions::commands {

using shell::Args;
using shell::Ctx;
using shell::Result;
using shell::Value;

namespace {
Result done(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return Value(nullptr);
}
} // namespace

std::optional<std::string> is_sessions(const nlohmann::ordered_json& value) {
    auto list = tabs::list_from_json(value);
    if (!list) return list.error();
    return std::nullopt;
}

Result load_sessions(Ctx&, const Args& args) {
    auto list = tabs::load_sessions(args.text("projectId"));
    if (!list) return std::unexpected(list.error());
    Value out = Value::array();
    for (const auto& s : *list) out.push_back(tabs::to_json(s));
    return out;
}

Result save_sessions(Ctx&, const Args& args) {
    auto list = tabs::list_from_json(args.value("sessions"));
    if (!list) return std::unexpected(list.error());
    return done(tabs::save_sessions(args.text("projectId"), std::move(*list)));
}

Result remove_session(Ctx&, const Args& args) {
    return done(tabs::remove_session(args.text("projectId"), args.text("sessionId"),
                                     args.value("keepName").get<bool>()));
}

Result set_session_label(Ctx&, const Args& args) {
    return done(tabs::set_session_label(args.text("projectId"), args.text("sessionId"), args.text("label")));
}

} // namespace app::sessions::commands
