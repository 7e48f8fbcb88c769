#include "install/machine_removal.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "relay/bots.hpp"
#include "link/machines.hpp"
#include "install/plans.hpp"

namespace app::install::machine_removal {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::chrono::milliseconds VIEW_LIMIT{5000};

std::string visible(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '!' && c <= '~' && out.size() < 64) out += c;
    return out;
}

// Held tokens whose source, or whose target, is the machine.
std::size_t held_for(const relay::bots::HeldTokens& held, std::string_view machine, bool targets_too) {
    std::size_t n = 0;
    for (const auto& [source, agent] : held.keys()) {
        if (source == machine) ++n;
        else if (targets_too)
            if (auto target = held.target(source, agent); target && target->first == machine) ++n;
    }
    return n;
}

// The reason one daemon's hand-offs give, or nothing.
std::optional<std::string> handoff_reason(const relay::bots::HeldTokens& held, const std::string& daemon, const nlohmann::json& view,
                                          const std::string& machine) {
    if (!view.is_object()) return std::nullopt;
    const auto handoffs = view.find("handoffs");
    if (handoffs == view.end() || !handoffs->is_array()) return std::nullopt;
    for (const auto& h : *handoffs) {
        std::string agent;
        if (h.is_object())
            if (auto a = h.find("agent"); a != h.end() && a->is_string()) agent = a->get<std::string>();
        if (daemon == machine)
            return fmt::format("un bot de {} (agent {}) est en cours de déplacement : termine-le avant de retirer cette machine",
                               machine, visible(agent));
        std::optional<std::string> target;
        if (h.is_object())
            if (auto to = h.find("to"); to != h.end() && to->is_string())
                if (auto parsed = relay::bots::parse_target(to->get<std::string>())) target = parsed->first;
        if (!target)
            if (auto kept = held.target(daemon, agent)) target = kept->first;
        if (!target)
            return fmt::format("un bot est en cours de déplacement depuis {} vers une cible inconnue (peut-être {}) : termine-le "
                               "avant de retirer cette machine",
                               link::remote::machine_label(daemon), machine);
        if (*target == machine)
            return fmt::format("un bot est en cours de déplacement vers {} (depuis {}) : termine-le avant de retirer cette machine",
                               machine, link::remote::machine_label(daemon));
    }
    return std::nullopt;
}

} // namespace

std::expected<std::optional<std::string>, common::Error> removal_blocker(relay::bots::Moves& moves, const link::remote::Ctx& ctx,
                                                                         const std::string& machine) {
    std::vector<std::shared_ptr<link::remote::Peer>> daemons;
    auto local = ctx.peer(std::nullopt);
    if (!local) return std::unexpected(std::move(local.error()));
    daemons.push_back(*local);
    auto all = link::machines::load(ctx.machines_path);
    if (!all) return std::unexpected(std::move(all.error()));
    for (const auto& m : *all) {
        auto peer = ctx.peer(m.id);
        if (!peer) return std::unexpected(std::move(peer.error()));
        daemons.push_back(*peer);
    }
    std::lock_guard lock(moves.lock);
    if (const std::size_t held = held_for(moves.held, machine, true); held != 0) {
        log::warn(TARGET, "retrait refusé : jeton de bot gardé pour cette machine", {{"machine", machine}, {"held", held}});
        return fmt::format("l'app garde encore {} jeton(s) de bot lié(s) à {} (déplacement non terminé) : attends la fin de la "
                           "vérification automatique avant de retirer cette machine",
                           held, machine);
    }
    for (const auto& peer : daemons) {
        auto reply = peer->call("GET", "/telegram", std::nullopt, VIEW_LIMIT);
        if (!reply || reply->status != 200) {
            log::warn(TARGET, "retrait : vue Telegram illisible — remises de cette machine non vérifiées",
                      {{"machine", peer->id()}, {"removing", machine}});
            continue;
        }
        if (auto reason = handoff_reason(moves.held, peer->id(), reply->body, machine)) return reason;
    }
    return std::optional<std::string>();
}

void forget_machine(relay::bots::Moves& moves, const link::remote::Ctx& ctx, const std::string& machine) {
    {
        std::lock_guard lock(ctx.seen->mu);
        ctx.seen->ids.erase(machine);
    }
    if (const std::size_t held = held_for(moves.held, machine, false); held != 0)
        log::warn(TARGET, "machine retirée alors que l'app garde encore un jeton de bot pour elle", {{"machine", machine}, {"held", held}});
}

std::expected<bool, common::Error> remove_machine(relay::bots::Moves& moves, plans::PlanBook& book, const link::remote::Ctx& ctx,
                                                  const std::string& machine) {
    if (machine.empty() || machine == "local") return std::unexpected(common::Error::invalid(fmt::format("{} ne se retire pas", link::remote::machine_label("local"))));
    auto blocked = removal_blocker(moves, ctx, machine);
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked) {
        log::warn(TARGET, "retrait de machine refusé : remise de bot en cours", {{"machine", machine}});
        return std::unexpected(common::Error::conflict(std::move(**blocked)));
    }
    // The entry goes first: a link asked for meanwhile finds no machine and opens no ssh.
    if (auto removed = link::machines::remove(ctx.machines_path, machine); !removed) return std::unexpected(std::move(removed.error()));
    ctx.tunnels->close(machine);
    book.forget_machine(machine);
    forget_machine(moves, ctx, machine);
    return true;
}

} // namespace app::install::machine_removal
