// The machine-wide settings, the daemon's log viewer and the owner's search over every agent's
// messages.
#include <charconv>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "index/index.hpp"
#include "store/prefs.hpp"
#include "store/owner_tz.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Parse the magnitude unsigned so that INT64_MIN reads.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

RouteResult get_settings(Daemon& d, const Req&, const Path&) { return Reply{200, prefs::view(d.ctx()->home)}; }

namespace {

void retime_owner_tasks(Daemon& d, const std::optional<std::string>& before) {
    const auto& home = d.ctx()->home;
    if (prefs::load(home).owner_tz == before) return;
    auto tz = proactive::owner_tz::of_home(home);
    auto agents = store::list(home);
    std::size_t retimed = 0;
    std::int64_t now = d.clock().now_ms();
    for (const auto& a : agents ? *agents : std::vector<store::AgentConfig>{}) {
        auto n = tasks::retime_owner_time(home, a.id, now, *tz);
        if (n)
            retimed += *n;
        else
            log::warn("[team] tâches à l'heure du propriétaire non recalées", {{"agent", a.id}, {"error", n.error()}});
    }
    log::info("[team] fuseau du propriétaire modifié par l'app", {{"retimed", retimed}});
}

} // namespace

RouteResult put_settings(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const auto& home = d.ctx()->home;
    auto before = prefs::load(home).owner_tz;
    auto view = prefs::update(home, *body);
    if (!view) return std::unexpected(err(view.error()));
    if (body->is_object()) {
        auto models = body->find("models");
        if (models != body->end() && models->is_object() && models->contains("fallback")) {
            auto runners = d.runners()->copy();
            log::info("secours global modifié — vérification du modèle de chaque conversation",
                      {{"agents", runners.size()}});
            for (const auto& [id, r] : runners) r->model_changed();
        }
        if (body->contains("owner_tz")) retime_owner_tasks(d, before);
    }
    return Reply{200, std::move(*view)};
}

RouteResult get_logs(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto agent = query_param(path.query, "agent");
    if (agent) {
        if (agent->empty()) return std::unexpected(err(422, "agent vide"));
        if (auto rec = store::get(home, *agent); !rec) return std::unexpected(agent_err(rec.error()));
    }
    std::uint64_t lines = 200;
    if (auto raw = query_param(path.query, "lines")) {
        auto n = parse_unsigned(*raw);
        if (!n) return std::unexpected(err(422, "lines doit être un nombre"));
        lines = *n;
    }
    auto tail = service::tail_logs(home.logs_dir(), agent ? std::optional<std::string_view>(*agent) : std::nullopt,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(lines, SIZE_MAX)));
    if (!tail) return std::unexpected(err(tail.error()));
    log::info("api: journal lu", {{"agent", agent.value_or("-")}, {"requested", lines}, {"returned", tail->size()}});
    return Reply{200, Json{{"lines", std::move(*tail)}}};
}

namespace {

bool index_out_of_service(const Daemon& d) {
    const auto& index = d.ctx()->index;
    if (index && !index->degraded()) return false;
    log::warn("api: recherche impossible, index hors service");
    return true;
}

// Hits keep their own field order on the wire.
common::json::Ordered hits_json(const std::vector<index::Hit>& hits) {
    auto out = common::json::Ordered::array();
    for (const auto& h : hits) out.push_back(h.to_json());
    return out;
}

} // namespace

RouteResult get_search(Daemon& d, const Req&, const Path& path) {
    if (index_out_of_service(d)) return std::unexpected(err(503, "index de recherche hors service"));
    auto q = query_param(path.query, "q");
    if (!q) return std::unexpected(err(422, "q requis"));
    // An empty agent reads as none.
    const std::string agent = query_param(path.query, "agent").value_or("");
    if (!agent.empty()) {
        if (auto rec = store::get(d.ctx()->home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    }
    std::uint64_t limit = 10;
    if (auto raw = query_param(path.query, "limit"))
        if (auto n = parse_unsigned(*raw)) limit = *n;
    auto hits = d.ctx()->index->search(*q, agent.empty() ? std::nullopt : std::optional<std::string_view>(agent),
                                       static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    if (!hits) return std::unexpected(err(422, hits.error()));
    log::info("api: recherche du propriétaire", {{"agent", agent.empty() ? std::string_view("*") : std::string_view(agent)}, {"hits", hits->size()}});
    return Reply{200, hits_json(*hits)};
}

RouteResult get_search_scroll(Daemon& d, const Req&, const Path& path) {
    if (index_out_of_service(d)) return std::unexpected(err(503, "index de recherche hors service"));
    auto raw_id = query_param(path.query, "id");
    auto id = raw_id ? parse_signed(*raw_id) : std::nullopt;
    if (!id) return std::unexpected(err(422, "id requis"));
    auto count = [&](std::string_view name) -> std::size_t {
        auto raw = query_param(path.query, name);
        auto n = raw ? parse_unsigned(*raw) : std::nullopt;
        return n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX)) : 5;
    };
    auto hits = d.ctx()->index->scroll(std::nullopt, *id, count("before"), count("after"));
    if (!hits) return std::unexpected(err(500, hits.error()));
    log::info("api: voisinage d'un message", {{"id", *id}, {"hits", hits->size()}});
    return Reply{200, hits_json(*hits)};
}

} // namespace dudove::api
