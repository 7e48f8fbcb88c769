#include "mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "mcp/catalog.hpp"
#include "policy/autonomy.hpp"
#include "store/store.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

constexpr std::array<std::string_view, 5> REVIEW_TOOLS{"memory_add", "memory_patch", "memory_remove", "skill_write",
                                                       "skill_patch"};
constexpr std::array<std::string_view, 13> BROWSER_TOOLS{
    "browser_request_site", "browser_open", "browser_tabs",  "browser_read", "browser_screenshot",
    "browser_scroll",       "browser_close_tab", "browser_click", "browser_click_text", "browser_fill",
    "browser_type",         "browser_key",       "browser_upload"};
constexpr std::array<std::string_view, 13> CHIEF_TOOLS{
    "chief_send",         "chief_read",         "chief_inbox",        "chief_tasks",      "chief_retry",
    "atelier_host_add",   "vps_look",           "chief_sessions",     "chief_session_read",
    "chief_session_send", "chief_session_open", "chief_agent_edit",   "chief_agent_create"};
constexpr std::array<std::string_view, 9> LEAD_TOOLS{"team_list",  "team_send",  "team_read",
                                                     "team_edit",  "team_create", "team_inbox",
                                                     "team_pending", "team_decide", "escalate"};
constexpr std::array<std::string_view, 2> MEMBER_TOOLS{"lead_send", "peer_send"};
constexpr std::array<std::string_view, 2> DEPLOY_TOOLS{"deploy_site", "deploy_status"};
constexpr std::array<std::string_view, 4> REPO_TOOLS{"repo_clone", "repo_push", "repo_pr", "repo_merge"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// What the agent is, read afresh; every fact whose source cannot be read is false.
struct Facts {
    bool browser = false;
    bool chief = false;
    bool lead = false;
    bool in_team = false;
    bool has_lead = false;
    bool sites = false;
    bool repos = false;
};

Facts facts_of(const home::Home& home, std::string_view agent) {
    Facts facts;
    auto record = store::get(home, agent);
    if (!record) return facts;
    facts.browser = record->browser_enabled;
    facts.chief = record->chief;
    facts.lead = record->lead;
    facts.in_team = record->team.has_value() || record->lead;
    if (record->team) {
        auto lead = store::get(home, *record->team);
        facts.has_lead = lead && lead->lead;
    }
    autonomy::Effective effective = autonomy::effective(home, *record);
    facts.sites = !effective.sites.empty();
    facts.repos = !effective.repos.empty();
    return facts;
}

bool shown(const Facts& facts, std::string_view name) {
    if (!facts.browser && among(BROWSER_TOOLS, name)) return false;
    if (!facts.chief && among(CHIEF_TOOLS, name)) return false;
    if (!facts.lead && among(LEAD_TOOLS, name)) return false;
    if (!facts.in_team && name == "owner_update") return false;
    if (!facts.has_lead && among(MEMBER_TOOLS, name)) return false;
    if (!facts.sites && among(DEPLOY_TOOLS, name)) return false;
    if (!facts.repos && among(REPO_TOOLS, name)) return false;
    return true;
}

} // namespace

bool allows(Profile profile, std::string_view tool) {
    return profile != Profile::Review || among(REVIEW_TOOLS, tool);
}

Json tool_list(const home::Home& home, std::string_view agent, Profile profile) {
    const Facts facts = facts_of(home, agent);
    Json out = Json::array();
    for (auto& tool : all_tools()) {
        const std::string& name = tool.at("name").get_ref<const std::string&>();
        if (allows(profile, name) && shown(facts, name)) out.push_back(std::move(tool));
    }
    return out;
}

Json call_tool(const home::Home&, std::string_view, Profile, const Json& params) {
    std::string name;
    if (params.is_object())
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    return tool_error("outil inconnu: " + name);
}

Json tool_error(std::string_view text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::string(text)}}})}, {"isError", true}};
}

} // namespace dudove::mcp
