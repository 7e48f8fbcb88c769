#include "runner/ask.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "policy/autonomy.hpp"
#include "chief/mail.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/uuid.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;
namespace log = common::log;
using nlohmann::json;

namespace {

constexpr std::string_view NETWORK_REFUSAL =
    "Accès réseau refusé : hôte local, privé ou invalide (jamais accordé).";

bool shell_tool(std::string_view tool) { return tool == "Bash" || tool == "Monitor"; }

bool file_write_tool(std::string_view tool) {
    return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

std::string input_keys(const json& input) {
    std::string keys;
    if (!input.is_object()) return keys;
    for (auto it = input.begin(); it != input.end(); ++it) {
        if (!keys.empty()) keys += ",";
        keys += it.key();
    }
    return keys;
}

permissions::Pending new_pending(std::string_view agent, std::string_view request_id, std::string_view tool,
                                 const json& input, const store::AgentConfig& record, const fs::path& workspace) {
    permissions::Pending p;
    p.id = common::uuid::v4();
    p.agent = std::string(agent);
    p.request_id = std::string(request_id);
    p.tool = std::string(tool);
    p.summary = permissions::summarize(tool, input, record.sensitive_patterns, workspace);
    p.detail = permissions::detail(tool, input);
    p.digest = permissions::digest(tool, input);
    p.asked_ms = home::now_ms();
    return p;
}

} // namespace

AskDecision decide_ask(const home::Home& home, std::string_view agent, std::string_view request_id,
                       std::string_view tool, const json& input, SandboxProbe& probe) {
    const bool confined = shell_tool(tool) && sandbox_confined(home, agent, probe);
    return decide_ask_with(home, agent, request_id, tool, input, confined);
}

AskDecision decide_ask_with(const home::Home& home, std::string_view agent, std::string_view request_id,
                            std::string_view tool, const json& input, bool confined) {
    auto record = store::get(home, agent);
    if (!record) {
        log::error("config illisible — demande refusée", {{"agent", agent}, {"tool", tool}, {"error", record.error()}});
        return AskDecision::deny("Configuration de l'agent illisible : refusé par prudence.");
    }
    fs::path workspace = store::workspace(home, agent);

    if (tool == "SandboxNetworkAccess") {
        auto host = permissions::network_host(tool, input);
        if (!host) {
            std::uint64_t len = 0;
            if (input.is_object() && input.contains("host") && input["host"].is_string())
                len = input["host"].get_ref<const std::string&>().size();
            log::warn("accès réseau refusé sans carte (hôte local, privé ou invalide)",
                      {{"agent", agent}, {"host_len", len}});
            return AskDecision::deny(std::string(NETWORK_REFUSAL));
        }
        if (!chief::mail::host_ok(*host)) {
            log::warn("accès réseau refusé sans carte (adresse résolue locale ou privée, nom de rebinding, ou introuvable)",
                      {{"agent", agent}, {"host", *host}});
            return AskDecision::deny(std::string(NETWORK_REFUSAL));
        }
        const auto& allowed = record->allowed_hosts;
        bool known = std::find(allowed.begin(), allowed.end(), *host) != allowed.end();
        log::info("accès réseau accordé sans carte (hôte public, adresses publiques)",
                  {{"agent", agent}, {"host", *host}, {"known", known}});
        return AskDecision::allow();
    }

    if (file_write_tool(tool)) {
        auto target = autonomy::write_target(tool, input);
        auto dirs = autonomy::effective(home, *record).dirs;
        if (target && !target->empty() && autonomy::write_free(*target, dirs)) {
            log::info("autonomie : écriture dans un dossier de travail, sans carte", {{"agent", agent}, {"tool", tool}});
            return AskDecision::allow();
        }
    }

    permissions::Pending pending = new_pending(agent, request_id, tool, input, *record, workspace);
    std::string command = shell_tool(tool) ? common::redact::redact(pending.digest) : std::string();
    bool sensitive = true;
    if (permissions::known_tool(tool)) {
        auto guard = account_guard(home, workspace);
        if (confined) {
            sensitive = permissions::classify_confined(guard, tool, input, workspace, record->free_patterns,
                                                       record->sensitive_patterns) == permissions::Class::Sensitive;
        } else {
            std::vector<std::string> patterns = record->sensitive_patterns;
            for (auto& rule : store::legacy_sensitive()) patterns.push_back(std::move(rule));
            sensitive = permissions::classify_with(guard, tool, input, workspace, record->free_patterns, patterns) ==
                        permissions::Class::Sensitive;
        }
    } else {
        log::info("demande d'un outil inconnu → validation", {{"agent", agent}, {"tool", tool}, {"keys", input_keys(input)}});
    }
    log::info("demande d'outil", {{"agent", agent}, {"tool", tool}, {"keys", input_keys(input)}, {"command", command},
                                  {"class", sensitive ? "Sensitive" : "Free"}, {"confined", confined}});
    if (!sensitive) return AskDecision::allow();
    return AskDecision::ask(std::move(pending));
}

} // namespace dudove::runner
