// Messages to an agent: typed in the app, relayed by an app session, or sent by another agent.
// The route decides who may speak to whom and how often, then hands the text to the runner,
// which queues it: no turn is ever awaited here.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/trust.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "skills/fil_files.hpp"
#include "store/store.hpp"
#include "base/outside_text.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"

namespace dudove::api {

namespace {

namespace log = common::log;
using common::json::Json;

constexpr std::size_t MAX_ATTACHMENTS = 10;
constexpr std::size_t MAX_RELAYED_BYTES = 8'192; // a session's or another agent's text
constexpr std::uint64_t MAX_HOPS = 3;
constexpr std::int64_t CACHE_LIFE_MS = 600'000;
constexpr std::size_t CACHE_MAX = 2'048;

// The key's value; nullptr when it is absent or null.
const Json* field(const Json& body, std::string_view key) {
    const Json* value = body_field(body, key);
    return value && !value->is_null() ? value : nullptr;
}

bool valid_client_msg_id(const Json& id) {
    if (!id.is_string()) return false;
    const auto& s = id.get_ref<const std::string&>();
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_' && c != '-')
            return false;
    return true;
}

std::int64_t now_of(Daemon& d) { return std::max<std::int64_t>(d.clock().now_ms(), 0); }

// A non-negative integer, else 1.
std::uint64_t hops_of(const Json* hops) {
    if (hops && hops->is_number_unsigned()) return hops->get<std::uint64_t>();
    if (hops && hops->is_number_integer() && hops->get<std::int64_t>() >= 0) return hops->get<std::uint64_t>();
    return 1;
}

constexpr std::uint64_t MIRROR_MAX = 52'428'800; // a file copied to Telegram

// The transcript of an audio attachment read from its snapshot.
std::expected<std::string, std::string> transcribe_attached(Daemon& d, std::string_view agent, int file,
                                                            std::string_view ext) {
    auto gateway = d.gateway();
    if (!gateway) return std::unexpected(std::string("transcription indisponible"));
    if (::lseek(file, 0, SEEK_SET) < 0) return std::unexpected(common::errno_text(errno));
    auto bytes = common::file::read_fd(file);
    if (!bytes) return std::unexpected(common::errno_text(bytes.error()));
    return gateway->transcribe_app_audio(agent, *bytes, ext);
}

// The delivery of an app message with files, off the request's thread: every file is copied out
// of the workspace first, and one that changed since its upload is left out with a notice.
void app_message_with_files(Daemon& d, const std::string& agent, const std::string& text,
                            std::vector<fil_files::Attached> attached, const std::optional<events::Origin>& mirror) {
    const auto& home = d.ctx()->home;
    std::vector<std::string> lines;
    std::vector<events::FileRef> delivered;
    std::vector<std::pair<std::string, std::string>> to_mirror; // name, snapshot path
    std::vector<std::string> transcripts;
    for (auto& file : attached) {
        const events::FileRef ref = file.ref;
        const auto audio = fil_files::audio_ext(ref);
        const bool mirrorable = mirror && ref.size <= MIRROR_MAX;
        auto snap = std::move(file).snapshot(home, agent);
        if (!snap) {
            log::warn("[fil] pièce jointe écartée (modifiée depuis l'envoi)", {{"agent", agent}, {"error", snap.error().text}});
            if (d.ctx()->bus)
                events::post(*d.ctx()->bus, home.agent_dir(agent), agent,
                             events::Msg::notice(fmt::format("📎 {} modifié depuis l'envoi — non transmis", ref.name),
                                                 std::nullopt));
            continue;
        }
        std::string line = fmt::format("[fichier reçu : {}]", ref.path);
        if (audio) {
            auto transcript = transcribe_attached(d, agent, snap->file.get(), *audio);
            if (transcript) {
                line += " [vocal]";
                transcripts.push_back(std::move(*transcript));
            } else {
                log::warn("[fil] audio joint non transcrit — fichier remis quand même",
                          {{"agent", agent}, {"error", transcript.error()}});
                line += " [audio non transcrit]";
            }
        }
        lines.push_back(std::move(line));
        delivered.push_back(ref);
        if (mirrorable) to_mirror.emplace_back(ref.name, snap->path.string());
    }

    std::string full(common::text::trim(text));
    for (const auto& transcript : transcripts) {
        if (!full.empty()) full += "\n";
        full += transcript;
    }
    std::string prompt = common::text::join(lines, " ");
    if (!full.empty()) prompt += "\n" + full;
    else if (delivered.empty()) {
        log::warn("[fil] plus rien à remettre (pièces jointes écartées, pas de texte)", {{"agent", agent}});
        return;
    }
    std::string mirror_text = full;
    if (mirror_text.empty()) {
        std::vector<std::string> names;
        for (const auto& f : delivered) names.push_back("📎 " + f.name);
        mirror_text = common::text::join(names, ", ");
    }

    auto runner = d.runner(agent);
    if (!runner) {
        log::warn("[fil] agent disparu — message avec pièces jointes perdu", {{"agent", agent}});
        return;
    }
    std::function<void()> mirroring;
    if (mirror) {
        std::vector<std::string> too_big;
        for (const auto& f : delivered)
            if (f.size > MIRROR_MAX) too_big.push_back(f.name);
        mirroring = [gateway = d.gateway(), agent, chat = mirror->chat_id, mirror_text, too_big, to_mirror] {
            gateway->app_mirror_send(agent, chat, mirror_text);
            gateway->mirror_too_big(agent, chat, too_big);
            gateway->mirror_app_files(agent, chat, to_mirror);
        };
    }
    runner::AppExtras extras{std::move(delivered), full.empty() ? std::nullopt : std::optional(full), false};
    if (auto sent = (*runner)->send_from_app_with(std::move(prompt), mirror, std::move(extras), mirroring); !sent)
        log::warn("[fil] message avec pièces jointes refusé par l'agent après coup (pause ou file pleine) — non recopié",
                  {{"agent", agent}, {"error", sent.error()}});
}

// Paths the app uploaded into the agent's inbox: each checked now, delivered in the background.
RouteResult app_message_with_attachments(Daemon& d, std::string_view agent, const Json& body,
                                         const std::vector<std::string>& paths) {
    if (field(body, "from_session") || field(body, "from_agent"))
        return std::unexpected(err(422, "attachments : seulement pour un message de l'app"));
    const std::string* given = body_text(body, "text");
    const std::string text = given ? *given : std::string();
    const auto& home = d.ctx()->home;
    auto rec = store::get(home, agent);
    if (!rec) return std::unexpected(agent_err(rec.error()));
    auto runner = d.runner(agent);
    if (!runner) return std::unexpected(err(404, runner.error()));
    if (auto why = (*runner)->app_refusal()) {
        log::warn("[fil] message avec pièces jointes refusé avant envoi", {{"agent", agent}, {"why", *why}});
        return std::unexpected(err(409, fmt::format("message non accepté ({})", *why)));
    }
    auto attached = std::make_shared<std::vector<fil_files::Attached>>();
    for (const auto& path : paths) {
        auto a = d.uploads().attachment(home, agent, path);
        if (!a) return std::unexpected(err(a.error()));
        attached->push_back(std::move(*a));
    }
    if (rec->chief) {
        if (auto marked = chief::trust::taint(home, "pièce jointe"); !marked) {
            log::error("[fil] marque du chef non écrite — message refusé", {{"agent", agent}, {"error", marked.error()}});
            return std::unexpected(err(500, "marque du chef non écrite"));
        }
    }
    const std::int64_t now = now_of(d);
    std::optional<events::Origin> mirror = d.gateway()->app_mirror_target(agent);
    std::size_t audio = 0;
    std::uint64_t bytes = 0;
    for (const auto& a : *attached) {
        if (fil_files::audio_ext(a.ref)) ++audio;
        bytes += a.size;
    }
    log::info("[fil] message de l'app avec pièces jointes — remis en arrière-plan",
              {{"agent", agent}, {"files", attached->size()}, {"audio", audio}, {"mirrored", mirror.has_value()},
               {"bytes", bytes}});
    auto started = d.deliveries().start(
        common::spawn_owned, "fil-pj",
        [&d, id = std::string(agent), text, attached, mirror](std::stop_token) {
            app_message_with_files(d, id, text, std::move(*attached), mirror);
        },
        "démon en cours d'arrêt");
    if (!started) return std::unexpected(err(500, fmt::format("fil des pièces jointes : {}", started.error())));
    return Reply{202, Json{{"from_session", nullptr}, {"queued", true}, {"sent_ms", now}}};
}

} // namespace

RouteResult post_message(Daemon& d, std::string_view agent, const Json& body) {
    if (const Json* list = field(body, "attachments")) {
        if (!list->is_array()) return std::unexpected(err(422, "attachments : liste attendue"));
        if (list->size() > MAX_ATTACHMENTS)
            return std::unexpected(err(422, fmt::format("attachments : {} au plus", MAX_ATTACHMENTS)));
        std::vector<std::string> paths;
        for (const auto& p : *list) {
            if (!p.is_string()) return std::unexpected(err(422, "attachments : chemins inbox/… attendus"));
            paths.push_back(p.get<std::string>());
        }
        if (!paths.empty()) return app_message_with_attachments(d, agent, body, paths);
    }

    const Json* text_value = field(body, "text");
    if (!text_value || !text_value->is_string() ||
        common::text::trim(text_value->get_ref<const std::string&>()).empty())
        return std::unexpected(err(422, "text requis"));
    const std::string& text = text_value->get_ref<const std::string&>();

    std::optional<std::string> session;
    if (const Json* from = field(body, "from_session")) {
        if (!from->is_string()) return std::unexpected(err(422, "from_session : texte attendu"));
        session = events::clean_session_name(from->get_ref<const std::string&>());
        if (!session) return std::unexpected(err(422, "from_session : nom de session vide ou invalide"));
        if (text.size() > MAX_RELAYED_BYTES)
            return std::unexpected(
                err(422, fmt::format("text : {} octets au plus pour un message de session", MAX_RELAYED_BYTES)));
    }

    auto record = store::get(d.ctx()->home, agent);
    if (!record) return std::unexpected(agent_err(record.error()));

    if (const Json* from = field(body, "from_agent"); from && from->is_string())
        return deliver_agent_message(d, *record, from->get_ref<const std::string&>(), text,
                                     hops_of(field(body, "hops")), std::nullopt);

    if (session && (record->chief || record->atelier)) {
        log::warn("message de session refusé : conversation du chef réservée au propriétaire", {{"agent", agent}});
        return std::unexpected(
            err(409, "la conversation du chef est réservée au propriétaire : dépose une demande (ask_chief)"));
    }
    auto runner = d.runner(agent);
    if (!runner) return std::unexpected(err(404, runner.error()));
    if ((*runner)->state() == runner::State::paused) return std::unexpected(err(409, "paused", "paused"));
    const std::int64_t now = now_of(d);

    if (!session) {
        auto gateway = d.gateway();
        auto target = gateway->app_mirror_target(agent);
        std::function<void()> mirroring;
        if (target)
            mirroring = [gateway, id = std::string(agent), chat = target->chat_id, text] {
                gateway->app_mirror_send(id, chat, text);
            };
        if (auto sent = (*runner)->send_from_app_with(text, target, runner::AppExtras{}, mirroring); !sent) {
            if (sent.error().kind != common::ErrorKind::conflict) return std::unexpected(err(sent.error()));
            log::warn("[fil] message de l'app refusé par l'agent (pause ou file pleine) — non recopié",
                      {{"agent", agent}});
            return std::unexpected(err(409, "message non accepté (agent en pause ou file pleine)"));
        }
        return Reply{202, Json{{"from_session", nullptr}, {"queued", true}, {"sent_ms", now}}};
    }

    if (!d.session_rate().allow(*session, now)) {
        log::warn(fmt::format("message de session refusé : débit dépassé ({}/min)", SessionRate::LIMIT),
                  {{"agent", agent}});
        return std::unexpected(
            err(429, fmt::format("trop de messages de cette session : {} par minute au plus", SessionRate::LIMIT)));
    }
    const std::uint64_t msg = events::next_session_msg_id(now);
    if (auto sent = (*runner)->send_from_session(text, *session, msg); !sent) return std::unexpected(err(sent.error()));
    return Reply{202, Json{{"from_session", *session}, {"msg", msg}, {"queued", true}, {"sent_ms", now}}};
}

RouteResult with_client_msg_id(Daemon& d, std::string_view agent, const Json& body) {
    const Json* id = field(body, "client_msg_id");
    if (!id) return post_message(d, agent, body);
    if (!valid_client_msg_id(*id))
        return std::unexpected(err(422, "client_msg_id : 1 à 64 caractères [A-Za-z0-9_-]"));
    if (field(body, "from_session") || field(body, "from_agent"))
        return std::unexpected(err(422, "client_msg_id : seulement pour un message de l'app"));

    auto& cache = d.client_msg_cache();
    ClientMsgs::Key key{std::string(agent), id->get<std::string>()};
    {
        // A resend racing the first waits for its reply; other messages never wait for this one,
        // whose save may wait for a busy agent.
        std::unique_lock lock(cache.mu);
        cache.settled.wait(lock, [&] { return !cache.in_flight.contains(key); });
        const std::int64_t now = now_of(d);
        std::erase_if(cache.replies, [&](const auto& entry) { return now - entry.second.first >= CACHE_LIFE_MS; });
        if (auto it = cache.replies.find(key); it != cache.replies.end()) {
            log::info("[fil] message de l'app en double (même client_msg_id) — ignoré, même réponse", {{"agent", agent}});
            Json again = common::json::parse(it->second.second).value_or(Json::object());
            again["duplicate"] = true;
            return Reply{202, std::move(again)};
        }
        cache.in_flight.insert(key);
    }

    // However the delivery ends, its resends are let through.
    struct Settle {
        ClientMsgs& cache;
        const ClientMsgs::Key& key;
        ~Settle() {
            {
                std::lock_guard lock(cache.mu);
                cache.in_flight.erase(key);
            }
            cache.settled.notify_all();
        }
    } settle{cache, key};

    RouteResult result = post_message(d, agent, body);
    if (result && result->status >= 200 && result->status < 300) {
        std::lock_guard lock(cache.mu);
        if (cache.replies.size() >= CACHE_MAX) {
            auto oldest = cache.replies.begin();
            for (auto it = cache.replies.begin(); it != cache.replies.end(); ++it)
                if (it->second.first < oldest->second.first) oldest = it;
            cache.replies.erase(oldest);
        }
        cache.replies.emplace(key, std::pair{now_of(d), common::json::compact(result->body)});
    }
    return result;
}

RouteResult deliver_agent_message(Daemon& d, const store::AgentConfig& target, std::string_view sender,
                                  std::string_view text, std::uint64_t hops,
                                  const std::optional<events::SessionOrigin>& origin) {
    const bool team = origin && origin->kind == events::SessionKind::team;
    const bool peer = origin && origin->kind == events::SessionKind::peer;
    const std::string_view prefix = team ? "[team] " : peer ? "[equipe] " : "";
    const std::string& agent = target.id;

    if (hops > MAX_HOPS || text.size() > MAX_RELAYED_BYTES) {
        log::warn(fmt::format("{}message d'agent refusé : hors bornes", prefix),
                  {{"agent", agent}, {"hops", hops}, {"bytes", text.size()}});
        return std::unexpected(err(422, "message d'agent hors bornes"));
    }
    if (target.chief || target.atelier) {
        log::warn(fmt::format("{}message d'agent refusé : conversation du Chef ou de l'Roduzad", prefix),
                  {{"agent", agent}});
        return std::unexpected(err(409, "conversation réservée au propriétaire"));
    }
    auto name = events::clean_session_name(sender);
    if (!name) return std::unexpected(err(422, "from_agent invalide"));
    const std::int64_t now = now_of(d);
    if (!d.session_rate().allow(*name, now)) {
        log::warn(fmt::format("{}message d'agent refusé : débit dépassé ({}/min)", prefix, SessionRate::LIMIT),
                  {{"agent", agent}});
        return std::unexpected(err(429, "trop de messages"));
    }
    auto runner = d.runner(agent);
    if (!runner) return std::unexpected(err(404, runner.error()));
    log::info(fmt::format("{}message d'un autre agent reçu", prefix), {{"agent", agent}, {"hops", hops}});

    std::uint64_t msg = 0;
    std::expected<void, common::Error> sent;
    if (peer) {
        msg = origin->msg ? *origin->msg : events::next_session_msg_id(now);
        sent = (*runner)->send_from_peer(std::string(text), *name, origin->agent.value_or(""), msg,
                                         origin->hops.value_or(1));
    } else if (team) {
        msg = origin->msg ? *origin->msg : events::next_session_msg_id(now);
        sent = (*runner)->send_from_team(std::string(text), *name, origin->lead.value_or(""), msg);
    } else {
        msg = events::next_session_msg_id(now);
        sent = (*runner)->send_from_agent(base::outside_text::relay_text(*name, text), *name, msg);
    }
    if (!sent) return std::unexpected(err(sent.error()));
    return Reply{202, Json{{"msg", msg}, {"queued", true}}};
}

RouteResult post_agent_message(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    return with_client_msg_id(d, path.segments.at(1), *body);
}

// The turn controls: each reaches the agent's runner, which never makes the caller wait.
RouteResult post_new_session(Daemon& d, const Req&, const Path& path) {
    auto runner = d.runner(path.segments.at(1));
    if (!runner) return std::unexpected(err(404, runner.error()));
    (*runner)->new_session();
    return Reply{200, Json{{"ok", true}}};
}

RouteResult post_stop(Daemon& d, const Req&, const Path& path) {
    auto runner = d.runner(path.segments.at(1));
    if (!runner) return std::unexpected(err(404, runner.error()));
    (void)(*runner)->stop_detailed();
    return Reply{200, Json{{"ok", true}}};
}

RouteResult post_renew(Daemon& d, const Req&, const Path& path) {
    auto runner = d.runner(path.segments.at(1));
    if (!runner) return std::unexpected(err(404, runner.error()));
    if (auto refusal = (*runner)->renew_now()) return std::unexpected(err(409, *refusal));
    return Reply{200, Json{{"started", true}}};
}

} // namespace dudove::api
