// The browser routes of an agent's actions: the tool server's one route for the twelve browser
// tools, and the owner's journal of autonomous actions, its screenshots and the autonomy switch.
#include <algorithm>

#include "api/browser_act.hpp"
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "browser/site.hpp"
#include "browser/sites.hpp"
#include "browser/tools.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"

namespace dudove::api {

namespace log = common::log;
namespace tools = browser::tools;
using common::json::Json;

namespace {

constexpr std::string_view NOT_GRANTED = "navigateur non accordé à cet agent — demande au propriétaire";
constexpr std::size_t DEFAULT_LIMIT = 50;

browser::sites::BrowserManager* manager_of(Daemon& d) { return d.ctx() ? d.ctx()->browser.get() : nullptr; }

std::string_view mime_of(const std::string& bytes) {
    return bytes.size() > 2 && bytes.starts_with("\xFF\xD8\xFF") ? "image/jpeg" : "image/png";
}

} // namespace

RouteResult browser_act(Daemon& d, std::string_view agent, std::string_view tool, const Json& args) {
    auto record = store::get(d.ctx()->home, agent);
    if (!record) return std::unexpected(err(403, "agent inconnu"));
    if (!record->browser_enabled) return std::unexpected(err(403, NOT_GRANTED));
    auto short_name = tools::short_name(tool);
    if (!short_name) return std::unexpected(err(422, "outil du navigateur inconnu"));
    auto* manager = manager_of(d);
    if (!manager) return std::unexpected(err(422, "navigateur indisponible sur ce démon"));
    auto reply = tools::run(*manager, agent, *short_name, args);
    if (!reply) {
        // The gate's refusals (and the switch) are refusals of the action; anything else is a bad call.
        if (reply.error().kind == common::ErrorKind::forbidden) {
            log::warn("api: action du navigateur refusée par la porte (403)", {{"agent", agent}, {"tool", *short_name}});
            return std::unexpected(err(403, reply.error().text));
        }
        return std::unexpected(err(422, reply.error().text));
    }
    if (auto* text = std::get_if<tools::Text>(&*reply))
        return Reply{200, Json{{"content", Json::array({Json{{"text", text->text}, {"type", "text"}}})}}};
    const auto& image = std::get<tools::Image>(*reply).bytes;
    return Reply{200, Json{{"content", Json::array({Json{{"data", common::crypto::base64(image)},
                                                         {"mimeType", std::string(mime_of(image))},
                                                         {"type", "image"}}})}}};
}

RouteResult post_browser_act(Daemon& d, const Req& req, const Path& path) {
    const std::string& agent = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* tool = body->is_object() && body->contains("tool") ? &(*body)["tool"] : nullptr;
    if (!tool || !tool->is_string()) return std::unexpected(err(422, "tool requis"));
    Json input = Json::object();
    if (body->contains("input") && !(*body)["input"].is_null()) {
        if (!(*body)["input"].is_object()) return std::unexpected(err(422, "input doit être un objet"));
        input = (*body)["input"];
    }
    const std::string name = tool->get<std::string>();
    log::info("api: navigateur", {{"route", "browser.act"}, {"agent", agent},
                                  {"tool", tools::short_name(name).value_or("<inconnu>")}});
    return browser_act(d, agent, name, input);
}

RouteResult get_browser_actions(Daemon& d, const Req&, const Path& path) {
    const std::string& agent = path.segments.at(1);
    auto record = store::get(d.ctx()->home, agent);
    if (!record) return std::unexpected(agent_err(record.error()));
    std::size_t limit = DEFAULT_LIMIT;
    if (auto raw = query_param(path.query, "limit"))
        if (auto n = parse_unsigned(*raw)) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
    auto* manager = manager_of(d);
    std::vector<browser::ActionEntry> entries;
    if (manager) entries = manager->actions().recent(manager->state_dir(), agent, limit);
    log::info("api: navigateur", {{"route", "browser.agent_actions"}, {"agent", agent}, {"rows", entries.size()}});
    Json actions = Json::array();
    for (const auto& e : entries)
        actions.push_back(Json{{"commit", e.commit},
                               {"has_shot", manager->action_shot(agent, e.id).has_value()},
                               {"id", e.id},
                               {"label", e.label},
                               {"label_from_agent", e.label_from_agent},
                               {"ms", e.ms},
                               {"site", e.site},
                               {"tool", e.tool}});
    return Reply{200, Json{{"actions", std::move(actions)}}};
}

RouteResult get_browser_action_shot(Daemon& d, const Req&, const Path& path) {
    auto* manager = manager_of(d);
    auto shot = manager ? manager->action_shot(path.segments.at(1), path.segments.at(4)) : std::nullopt;
    if (!shot) return std::unexpected(err(404, "aucune capture pour cette action"));
    auto bytes = common::file::read(*shot, {.regular_nofollow = true});
    if (!bytes) return std::unexpected(err(404, "capture illisible"));
    return Reply{200, Json{{"png_b64", common::crypto::base64(*bytes)}}};
}

RouteResult put_browser_autonomy(Daemon& d, const Req& req, const Path& path) {
    const std::string& agent = path.segments.at(1);
    const std::string site = percent_decode(path.segments.at(4));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* enabled = body->is_object() && body->contains("enabled") ? &(*body)["enabled"] : nullptr;
    if (!enabled || !enabled->is_boolean()) return std::unexpected(err(422, "enabled : booléen requis"));
    const bool on = enabled->get<bool>();
    auto record = store::get(d.ctx()->home, agent);
    if (!record) return std::unexpected(agent_err(record.error()));
    auto normal = browser::site::normalize_site(site);
    if (!normal) return std::unexpected(err(422, normal.error().reason()));
    if (*normal != site) return std::unexpected(err(422, "site : domaine exact requis"));
    log::warn("api: navigateur", {{"route", "browser.agent_autonomy"}, {"agent", agent}, {"site", site}, {"on", on}});
    auto* manager = manager_of(d);
    if (!manager) return std::unexpected(err(409, "navigateur indisponible sur ce démon"));
    if (auto set = manager->set_autonomy(agent, site, on); !set) return std::unexpected(err(409, set.error()));
    return Reply{200, Json{{"enabled", on}, {"id", agent}, {"site", site}}};
}

} // namespace dudove::api
