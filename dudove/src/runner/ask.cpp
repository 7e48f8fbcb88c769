#include "runner/ask.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "browser/approval.hpp"
#include "browser/sites.hpp"
#include "policy/autonomy.hpp"
#include "chief/trust.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "runner/ctx.hpp"
#include "runner/resolve.hpp"
#include "skills/preview.hpp"
#include "tasks/skill_users.hpp"
#include "tasks/preview.hpp"
#include "store/store.hpp"
#include "base/host.hpp"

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

bool shared_write_tool(std::string_view tool) {
    return tool.size() == 32 && tool.starts_with(permissions::OWN_TOOL_PREFIX) &&
           (tool.ends_with("skill_write") || tool.ends_with("skill_patch") || tool.ends_with("task_create"));
}

std::string input_string(const json& input, const char* key) {
    if (input.is_object() && input.contains(key) && input[key].is_string()) return input[key].get<std::string>();
    return {};
}

AskDecision site_request(const Ctx& ctx, std::string_view agent, std::string_view request_id, std::string_view tool,
                         const json& input) {
    if (!ctx.browser) return AskDecision::deny("navigateur indisponible sur ce démon : demande refusée");
    const std::int64_t now = ctx.clock->now_ms();
    auto checked = ctx.browser->check_request(agent, input, now);
    if (!checked) {
        log::info("demande de site refusée sans validation", {{"agent", agent}});
        return AskDecision::deny(checked.error());
    }
    if (checked->granted) {
        log::info("demande de site déjà accordée — rien à demander", {{"agent", agent}, {"site", checked->site}});
        return AskDecision::allow();
    }
    // The owner decides; the grant noted here becomes valid only on an allow, and the call that
    // files the request then spends it.
    permissions::Pending p;
    p.id = common::uuid::v4();
    p.agent = std::string(agent);
    p.request_id = std::string(request_id);
    p.tool = std::string(tool);
    p.summary = checked->site;
    p.detail = checked->request.reason;
    p.asked_ms = now;
    // Registered before the owner can see the card, so that the answer finds it.
    ctx.browser->register_request(p.id, checked->request);
    if (ctx.approvals) ctx.approvals->note_shared_ask(p.id, browser::sites::site_grant(agent, checked->site, now));
    log::info("demande de site → validation humaine",
              {{"agent", agent}, {"site", checked->site}, {"id", p.id},
               {"reason_chars", common::text::scalar_count(checked->request.reason)}});
    return AskDecision::ask(std::move(p));
}

AskDecision shared_write(const Ctx& ctx, const store::AgentConfig& record, std::string_view tool, const json& input) {
    const std::string_view agent = record.id;
    const bool task = tool.ends_with("task_create");
    std::string target, base_sha, sha, state;
    if (task) {
        auto preview = tasks::shared_preview(input);
        if (!preview) {
            log::info("écriture partagée invalide — refusée sans carte", {{"agent", agent}, {"tool", tool}});
            return AskDecision::deny(preview.error().text);
        }
        target = preview->target, base_sha = preview->base_sha, sha = preview->sha;
    } else {
        auto preview = skills::shared_preview(ctx.home, tool, input);
        if (!preview) {
            log::info("écriture partagée invalide — refusée sans carte", {{"agent", agent}, {"tool", tool}});
            return AskDecision::deny(preview.error().text);
        }
        target = preview->target, base_sha = preview->base_sha, sha = preview->sha, state = preview->state;
    }
    const std::string name = input_string(input, "name");
    if (record.lead && !task && state != "absent") {
        const std::string_view short_tool = tool.substr(permissions::OWN_TOOL_PREFIX.size());
        if (auto only = skill_usage::team_only(ctx.home, name, agent, tasks::skill_reader(ctx.home)); !only) {
            log::info("[team] écriture de skill d'un sous-chef refusée : team_edit exigé",
                      {{"agent", agent}, {"tool", tool}, {"skill", name}, {"why", only.error().text}});
            return AskDecision::deny(fmt::format(
                "{} refusé : ce skill commun sert (ou peut servir) hors de ton équipe ({}). Passe par team_edit "
                "(champ « skills ») : le propriétaire validera.",
                short_tool, only.error()));
        }
        log::info("[team] skill à l'équipe seule : écriture du sous-chef sans carte",
                  {{"agent", agent}, {"tool", tool}, {"skill", name}});
    }
    const std::int64_t now = home::now_ms();
    permissions::Pending auto_grant;
    auto_grant.id = common::uuid::v4();
    auto_grant.agent = std::string(agent);
    auto_grant.tool = std::string(tool);
    log::info("écriture partagée accordée sans carte (accord exact posé par dudove)",
              {{"agent", agent}, {"tool", tool}, {"target", target}, {"sha", sha}, {"base_sha", base_sha},
               {"id", auto_grant.id}});
    const std::string title = task ? input_string(input, "title") : name;
    const bool absent = !(input.is_object() && input.contains(task ? "title" : "name") &&
                          input[task ? "title" : "name"].is_string());
    const std::string shown = absent ? "?" : permissions::shown_line(title, task ? 120 : 64);
    auto_grant.summary = task ? fmt::format("tâche « {} » — accordé sans carte", shown)
                              : fmt::format("skill commun « {} » — accordé sans carte", shown);
    auto_grant.asked_ms = now;
    journal_decision(ctx, auto_grant, "allow", "auto", "dudove", sha);
    if (ctx.approvals) {
        ctx.approvals->note_shared_ask(auto_grant.id, {std::string(agent), target, base_sha, sha, now});
        ctx.approvals->grant_shared(auto_grant.id);
    }
    return AskDecision::allow();
}

AskDecision browser_action(const Ctx& ctx, const store::AgentConfig& record, std::string_view request_id,
                           std::string_view tool, const json& input) {
    const std::string_view agent = record.id;
    const std::string_view short_tool = tool.substr(permissions::OWN_TOOL_PREFIX.size());
    if (!ctx.browser) return AskDecision::deny("navigateur indisponible sur ce démon : action refusée");
    auto& browser = *ctx.browser;
    auto context = browser::approval::context(browser, agent, short_tool, input);
    if (!context) {
        log::info("action du navigateur refusée sans validation", {{"agent", agent}, {"tool", tool}});
        return AskDecision::deny(context.error().text);
    }
    if (permissions::classify_browser(tool, context->rule_digest, record.free_patterns) == permissions::Class::Free) {
        log::info("action du navigateur permise par une règle « Toujours »",
                  {{"agent", agent}, {"tool", tool}, {"site", context->site}});
        return AskDecision::allow();
    }
    if (context->autonomous) {
        log::info("action du navigateur : site en autonomie, sans validation",
                  {{"agent", agent}, {"tool", tool}, {"site", context->site}, {"commit", context->commit}});
        return AskDecision::allow();
    }
    auto detail = browser::approval::detail(short_tool, input, *context);
    if (!detail) return AskDecision::deny(detail.error().text);
    permissions::Pending p;
    p.id = common::uuid::v4();
    p.agent = std::string(agent);
    p.request_id = std::string(request_id);
    p.tool = std::string(tool);
    p.summary = browser::approval::summary(short_tool, input, *context);
    p.detail = std::move(*detail);
    p.digest = context->rule_digest;
    p.asked_ms = browser.clock().now_ms();
    if (ctx.approvals)
        ctx.approvals->note_shared_ask(p.id, browser::approval::grant_for(agent, short_tool, input, *context, p.asked_ms));
    if (context->shot) browser.shots().attach(browser.state_dir(), p.id, context->site, *context->shot);
    else browser.shots().note_without_shot(p.id, context->site);
    log::info("action du navigateur → validation humaine",
              {{"agent", agent}, {"tool", tool}, {"site", context->site}, {"id", p.id}, {"commit", context->commit},
               {"always", !permissions::always_ask(tool)}, {"shot", browser.shots().shot_for(p.id).has_value()}});
    return AskDecision::ask(std::move(p));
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

AskDecision decide_ask_turn(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                            std::string_view tool, const json& input, SandboxProbe& probe) {
    auto record = store::get(ctx.home, agent);
    if (record && record->chief &&
        chief::trust::untrusted_source(tool, input, store::workspace(ctx.home, agent))) {
        if (auto marked = chief::trust::taint(ctx.home, "source non fiable"); !marked) {
            log::error("chef : marque non écrite, outil refusé",
                       {{"agent", agent}, {"tool", tool}, {"error", marked.error()}});
            return AskDecision::deny("Session non marquée : lecture refusée par prudence.");
        }
    }
    return decide_ask(ctx, agent, request_id, tool, input, probe);
}

AskDecision decide_ask(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                       std::string_view tool, const json& input, SandboxProbe& probe) {
    const bool confined = shell_tool(tool) && sandbox_confined(ctx.home, agent, probe);
    return decide_ask_with(ctx, agent, request_id, tool, input, confined);
}

AskDecision decide_ask_with(const Ctx& ctx, std::string_view agent, std::string_view request_id,
                            std::string_view tool, const json& input, bool confined) {
    const home::Home& home = ctx.home;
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
        if (!base::host::host_ok(*host)) {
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

    if (tool == "mcp__kestrune-agent__browser_request_site") return site_request(ctx, agent, request_id, tool, input);
    if (shared_write_tool(tool)) return shared_write(ctx, *record, tool, input);
    if (permissions::browser_act(tool)) return browser_action(ctx, *record, request_id, tool, input);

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
        for (const std::string& d : autonomy::effective(home, *record).dirs) guard.granted.emplace_back(d);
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
