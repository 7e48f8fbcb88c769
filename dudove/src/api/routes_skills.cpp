// The shared skill library as the app and the agents' tools reach it, and the skills-sync request.
// An agent's write must carry the owner's validation of that exact change; the app's needs none.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "skills/library.hpp"
#include "skills/sync_request.hpp"
#include "store/store.hpp"
#include "telegram/texts.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "gateway/gateway.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

bool is_lower_hex_sha(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void tell_owner(Daemon& d, const std::string& author, const skills::WriteOutcome& outcome) {
    const home::Home& home = d.ctx()->home;
    auto record = store::get(home, author);
    const std::string shown = record ? record->name : author;
    auto now = skills::read(home, outcome.name);
    const std::string sha = now ? skills::sha256_hex(*now) : "?";
    const bool sent = d.gateway() &&
                      d.gateway()->notify_owner(author, telegram::texts::skill_info(shown, outcome.name, outcome.action == "created", sha));
    log::info("compétence partagée écrite par un agent — avis d'information au propriétaire",
              {{"agent", author}, {"skill", outcome.name}, {"action", outcome.action}, {"sha", sha}, {"sent", sent}});
}

std::expected<Ordered, Reply> history_json(const home::Home& home, std::string_view name) {
    auto entries = skills::history(home, name);
    if (!entries) return std::unexpected(err(422, entries.error().text));
    Ordered out = Ordered::array();
    for (const auto& e : *entries) out.push_back(e.to_json());
    return out;
}

} // namespace

RouteResult get_skills(Daemon& d, const Req&, const Path&) {
    Ordered out = Ordered::array();
    for (const auto& s : skills::list(d.ctx()->home)) out.push_back(s.to_json());
    return Reply{200, std::move(out)};
}

RouteResult get_skill(Daemon& d, const Req&, const Path& path) {
    const std::string& name = path.segments.at(1);
    auto text = skills::read(d.ctx()->home, name);
    if (!text) return std::unexpected(err(404, text.error().text));
    auto history = history_json(d.ctx()->home, name);
    if (!history) return std::unexpected(history.error());
    // Keys in byte order, as every object a route builds; the entries keep their own order.
    Ordered out = Ordered::object();
    out["content"] = std::move(*text);
    out["history"] = std::move(*history);
    out["name"] = name;
    return Reply{200, std::move(out)};
}

RouteResult write_skill(Daemon& d, const Req& req, const Path& path) {
    const home::Home& home = d.ctx()->home;
    const std::string& name = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());

    std::optional<std::string> author;
    if (const std::string* id = body_text(*body, "author")) {
        if (auto record = store::get(home, *id); !record) return std::unexpected(agent_err(record.error()));
        author = *id;
    }
    skills::WriteOp op;
    if (req.method == "PUT") {
        const std::string* content = body_text(*body, "content");
        if (!content) return std::unexpected(err(422, "content requis"));
        op = skills::WriteOp::full(*content);
    } else {
        const std::string* old_text = body_text(*body, "old");
        if (!old_text) return std::unexpected(err(422, "old requis"));
        const std::string* new_text = body_text(*body, "new");
        if (!new_text) return std::unexpected(err(422, "new requis"));
        op = skills::WriteOp::patch(*old_text, *new_text);
    }
    std::optional<std::string> base;
    if (const Json* b = body_field(*body, "base_sha"); b && !b->is_null()) {
        if (!b->is_string() || !(*b == skills::ABSENT || is_lower_hex_sha(b->get_ref<const std::string&>())))
            return std::unexpected(err(422, "base_sha : empreinte SHA-256 hexadécimale (64 caractères minuscules) ou "
                                            "\"absent\" attendue"));
        base = b->get<std::string>();
    }

    bool conflict = false, refused = false;
    auto guard = [&](std::string_view current, std::string_view sha) -> std::expected<void, common::Error> {
        if (base && *base != current) {
            conflict = true;
            log::warn("écriture de skill refusée : le skill a changé depuis sa lecture (base_sha)", {{"skill", name}});
            return std::unexpected(
                common::Error::conflict("le skill a changé depuis sa lecture : relis-le avant de réécrire"));
        }
        if (!author) return {};
        auto consumed =
            d.ctx()->approvals
                ? d.ctx()->approvals->consume_grant(*author, "skill:" + name, current, sha, d.clock().now_ms())
                : std::unexpected(std::string("aucune validation humaine pour cette écriture — refusée"));
        if (!consumed) {
            refused = true;
            return std::unexpected(common::Error::forbidden(std::move(consumed.error())));
        }
        return {};
    };
    auto outcome = skills::apply(home, name, op, author, guard, d.clock().now_ms());
    if (!outcome) return std::unexpected(err(conflict ? 409 : refused ? 403 : 422, outcome.error().text));

    if (author) tell_owner(d, *author, *outcome);
    if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::SkillWritten{outcome->name, author, outcome->action});
    return Reply{static_cast<std::uint16_t>(outcome->action == "created" ? 201 : 200), outcome->to_json()};
}

RouteResult get_skill_history(Daemon& d, const Req&, const Path& path) {
    auto history = history_json(d.ctx()->home, path.segments.at(1));
    if (!history) return std::unexpected(history.error());
    return Reply{200, std::move(*history)};
}

RouteResult get_skill_version(Daemon& d, const Req&, const Path& path) {
    const std::string& name = path.segments.at(1);
    auto ms = parse_signed(path.segments.at(3));
    if (!ms) return std::unexpected(err(404, "version inconnue"));
    auto text = skills::history_version(d.ctx()->home, name, *ms);
    if (!text) return std::unexpected(err(404, text.error().text));
    return Reply{200, Json{{"name", name}, {"ms", *ms}, {"content", std::move(*text)}}};
}

RouteResult get_sync_request(Daemon& d, const Req&, const Path&) {
    return Reply{200, skills::sync_request::state(d.ctx()->home).to_json()};
}

RouteResult post_sync_request(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* agent = body_text(*body, "agent");
    if (!agent) return std::unexpected(err(422, "agent requis"));
    auto record = store::get(d.ctx()->home, *agent);
    if (!record) return std::unexpected(err(422, fmt::format("agent {} inconnu", log::quoted(*agent))));
    std::string_view reason;
    if (const Json* r = body_field(*body, "reason"); r && !r->is_null()) {
        if (!r->is_string()) return std::unexpected(err(422, "reason : texte attendu"));
        reason = r->get_ref<const std::string&>();
    }
    auto state = skills::sync_request::request(d.ctx()->home, record->id, reason, d.clock().now_ms());
    if (!state) return std::unexpected(err(state.error()));
    if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::SkillsSyncRequested{record->id});
    return Reply{200, state->to_json()};
}

RouteResult post_sync_done(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* id = body_text(*body, "id");
    if (!id || id->empty()) return std::unexpected(err(422, "id requis"));
    auto cleared = skills::sync_request::done(d.ctx()->home, *id, d.clock().now_ms());
    if (!cleared) return std::unexpected(err(cleared.error()));
    return Reply{200, Json{{"cleared", *cleared}}};
}

} // namespace dudove::api
