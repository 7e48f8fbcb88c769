#include "app/agents.hpp"

#include <fmt/format.h>

#include "app/services.hpp"
#include "base/log.hpp"
#include "relay/agent_files.hpp"
#include "relay/bots.hpp"
#include "relay/events.hpp"
#include "link/link_state.hpp"
#include "relay/proxy.hpp"
#include "relay/reconcile.hpp"
#include "relay/relay_state.hpp"
#include "link/remote.hpp"
#include "relay/skills_sync.hpp"

namespace app::agents {

namespace {

using namespace std::chrono_literals;
using shell::Result;
using shell::Value;

constexpr std::string_view TARGET = "kestrune::agents";

// A failure of the work itself, as a lost background task reads.
template <class F>
Result guarded(std::string_view command, F&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{} : tâche interrompue ({})", command, e.what()));
    }
}

std::optional<nlohmann::json> plain(const nlohmann::ordered_json* value) {
    if (!value) return std::nullopt;
    return nlohmann::json::parse(value->dump());
}

} // namespace

Result agents_api(shell::Ctx& ctx, const shell::Args& args) {
    const std::string& path = args.text("path");
    if (auto refused = relay::proxy::webview_path_allowed(path)) return std::unexpected(*refused);
    return guarded("agents_api", [&]() -> Result {
        auto handle = link::remote::Ctx::from_system(*services(ctx.states).link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        const std::string& method = args.text("method");
        auto reply = relay::proxy::webview_request(*handle, args.opt_text("machine"), method, path, plain(args.find("body")), 30s);
        if (!reply) return std::unexpected(std::move(reply.error().text));
        const auto hint = relay::proxy::api_hint(method, path, *reply);
        if (hint) log::info(TARGET, "indication jointe à la réponse d'dudove", {{"hint", *hint}, {"path", path.substr(0, path.find('?'))}});
        Value out;
        out["status"] = reply->status;
        out["body"] = Value(reply->body);
        if (hint) out["hint"] = *hint;
        return out;
    });
}

std::expected<void, common::Error> emitted(std::expected<void, std::string> told) {
    if (!told) return std::unexpected(common::Error::io(std::move(told.error())));
    return {};
}

Result agents_bot_move(shell::Ctx& ctx, const shell::Args& args) {
    return guarded("agents_bot_move", [&]() -> Result {
        Services& owned = services(ctx.states);
        auto handle = link::remote::Ctx::from_system(*owned.link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        auto moved = relay::bots::move_bot(owned.relay->moves, *handle, args.opt_text("fromMachine"), args.text("fromAgent"), args.opt_text("toMachine"),
                                      args.text("toAgent"));
        if (!moved) return std::unexpected(std::move(moved.error().text));
        return *moved;
    });
}

Result agents_bot_reconcile(shell::Ctx& ctx, const shell::Args&) {
    return guarded("agents_bot_reconcile", [&]() -> Result {
        Services& owned = services(ctx.states);
        auto handle = link::remote::Ctx::from_system(*owned.link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        auto report = relay::reconcile::reconcile(*owned.relay, *handle);
        if (!report) return std::unexpected(std::move(report.error().text));
        return report->to_json();
    });
}

Result agents_bot_pending(shell::Ctx& ctx, const shell::Args&) {
    return relay::reconcile::bot_pending_view(*services(ctx.states).relay);
}

Result agents_events_start(shell::Ctx& ctx, const shell::Args& args) {
    shell::Shell& window = ctx.shell;
    Services& owned = services(ctx.states);
    auto emit = [&window](std::string_view event, std::string payload) {
        return emitted(window.emit(event, shell::ALL_WINDOWS, std::move(payload)));
    };
    auto started = relay::events::start(owned.relay->events, *owned.link, args.opt_text("machine"), emit);
    if (!started) return std::unexpected(std::move(started.error().text));
    return Value(*started);
}

Result agents_events_stop(shell::Ctx& ctx, const shell::Args&) {
    try {
        return Value(relay::events::stop_relay(*services(ctx.states).relay->events));
    } catch (const std::exception& e) {
        log::warn(TARGET, "agents_events_stop : tâche interrompue", {{"error", e.what()}});
        return Value(false);
    }
}

Result agents_file_save(shell::Ctx& ctx, const shell::Args& args) {
    return guarded("agents_file_save", [&]() -> Result {
        auto handle = link::remote::Ctx::from_system(*services(ctx.states).link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        auto saved = relay::agent_files::save(*handle, args.opt_text("machine"), args.text("agent"), args.text("path"),
                                             args.text("name"));
        if (!saved) return std::unexpected(std::move(saved.error().text));
        return Value(*saved);
    });
}

Result agents_file_claim_drop(shell::Ctx& ctx, const shell::Args& args) {
    std::vector<std::string> paths;
    for (const auto& p : args.value("paths")) paths.push_back(p.get<std::string>());
    return Value(relay::agent_files::claim_drops(services(ctx.states).relay->drops, paths));
}

Result agents_file_read_range(shell::Ctx& ctx, const shell::Args& args) {
    auto bytes = services(ctx.states).relay->drops.read_range(args.text("token"), *args.opt_count("offset"),
                                                                   *args.opt_count("len"));
    if (!bytes) return std::unexpected(std::move(bytes.error().text));
    return Value(*bytes);
}

Result agents_skills_sync(shell::Ctx& ctx, const shell::Args& args) {
    return guarded("agents_skills_sync", [&]() -> Result {
        const auto accept = plain(args.find("accept")), keep = plain(args.find("keep"));
        const auto decisions = relay::skills_sync::merge_decisions(accept ? &*accept : nullptr, keep ? &*keep : nullptr);
        std::size_t accepted = 0, kept = 0;
        for (const auto& [_, d] : decisions) {
            accepted += d.accept.size();
            kept += d.keep.size();
        }
        log::info(TARGET, "synchro des skills demandée", {{"machines", decisions.size()}, {"accepted", accepted}, {"kept", kept}});
        Services& owned = services(ctx.states);
        auto handle = link::remote::Ctx::from_system(*owned.link);
        if (!handle) return std::unexpected(std::move(handle.error().text));
        auto results = relay::skills_sync::sync_skills(*owned.relay, *handle, decisions);
        if (!results) return std::unexpected(std::move(results.error().text));
        Value out = Value::object();
        for (const auto& [machine, result] : *results) {
            if (const auto* report = std::get_if<relay::skills_sync::Report>(&result)) out[machine] = {{"ok", report->to_json()}};
            else out[machine] = {{"error", std::get<link::LinkError>(result).text}};
        }
        return out;
    });
}

} // namespace app::agents
