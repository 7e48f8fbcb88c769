// An agent's own files as the app edits them: its two memory files, its SOUL.md, and the pages of
// its message log.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "base/home.hpp"
#include "chief/actions.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "events/msg.hpp"
#include "store/memory.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

namespace dudove::api {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

// Page size of get_messages when the request gives no limit, or one that does not parse.
constexpr std::size_t PAGE = 50;

// The agent's folder once its record reads; the failure's reply otherwise.
std::expected<std::filesystem::path, Reply> agent_folder(Daemon& d, const std::string& id) {
    auto record = store::get(d.ctx()->home, id);
    if (!record) return std::unexpected(agent_err(record.error()));
    return d.ctx()->home.agent_dir(id);
}

// The text is rebuilt by joining the parsed entries rather than copied from the file, and the used
// and limit figures come from memory::usage. Either call failing gives an error reply, so a view
// is never partly filled.
std::expected<Json, Reply> memory_file_view(const std::filesystem::path& dir, memory::Target target) {
    auto usage = memory::usage(dir, target);
    if (!usage) return std::unexpected(err(usage.error()));
    auto entries = memory::entries(dir, target);
    if (!entries) return std::unexpected(err(entries.error()));
    return Json{{"text", memory::join_entries(*entries)}, {"used", usage->used}, {"limit", usage->limit}};
}

// The value of the first raw query piece "name=…", undecoded.
std::optional<std::string_view> raw_param(std::string_view query, std::string_view name) {
    // The strict size comparison keeps the index of the "=" inside the piece. For the name
    // "limit", the piece "limit=20" gives "20", "limit=" gives an empty value, "limit" alone is
    // passed over, and "limits=5" fails on the "s" where "=" is expected.
    for (std::string_view piece : text::split(query, '&'))
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return piece.substr(name.size() + 1);
    return std::nullopt;
}

} // namespace

// Both files must read: one failure fails the whole reply, so the app does not take an unreadable
// file for an empty one.
RouteResult get_memory(Daemon& d, const Req&, const Path& path) {
    auto dir = agent_folder(d, path.segments.at(1));
    if (!dir) return std::unexpected(dir.error());
    auto mem = memory_file_view(*dir, memory::Target::Memory);
    if (!mem) return std::unexpected(mem.error());
    auto user = memory_file_view(*dir, memory::Target::User);
    if (!user) return std::unexpected(user.error());
    return Reply{200, Json{{"memory", std::move(*mem)}, {"user", std::move(*user)}}};
}

// Replaces one memory file whole. The optional base lets the app detect that the file has moved on
// since it was read: replace_all_if then reports Changed, and the app gets a 409 with the current
// text instead of overwriting it.
RouteResult put_memory(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path.segments.at(1);
    auto dir = agent_folder(d, id);
    if (!dir) return std::unexpected(dir.error());
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());

    std::optional<memory::Target> target;
    if (const std::string* name = body_text(*body, "target")) target = memory::target_from_name(*name);
    if (!target) return std::unexpected(err(422, "target = memory | user"));

    std::optional<std::string_view> base;
    // A missing or null base means that no base is handed on, whereas an empty string is a real
    // base and is passed as such. The views base and new_text point into body, which must stay
    // alive and unmodified until replace_all_if has returned.
    if (const Json* b = body_field(*body, "base"); b && !b->is_null()) {
        if (!b->is_string()) return std::unexpected(err(422, "base : texte attendu"));
        base = b->get_ref<const std::string&>();
    }
    // Without a text the file is emptied; a text of any other type is a mistake, not a wish to
    // empty it.
    std::string_view new_text;
    // Unlike base, an explicit null is refused here, because only a missing field stands for
    // emptying the file.
    if (const Json* t = body_field(*body, "text")) {
        if (!t->is_string()) return std::unexpected(err(422, "text : texte attendu"));
        new_text = t->get_ref<const std::string&>();
    }

    auto written = memory::replace_all_if(*dir, *target, new_text, base);
    if (written) return Reply{200, memory::to_json(*written)};
    const memory::ReplaceError& e = written.error();
    // The meaning of e.text depends on the kind: a message for Refused and Failed, but the current
    // memory for Changed, which leaves the switch to reach the 409 below. A new kind needs its own
    // case, or it would be answered as a change too.
    switch (e.kind) {
    case memory::ReplaceError::Kind::Refused: return std::unexpected(err(422, e.text));
    case memory::ReplaceError::Kind::Busy: return std::unexpected(err(503, memory::BUSY_MESSAGE));
    case memory::ReplaceError::Kind::Failed:
        log::error("api: mémoire — erreur disque ou verrou", {{"agent", id}, {"error", e.text}});
        return std::unexpected(err(500, e.text));
    case memory::ReplaceError::Kind::Changed: break;
    }
    log::info("api: mémoire changée depuis la lecture de l'app — 409", {{"agent", id}});
    return std::unexpected(Reply{409, Json{{"error", "la mémoire a changé entre-temps"}, {"current", e.text}}});
}

RouteResult put_soul(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path.segments.at(1);
    auto dir = agent_folder(d, id);
    if (!dir) return std::unexpected(dir.error());
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* given = body_text(*body, "text");
    // A blank soul is refused, whereas put_memory accepts an empty text. The trimmed form is used
    // only for this test; the text is stored as sent, outer spaces included.
    if (!given || text::trim(*given).empty()) return std::unexpected(err(422, "text requis"));
    const std::string& soul = *given;
    // The limit counts Unicode scalars, not bytes: "é" as a single code point takes two bytes in
    // UTF-8 but counts as 1.
    const std::size_t chars = text::scalar_count(soul);
    if (chars > memory::SOUL_MAX) return std::unexpected(err(422, memory::soul_too_long()));
    if (auto w = home::write_private(*dir / "SOUL.md", soul); !w) return std::unexpected(err(500, w.error()));
    log::info("âme de l'agent remplacée", {{"agent", id}, {"chars", chars}, {"fp", chief::actions::short_hash(soul)}});
    // The runner is told after the write, so that whatever it reads next is the new file. An agent
    // without a runner is no error: the soul is already stored.
    if (auto r = d.runner(id)) (*r)->model_changed();
    return Reply{200, Json{{"ok", true}}};
}

RouteResult get_messages(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    auto dir = agent_folder(d, id);
    if (!dir) return std::unexpected(dir.error());

    std::size_t limit = PAGE;
    // A limit that does not parse is ignored and the default kept, while a malformed session_msg
    // or before is refused below: falling back there would return a different set of messages from
    // the one asked for.
    if (auto raw = raw_param(path.query, "limit"))
        if (auto n = parse_unsigned(*raw)) limit = static_cast<std::size_t>(*n);

    std::vector<Json> page;
    // The three readings exclude each other in this order: session_msg wins over before when both
    // are given, and with neither the plain read_messages is used. The same limit applies to all
    // three.
    if (auto raw = raw_param(path.query, "session_msg")) {
        auto msg = parse_unsigned(*raw);
        if (!msg) return std::unexpected(err(422, "session_msg : identifiant de message (entier) attendu"));
        page = events::read_origin_messages(*dir, events::SessionKind::session, *msg, limit);
    } else if (auto raw_before = raw_param(path.query, "before")) {
        auto before = parse_unsigned(*raw_before);
        if (!before) return std::unexpected(err(422, "before : identifiant de message (entier) attendu"));
        page = events::read_messages_before(*dir, *before, limit);
        log::debug("[fil] page précédente lue", {{"agent", id}, {"limit", limit}, {"got", page.size()}});
    } else {
        page = events::read_messages(*dir, limit);
    }
    return Reply{200, Json(std::move(page))};
}

} // namespace dudove::api
