#include "link/remote.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "base/storage.hpp"
#include "link/agents_home.hpp"
#include "link/link_state.hpp"
#include "link/machines.hpp"

namespace app::link::remote {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::chrono::milliseconds STATUS_LIMIT{5000};

// Only ASCII graphic characters, at most 64; none when nothing is left.
std::optional<std::string> cleaned(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    std::string out;
    for (char c : it->get_ref<const std::string&>())
        if (c >= '!' && c <= '~' && out.size() < 64) out += c;
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> count(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

std::string machine_id(const std::optional<std::string>& machine) {
    if (!machine || machine->empty()) return "local";
    return *machine;
}

std::string machine_label(std::string_view id, common::platform::Platform platform) {
    if (id != "local") return std::string(id);
    return platform == common::platform::Platform::MacOs ? "Ce Mac" : "Cette machine";
}

std::expected<Ctx, common::Error> Ctx::from_system(const LinkState& state) {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(common::Error{root.error().kind, fmt::format("~/.kestrune : {}", root.error().text)});
    Schedule hook;
    {
        std::lock_guard lock(state.seen->mu);
        hook = state.seen->reconcile;
    }
    return Ctx{*root / "agents-machines.json", *root / "agents-skills-sync.json", agents_home(), state.tunnels,
               state.seen, std::move(hook), state.background};
}

std::expected<LinkInfo, LinkError> Ctx::link(const std::optional<std::string>& machine) const {
    const std::string id = machine_id(machine);
    std::expected<LinkInfo, LinkError> linked = [&]() -> std::expected<LinkInfo, LinkError> {
        if (id == "local") {
            auto live = read_live_info(home);
            if (!live) return std::unexpected(LinkError::down(std::move(live.error().text)));
            return std::move(*live);
        }
        auto found = machines::get(machines_path, id);
        if (!found) return std::unexpected(LinkError::down(std::move(found.error().text)));
        return tunnels->link(*found);
    }();
    if (!linked) return linked;
    bool first;
    {
        std::lock_guard lock(seen->mu);
        first = seen->ids.insert(id).second;
    }
    if (first) {
        log::info(TARGET, "première liaison avec cette machine depuis le lancement", {{"machine", id}});
        if (schedule_reconcile) schedule_reconcile(std::chrono::milliseconds(0));
    }
    return linked;
}

void Ctx::lost(const std::optional<std::string>& machine, const LinkInfo& failed) const {
    const std::string id = machine_id(machine);
    if (id == "local") return;
    tunnels->invalidate(id, failed.serial);
}

std::expected<std::shared_ptr<Peer>, common::Error> Ctx::peer(const std::optional<std::string>& machine) const {
    const std::string id = machine_id(machine);
    if (id != "local")
        if (auto found = machines::get(machines_path, id); !found) return std::unexpected(found.error());
    Ctx resolver = *this, hook = *this;
    return std::make_shared<Peer>(
        id, [resolver, id] { return resolver.link(id); }, [hook, id](const LinkInfo& failed) { hook.lost(id, failed); });
}

std::expected<LinkInfo, LinkError> Peer::info() {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
    auto resolved = resolve_();
    if (resolved) cached_ = *resolved;
    return resolved;
}

void Peer::forget(const LinkInfo& failed) {
    {
        std::lock_guard lock(mu_);
        if (cached_ && *cached_ == failed) cached_.reset();
    }
    lost_(failed);
}

std::expected<ApiReply, common::Error> Peer::call(std::string_view method, std::string_view path,
                                                  const std::optional<nlohmann::json>& body,
                                                  std::chrono::milliseconds limit) {
    auto link = info();
    if (!link) return std::unexpected(common::Error(std::move(link.error())));
    if (auto m = validate_method(method); !m) return std::unexpected(m.error());
    if (auto p = validate_path(path); !p) return std::unexpected(p.error());
    // Checked before the link is used, so a refused body keeps it.
    if (body) {
        const std::size_t max = max_request_body(method, path);
        if (nlohmann::json(*body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > max)
            return std::unexpected(common::Error::too_large(fmt::format("corps de requête trop gros ({} Kio au plus)", max / 1024)));
    }
    auto reply = request(*link, method, path, body, limit);
    if (!reply) {
        log::warn(TARGET, "dudove injoignable — liaison invalidée", {{"method", method}, {"path", log_path(path)}});
        forget(*link);
    } else if (reply->status == 401) {
        log::warn(TARGET, "jeton refusé (401) — liaison invalidée", {{"method", method}, {"path", log_path(path)}});
        forget(*link);
    }
    return reply;
}

nlohmann::ordered_json MachineStatus::to_json() const {
    using common::record::field;
    return common::record::to_json(*this, field("id", &MachineStatus::id),
                                field("reachable", &MachineStatus::reachable),
                                field("version", &MachineStatus::version),
                                field("agents", &MachineStatus::agents),
                                field("pending", &MachineStatus::pending),
                                field("error", &MachineStatus::error),
                                field("installed", &MachineStatus::installed),
                                field("state", &MachineStatus::state),
                                field("reason", &MachineStatus::reason),
                                field("update_available", &MachineStatus::update_available),
                                field("claude_version", &MachineStatus::claude_version),
                                field("claude_ok", &MachineStatus::claude_ok));
}

MachineStatus Ctx::status(const std::string& machine) const {
    MachineStatus st;
    st.id = machine;
    auto failed = [&st](const LinkError& error) {
        st.error = error.text;
        switch (error.why) {
        case Unlinked::not_installed:
            st.state = "not_installed";
            st.installed = false;
            break;
        case Unlinked::ssh_unreachable: st.state = "ssh_unreachable"; break;
        case Unlinked::no_sudo:
            st.state = "error";
            st.reason = "sudo sans mot de passe indisponible";
            break;
        case Unlinked::info_unreadable:
            st.state = "error";
            st.reason = "lecture d'dudove.json impossible";
            break;
        case Unlinked::down: st.state = "dudove_down"; break;
        }
    };
    auto peer = this->peer(machine);
    if (!peer) {
        failed(LinkError::down(peer.error().text));
    } else if (auto linked = (*peer)->info(); !linked) {
        failed(linked.error());
    } else if (auto reply = (*peer)->call("GET", "/status", std::nullopt, STATUS_LIMIT); !reply) {
        failed(LinkError::down(reply.error().text));
    } else if (reply->status != 200) {
        st.installed = true;
        st.state = "error";
        st.error = st.reason = fmt::format("dudove répond {} à /status", reply->status);
    } else {
        const nlohmann::json& body = reply->body;
        st.reachable = true;
        st.installed = true;
        st.state = "online";
        st.version = cleaned(body, "version");
        st.agents = count(body, "agents");
        st.pending = count(body, "pending");
        st.update_available = st.version != DUDOVE_VERSION;
        st.claude_version = cleaned(body, "claude_version");
        if (body.is_object())
            if (auto ok = body.find("claude_ok"); ok != body.end() && ok->is_boolean()) st.claude_ok = ok->get<bool>();
        if (st.claude_ok == false) {
            st.state = "error";
            st.reason = "Claude Code trop ancien";
            st.error = fmt::format("Claude Code {} sur cette machine, il faut au moins {}", st.claude_version.value_or("?"),
                                   MIN_CLAUDE_VERSION);
            log::warn(TARGET, "Claude Code trop ancien sur la machine",
                      {{"machine", machine}, {"claude", st.claude_version.value_or("?")}});
        }
        if (st.version) {
            auto saved = machines::update(machines_path, machine,
                                          [version = *st.version](machines::Machine& m) { m.dudove_version = version; });
            if (!saved) log::warn(TARGET, "version vue non enregistrée", {{"machine", machine}, {"error", saved.error().text}});
        }
    }
    log::info(TARGET, "état d'une machine distante",
              {{"machine", machine},
               {"reachable", st.reachable},
               {"state", st.state},
               {"installed", st.installed ? (*st.installed ? "true" : "false") : "null"},
               {"version", st.version.value_or("")}});
    return st;
}

} // namespace app::link::remote
