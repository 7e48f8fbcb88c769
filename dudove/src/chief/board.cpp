#include "chief/board.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "chief/mail.hpp"
#include "chief/trust.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"
#include "store/team.hpp"

namespace dudove::chief {

namespace json = common::json;
using json::Json;
using json::Ordered;

namespace {

template <class T>
using Parsed = std::expected<T, std::string>;

// A field that may be missing or null; `read` turns the present value into T.
template <class T, class Read>
Parsed<std::optional<T>> optional_field(const Json& obj, std::string_view key, Read read) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::optional<T>();
    auto value = read(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

Parsed<actions::TgCard> tg_from(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type for field `tg`: expected an object");
    auto chat = json::get_int(v, "chat_id");
    if (!chat) return std::unexpected(chat.error());
    auto message = json::get_int(v, "message_id");
    if (!message) return std::unexpected(message.error());
    auto html = json::get_string(v, "html");
    if (!html) return std::unexpected(html.error());
    return actions::TgCard{*chat, *message, std::move(*html)};
}

Parsed<actions::Gate> gate_from(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type for field `gate`: expected an object");
    actions::Gate g;
    auto card = json::get_string(v, "card");
    if (!card) return std::unexpected(card.error());
    g.card = std::move(*card);
    auto why = json::get_string(v, "why");
    if (!why) return std::unexpected(why.error());
    g.why = std::move(*why);
    auto accept = json::get_opt_bool(v, "accept");
    if (!accept) return std::unexpected(accept.error());
    g.accept = *accept;
    auto decided = json::get_opt_int(v, "decided_ms");
    if (!decided) return std::unexpected(decided.error());
    g.decided_ms = decided->value_or(0);
    auto tg = optional_field<actions::TgCard>(v, "tg", tg_from);
    if (!tg) return std::unexpected(tg.error());
    g.tg = std::move(*tg);
    auto codes = optional_field<std::vector<std::string>>(v, "codes", [](const Json& list) {
        auto texts = mail::string_list(list, "codes");
        return texts ? Parsed<std::vector<std::string>>(std::move(*texts))
                     : Parsed<std::vector<std::string>>(std::unexpect, std::move(texts.error().text));
    });
    if (!codes) return std::unexpected(codes.error());
    g.codes = codes->value_or(std::vector<std::string>{});
    auto base = json::get_opt_string(v, "base_sha");
    if (!base) return std::unexpected(base.error());
    g.base_sha = std::move(*base);
    return g;
}

Parsed<mail::Out> out_from(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected an object");
    mail::Out o;
    auto id = json::get_string(v, "id");
    if (!id) return std::unexpected(id.error());
    o.id = std::move(*id);
    auto kind = json::get_string(v, "kind");
    if (!kind) return std::unexpected(kind.error());
    o.kind = std::move(*kind);
    auto machine = json::get_opt_string(v, "machine");
    if (!machine) return std::unexpected(machine.error());
    o.machine = std::move(*machine);
    auto to = json::get_string(v, "to");
    if (!to) return std::unexpected(to.error());
    o.to = std::move(*to);
    auto text = json::get_opt_string(v, "text");
    if (!text) return std::unexpected(text.error());
    o.text = text->value_or("");
    if (auto args = v.find("args"); args != v.end()) o.args = *args;
    auto gate = optional_field<actions::Gate>(v, "gate", gate_from);
    if (!gate) return std::unexpected(gate.error());
    o.gate = std::move(*gate);
    auto taken = json::get_opt_bool(v, "taken");
    if (!taken) return std::unexpected(taken.error());
    o.taken = taken->value_or(false);
    auto at = json::get_opt_int(v, "at_ms");
    if (!at) return std::unexpected(at.error());
    o.at_ms = at->value_or(0);
    auto lease = json::get_opt_string(v, "lease");
    if (!lease) return std::unexpected(lease.error());
    o.lease = std::move(*lease);
    auto delivered = json::get_opt_bool(v, "delivered");
    if (!delivered) return std::unexpected(delivered.error());
    o.delivered = delivered->value_or(false);
    auto releases = json::get_opt_int(v, "releases", 0, UINT32_MAX);
    if (!releases) return std::unexpected(releases.error());
    o.releases = static_cast<std::uint32_t>(releases->value_or(0));
    auto from_mail = json::get_opt_bool(v, "from_mail");
    if (!from_mail) return std::unexpected(from_mail.error());
    o.from_mail = from_mail->value_or(false);
    return o;
}

Ordered gate_json(const actions::Gate& g) {
    Ordered o;
    o["card"] = g.card;
    o["why"] = g.why;
    o["accept"] = g.accept ? Ordered(*g.accept) : Ordered(nullptr);
    o["decided_ms"] = g.decided_ms;
    if (g.tg) o["tg"] = Ordered{{"chat_id", g.tg->chat_id}, {"message_id", g.tg->message_id}, {"html", g.tg->html}};
    if (!g.codes.empty()) o["codes"] = g.codes;
    if (g.base_sha) o["base_sha"] = *g.base_sha;
    return o;
}

Ordered out_json(const mail::Out& e) {
    Ordered o;
    o["id"] = e.id;
    o["kind"] = e.kind;
    o["machine"] = e.machine ? Ordered(*e.machine) : Ordered(nullptr);
    o["to"] = e.to;
    o["text"] = e.text;
    if (!e.args.is_null()) o["args"] = Ordered::parse(e.args.dump());
    if (e.gate) o["gate"] = gate_json(*e.gate);
    if (e.taken) o["taken"] = true;
    o["at_ms"] = e.at_ms;
    if (e.lease) o["lease"] = *e.lease;
    if (e.delivered) o["delivered"] = true;
    if (e.releases != 0) o["releases"] = e.releases;
    if (e.from_mail) o["from_mail"] = true;
    return o;
}

} // namespace

namespace mail {

std::expected<std::vector<Out>, common::Error> read_outs(const std::filesystem::path& path) {
    return read_records(path, out_from);
}

std::expected<void, common::Error> write_outs(const std::filesystem::path& path, const std::vector<Out>& list) {
    return write_records(path, list, out_json);
}

} // namespace mail

namespace actions {

namespace log = common::log;

namespace {

bool old(const Out& e, std::int64_t now_ms) { return now_ms - e.at_ms >= LIFETIME_MS; }

// The common frame of every change: the lead's team folder, then read, change and rewrite the
// whole list under the mail lock, whatever the change decided. `change` returns the outcome.
template <class Change>
auto changed(const Board& board, const home::Home& home, Change&& change)
    -> std::expected<decltype(change(std::declval<std::vector<Out>&>())), Error> {
    const auto path = board.path(home);
    if (board.lead) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(Error::io(fmt::format("dossier d'équipe de {} : {}", *board.lead, ec.message())));
    }
    std::lock_guard guard(mail::LOCK);
    auto list = mail::read_outs(path);
    if (!list) return std::unexpected(list.error());
    auto outcome = change(*list);
    if (auto written = mail::write_records(path, *list, out_json); !written)
        return std::unexpected(written.error());
    return outcome;
}

std::string framed(std::string_view name) { return fmt::format("« {} »", events::clean_session_name(name).value_or("?")); }

std::string machine_part(const Out& action) {
    if (!action.machine || action.machine->empty() || *action.machine == "local") return {};
    return " sur " + framed(*action.machine);
}

} // namespace

std::string_view name(Decided d) {
    switch (d) {
    case Decided::Done: return "fait";
    case Decided::Already: return "déjà décidé";
    case Decided::Expired: return "expirée";
    case Decided::Unknown: return "inconnue";
    }
    return "?";
}

std::filesystem::path Board::path(const home::Home& home) const {
    if (lead) return team::dir(home, *lead) / "outbox.json";
    return home.root / "chief-outbox.json";
}

bool is_action(std::string_view kind) {
    static constexpr std::array<std::string_view, 6> KINDS = {"session_read", "session_send", "session_open",
                                                              "sessions",     "agent_create", "agent_edit"};
    return std::ranges::find(KINDS, kind) != KINDS.end();
}

std::string summary(const Out& action) {
    const std::string& kind = action.kind;
    if (kind == "sessions") return "lister les sessions";
    if (kind == "session_read") return "lire la session " + framed(action.to);
    if (kind == "session_send") return "écrire à la session " + framed(action.to);
    if (kind == "session_open") return "ouvrir une session dans le projet " + framed(action.to);
    if (kind == "agent_create") return fmt::format("créer l'agent {}{}", framed(action.to), machine_part(action));
    if (kind == "agent_edit") {
        const auto champ = action.args.is_object() ? action.args.find("champ") : action.args.end();
        const bool has_champ = action.args.is_object() && champ != action.args.end() && champ->is_string();
        if (has_champ && *champ == "skills") {
            const std::string skill = json::text_at(action.args, "skill");
            const bool replaces = action.gate && action.gate->base_sha &&
                                  action.gate->why != SHARED_SKILL;
            return fmt::format("écrire le skill commun {}{}{}", framed(skill.empty() ? "?" : skill),
                               machine_part(action), replaces ? " — remplace un skill existant" : "");
        }
        return fmt::format("changer « {} » de l'agent {}{}", has_champ ? champ->get<std::string>() : "?",
                           framed(action.to), machine_part(action));
    }
    return "action " + kind;
}

std::expected<Decided, Error> decide_on(const Board& board, const home::Home& home, std::string_view card, bool accept,
                                        std::int64_t now_ms) {
    auto decided = changed(board, home, [&](std::vector<Out>& list) {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return e.gate && e.gate->card == card; });
        if (it == list.end()) return Decided::Unknown;
        if (old(*it, now_ms)) return Decided::Expired;
        if (it->gate->accept) return Decided::Already;
        it->gate->accept = accept;
        it->gate->decided_ms = now_ms;
        return Decided::Done;
    });
    if (decided)
        log::info(fmt::format("{} décision du propriétaire sur une action", board.label()),
                  {{"card", card}, {"accept", accept}, {"result", name(*decided)}});
    return decided;
}

std::optional<TgCard> card_tg_on(const Board& board, const home::Home& home, std::string_view card) {
    auto list = mail::read_outs(board.path(home));
    if (!list) return std::nullopt;
    for (const auto& e : *list)
        if (e.gate && e.gate->card == card) return e.gate->tg;
    return std::nullopt;
}

std::expected<std::optional<Out>, Error> card_out_on(const Board& board, const home::Home& home, std::string_view card) {
    auto list = mail::read_outs(board.path(home));
    if (!list) return std::unexpected(list.error());
    for (auto& e : *list)
        if (is_action(e.kind) && e.gate && e.gate->card == card) return std::optional<Out>(std::move(e));
    return std::optional<Out>();
}

std::expected<void, Error> remove_on(const Board& board, const home::Home& home, std::string_view id) {
    auto removed = changed(board, home, [&](std::vector<Out>& list) {
        std::erase_if(list, [&](const Out& e) { return e.id == id; });
        return true;
    });
    if (!removed) return std::unexpected(removed.error());
    log::info(fmt::format("{} action retirée du tableau", board.label()), {{"id", id}});
    return {};
}

std::expected<Out, Error> take_on(const Board& board, const home::Home& home, std::string_view id,
                                  std::int64_t now_ms) {
    auto taken = changed(board, home, [&](std::vector<Out>& list) -> std::expected<Out, Error> {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return e.id == id; });
        if (it == list.end()) return std::unexpected(Error::not_found("action inconnue"));
        if (it->taken) return std::unexpected(Error::conflict("action déjà prise"));
        if (it->gate && (it->gate->accept != true || old(*it, now_ms)))
            return std::unexpected(Error::forbidden("action sans accord du propriétaire"));
        it->taken = true;
        it->lease = common::uuid::hex(32);
        return *it;
    });
    const auto result = taken ? *taken : std::expected<Out, Error>(std::unexpect, taken.error());
    if (result)
        log::info(fmt::format("{} action prise", board.label()), {{"id", id},
                                                                   {"kind", result->kind},
                                                                   {"gated", result->gate.has_value()},
                                                                   {"releases", result->releases}});
    else
        log::warn(fmt::format("{} prise d'action refusée", board.label()),
                  {{"id", id}, {"code", common::kind_name(result.error().kind)}, {"why", result.error().text}});
    return result;
}

std::expected<void, Error> delivered_on(const Board& board, const home::Home& home, std::string_view id,
                                        std::string_view lease) {
    auto marked = changed(board, home, [&](std::vector<Out>& list) -> std::expected<void, Error> {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return e.id == id; });
        if (it == list.end()) return std::unexpected(Error::not_found("action inconnue"));
        if (!it->taken || !it->lease || !common::secret::equal(*it->lease, lease))
            return std::unexpected(Error::forbidden("bail inconnu"));
        it->delivered = true;
        return {};
    });
    const auto result = marked ? *marked : std::expected<void, Error>(std::unexpect, marked.error());
    log::info(fmt::format("{} action remise", board.label()), {{"id", id}, {"ok", result.has_value()}});
    return result;
}

Ordered entry_json(const Out& entry) { return out_json(entry); }

std::expected<Posted, Error> post_on(const Board& board, const home::Home& home, const Json& request,
                                     std::optional<std::string> why, std::optional<std::string> base_sha,
                                     std::int64_t now_ms) {
    auto entry = checked_out(request, now_ms);
    if (!entry) return std::unexpected(entry.error());
    if (why) {
        entry->gate = new_gate(std::move(*why));
        entry->gate->base_sha = std::move(base_sha);
    }
    auto appended = changed(board, home, [&](std::vector<Out>& list) -> std::expected<void, Error> {
        if (list.size() >= 100) return std::unexpected(Error::too_many("sortie pleine"));
        list.push_back(*entry);
        return {};
    });
    if (!appended) return std::unexpected(appended.error());
    if (!*appended) return std::unexpected(appended->error());
    log::info(fmt::format("{} action en sortie", board.label()), {{"id", entry->id},
                                                                   {"kind", entry->kind},
                                                                   {"gated", entry->gate.has_value()},
                                                                   {"chars", common::text::scalar_count(entry->text)},
                                                                   {"fp", short_hash(entry->text)}});
    Posted posted{entry->id, std::nullopt};
    if (entry->gate) posted.gated = std::move(*entry);
    return posted;
}

std::expected<Posted, Error> post(const home::Home& home, const Json& request, std::int64_t now_ms) {
    const Json* kind_value = request.is_object() && request.contains("kind") ? &request["kind"] : nullptr;
    const std::string kind = kind_value && kind_value->is_string() ? kind_value->get<std::string>() : "";
    auto checked = check(kind, request);
    if (!checked) return std::unexpected(checked.error());
    const bool marked = trust::tainted(home);
    log::debug("chief: état de marque lu au dépôt", {{"kind", kind}, {"tainted", marked}});
    return post_on(Board::chief(), home, request, needs_owner(kind, checked->args, marked), std::nullopt, now_ms);
}

std::expected<std::optional<Required>, Error> require(const home::Home& home, std::string_view id,
                                                      std::string_view code,
                                                      const std::optional<std::string>& base_sha) {
    std::string_view reason;
    if (code == "skill_existant") reason = "remplace un skill existant";
    else if (code == "bypass") reason = "la session visée tourne sans demande de permissions";
    else return std::unexpected(Error::invalid("raison inconnue"));
    if (base_sha && (base_sha->size() != 64 || !std::ranges::all_of(*base_sha, [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     })))
        return std::unexpected(Error::invalid("base_sha : SHA-256 hexadécimal"));

    using Outcome = std::expected<std::optional<Required>, Error>;
    auto required = changed(Board::chief(), home, [&](std::vector<Out>& list) -> Outcome {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return e.id == id && is_action(e.kind); });
        if (it == list.end()) return std::unexpected(Error::not_found("action inconnue"));
        if (it->taken) return std::unexpected(Error::conflict("action déjà prise"));
        if (it->gate) {
            if (it->gate->accept == false) return std::unexpected(Error::conflict("action refusée par le propriétaire"));
            if (std::ranges::find(it->gate->codes, code) != it->gate->codes.end()) return std::optional<Required>();
        }
        if (code == "skill_existant" && !base_sha)
            return std::unexpected(Error::invalid("base_sha requis pour skill_existant"));
        // A new card: an answer given to the old one no longer matches, and an accept is asked again.
        Gate gate = new_gate(it->gate ? fmt::format("{} ; {}", it->gate->why, reason) : std::string(reason));
        std::optional<TgCard> replaced;
        if (it->gate) {
            gate.codes = it->gate->codes;
            gate.base_sha = it->gate->base_sha;
            replaced = it->gate->tg;
        }
        gate.codes.emplace_back(code);
        if (code == "skill_existant") gate.base_sha = base_sha;
        it->gate = std::move(gate);
        return std::optional<Required>(Required{*it, std::move(replaced)});
    });
    Outcome result = required ? std::move(*required) : Outcome(std::unexpect, required.error());
    log::info("chief: accord exigé par le veilleur", {{"id", id},
                                                     {"code", code},
                                                     {"ok", result.has_value()},
                                                     {"new_card", result.has_value() && result->has_value()}});
    return result;
}

std::expected<std::uint32_t, Error> untake(const home::Home& home, std::string_view id, std::string_view lease) {
    auto released = changed(Board::chief(), home, [&](std::vector<Out>& list) -> std::expected<std::uint32_t, Error> {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return e.id == id; });
        if (it == list.end()) return std::unexpected(Error::not_found("action inconnue"));
        if (!it->taken || !it->lease || !common::secret::equal(*it->lease, lease))
            return std::unexpected(Error::forbidden("bail inconnu : seule la prise en cours se rend"));
        if (it->delivered) return std::unexpected(Error::conflict("action déjà remise : jamais rendue"));
        if (it->releases >= MAX_RELEASES)
            return std::unexpected(Error::too_many(fmt::format("{} reports au plus", MAX_RELEASES)));
        it->taken = false;
        it->lease.reset();
        return ++it->releases;
    });
    auto result = released ? *released : std::expected<std::uint32_t, Error>(std::unexpect, released.error());
    if (result)
        log::info("chief: prise rendue, accord gardé", {{"id", id}, {"releases", *result}});
    else
        log::warn("chief: prise non rendue",
                  {{"id", id}, {"code", common::kind_name(result.error().kind)}, {"why", result.error().text}});
    return result;
}

namespace {

bool refused(const Out& e) { return e.gate && e.gate->accept == false; }

// Why the sweep takes this entry off the board; none when it stays.
std::optional<std::string_view> sweep_reason(const Out& e, std::int64_t now_ms) {
    if (!is_action(e.kind)) return std::nullopt;
    if (refused(e)) return "refusée par le propriétaire";
    if (!old(e, now_ms)) return std::nullopt;
    if (e.delivered) return "";
    if (e.taken) return "prise sans issue connue en 24 h (app fermée pendant l'action ?) : vérifie avant de redemander";
    return "expirée (24 h sans accord ni distribution)";
}

} // namespace

namespace {

// The sweep, and the board as its first reading found it when there was nothing to remove.
struct Sweep {
    std::vector<Swept> swept;
    std::optional<std::vector<Out>> untouched;
};

std::expected<Sweep, Error> sweep(const Board& board, const home::Home& home, std::int64_t now_ms) {
    // The common case, nothing to remove, takes no lock and writes nothing.
    auto first = mail::read_outs(board.path(home));
    if (!first) return std::unexpected(first.error());
    if (std::ranges::none_of(*first, [&](const Out& e) { return sweep_reason(e, now_ms).has_value(); }))
        return Sweep{{}, std::move(*first)};
    auto swept = changed(board, home, [&](std::vector<Out>& list) {
        std::vector<Swept> out;
        std::vector<Out> kept;
        for (Out& e : list) {
            if (auto why = sweep_reason(e, now_ms)) out.push_back(Swept{std::move(e), std::string(*why)});
            else kept.push_back(std::move(e));
        }
        list = std::move(kept);
        return out;
    });
    if (!swept) return std::unexpected(swept.error());
    return Sweep{std::move(*swept), std::nullopt};
}

} // namespace

std::expected<std::vector<Swept>, Error> sweep_on(const Board& board, const home::Home& home, std::int64_t now_ms) {
    auto done = sweep(board, home, now_ms);
    if (!done) return std::unexpected(done.error());
    return std::move(done->swept);
}

std::expected<Json, Error> pending_on(const Board& board, const home::Home& home, std::int64_t now_ms) {
    auto list = mail::read_outs(board.path(home));
    if (!list) return std::unexpected(list.error());
    Json out = Json::array();
    for (const Out& e : *list) {
        if (!e.gate || e.gate->accept || old(e, now_ms)) continue;
        const auto role = e.args.is_object() ? e.args.find("role") : e.args.end();
        out.push_back(Json{{"at_ms", e.at_ms},
                           {"card", e.gate->card},
                           {"expires_ms", e.at_ms + LIFETIME_MS},
                           {"id", e.id},
                           {"kind", e.kind},
                           {"machine", e.machine ? Json(*e.machine) : Json(nullptr)},
                           {"resume", summary(e)},
                           {"role", e.args.is_object() && role != e.args.end() ? *role : Json(nullptr)},
                           {"text", e.text},
                           {"why", e.gate->why}});
    }
    return out;
}

std::expected<ForApp, Error> for_app(const home::Home& home, std::int64_t now_ms) {
    const Board board = Board::chief();
    auto swept = sweep(board, home, now_ms);
    if (!swept) return std::unexpected(swept.error());
    ForApp out;
    for (const Swept& s : swept->swept) {
        log::info("chief: action retirée de la sortie", {{"id", s.entry.id}, {"kind", s.entry.kind}, {"why", s.why}});
        if (!s.why.empty()) {
            const Json mail = {
                {"machine", s.entry.machine.value_or("local")},
                {"from", "veilleur"},
                {"text", fmt::format("action {} ({}) {} : rien n'a été fait", s.entry.id, summary(s.entry), s.why)}};
            if (auto delivered = mail::deliver(home, mail); !delivered) return std::unexpected(delivered.error());
        }
        if (s.entry.gate && !s.entry.gate->accept && s.entry.gate->tg) out.expired_cards.push_back(s.entry);
    }
    // Read again after a sweep that wrote; the sweep's own reading serves when it wrote nothing.
    auto list = swept->untouched ? std::expected<std::vector<Out>, Error>(std::move(*swept->untouched))
                                 : mail::read_outs(board.path(home));
    if (!list) return std::unexpected(list.error());
    for (Out& e : *list) {
        const bool open = !is_action(e.kind) ||
                          (!e.taken && (!e.gate || e.gate->accept == true) && !old(e, now_ms));
        if (open) out.kept.push_back(std::move(e));
    }
    return out;
}

std::expected<void, Error> card_sent_on(const Board& board, const home::Home& home, std::string_view card,
                                        const TgCard& tg) {
    auto noted = changed(board, home, [&](std::vector<Out>& list) {
        auto it = std::ranges::find_if(list, [&](const Out& e) { return is_action(e.kind) && e.gate && e.gate->card == card; });
        if (it != list.end()) it->gate->tg = tg;
        return true;
    });
    if (!noted) return std::unexpected(noted.error());
    return {};
}

} // namespace actions

} // namespace dudove::chief
