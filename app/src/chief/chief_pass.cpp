// A pass: the request's files copied to this Mac's Chief, the pass run and watched, its outputs copied back.
#include <cstdint>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "chief/chief_fields.hpp"
#include "chief/chief_watch.hpp"

namespace app::chief::chief_watch {

// Private to this file: the watcher's files are compiled in batches.
namespace pass {
namespace {

// Bounds the host lists read from a pass, and so the texts and logs built from them.
constexpr std::size_t HOSTS_KEPT = 8;
// 420 polls 10 s apart: a pass holds the tick for at most 70 minutes.
constexpr int WATCH_POLLS = 420;

using Result = std::expected<Outcome, Failure>;

std::unexpected<Failure> other(std::string text) { return std::unexpected(Failure{Other{std::move(text)}}); }

// The bytes a Base64 text stands for, from its length alone: chunks are forwarded undecoded.
std::uint64_t decoded_size(std::string_view text) {
    // Four characters stand for three bytes, less one for each "=" at the end: "xxxx" gives 3,
    // "xx==" gives 1, and "xxx" gives 0 because an incomplete group is not counted. The last line
    // keeps the unsigned subtraction from wrapping, as with "====", where 4 signs exceed 3 bytes.
    const std::uint64_t whole = text.size() / 4 * 3;
    std::uint64_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    return padding >= whole ? 0 : whole - padding;
}

// The cap counts the hosts kept, not the items seen: badly shaped ones are passed over and take no
// place.
std::vector<std::string> host_list(const Json& list) {
    std::vector<std::string> hosts;
    if (!list.is_array()) return hosts;
    for (const auto& item : list) {
        if (hosts.size() == HOSTS_KEPT) break;
        if (item.is_string() && host_shape_ok(item.get_ref<const std::string&>())) hosts.push_back(item.get<std::string>());
    }
    return hosts;
}

// Each item itself when a text, else its "nom" when that is one.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> names;
    if (!list.is_array()) return names;
    for (const auto& item : list) {
        if (item.is_string())
            names.push_back(item.get<std::string>());
        else if (const std::string* nom = fields::text(item, "nom"))
            names.push_back(*nom);
    }
    return names;
}

// A blockage is reported even when its reason is missing, with a general text in its place;
// `il_faut` stays empty, so that callers can tell that nothing was asked for.
Blocage blocage_of(const Json& blocage) {
    const std::string* raison = fields::text(blocage, "raison");
    const std::string* il_faut = fields::text(blocage, "il_faut");
    return {raison ? *raison : std::string("travail non livré"),
            il_faut ? std::optional<std::string>(*il_faut) : std::nullopt};
}

Json creation_body(const std::string& machine, const std::string& id, const Json& request) {
    Json body = Json::object();
    body["id"] = id;
    body["machine"] = machine;
    // The keys are present even when the request lacks them, with null as their value.
    for (const char* key : {"type", "besoin", "demandeur_nom", "fichiers", "hotes"}) body[key] = fields::or_null(request, key);
    return body;
}

// One request file from M into the pass, chunk by chunk; nothing when complete.
std::optional<Failure> copy_input(Link& link, const std::string& machine, const std::string& id, std::size_t n) {
    // Counted in decoded bytes, although the chunks travel as Base64: after a first chunk of 4096
    // characters without padding, the next read asks for offset 3072.
    std::uint64_t offset = 0;
    for (;;) {
        auto read = link.call(machine, "GET", fmt::format("/chief/tasks/{}/files/{}?offset={}", id, n, offset), std::nullopt);
        if (!read) return Failure{Other{read.error().text}};
        // Must come before ok, which would turn this 409 into an ordinary failure and lose the
        // fact that the file changed.
        if (is_changed(*read)) {
            app::log::warn(fields::LOG, "fichier changé depuis la demande", {{"machine", machine}, {"id", id}, {"n", n}});
            return Failure{Changed{}};
        }
        auto chunk = ok(*read, "lecture d'un fichier");
        if (!chunk) return Failure{Other{chunk.error().text}};
        const std::string* data = fields::text(*chunk, "data");
        if (!data) return Failure{Other{"morceau illisible"}};
        auto wrote = link.call("local", "PUT", fmt::format("/chief/jobs/{}/in/{}", id, n),
                               Json{{"offset", offset}, {"data", *data}});
        if (!wrote) return Failure{Other{wrote.error().text}};
        if (auto checked = ok(*wrote, "copie d'un fichier"); !checked) return Failure{Other{checked.error().text}};
        const std::uint64_t moved = decoded_size(*data);
        offset += moved;
        // Tested before the empty chunk, so an empty file, sent as "" with "eof" true, is complete
        // after one write.
        if (fields::is_true(*chunk, "eof")) return std::nullopt;
        // A text of 1 to 3 characters moves the offset no more than an empty one.
        if (moved == 0) return Failure{Other{"morceau vide"}};
    }
}

// Polls the pass until it leaves "en_cours", carrying the owner's decisions every third poll since
// the whole tick waits here; the last view, even of a pass still running after 70 minutes.
std::expected<Json, Failure> watch(Link& link, const std::string& id) {
    Json view;
    for (int poll = 0; poll < WATCH_POLLS; ++poll) {
        auto got = link.call("local", "GET", "/chief/jobs/" + id, std::nullopt);
        if (!got) return other(got.error().text);
        auto body = ok(*got, "suivi");
        if (!body) return other(body.error().text);
        view = std::move(*body);
        const std::string* etat = fields::text(view, "etat");
        // A view without a text under "etat" also ends the wait; job then judges it as not done.
        if (!etat || *etat != "en_cours") break;
        // Polls 2, 5, 8 and so on, about every 30 seconds with pauses of 10. A failure to carry
        // decisions is only logged, since it says nothing about the pass being watched.
        if (poll % 3 == 2)
            if (auto carried = decisions(link); !carried)
                app::log::debug(fields::LOG, "accords non portés pendant la passe", {{"error", carried.error()}});
        link.pause();
    }
    return view;
}

// One output from this Mac back to M, chunk by chunk; the name M saved it under, if it said.
std::expected<std::optional<std::string>, Failure> hand_back(Link& link, const std::string& machine,
                                                             const std::string& id, std::size_t n, const Json& output) {
    const std::string* nom = fields::text(output, "nom");
    if (!nom) return other("sortie sans nom");
    // The size is sent with each chunk, so an output that does not state it is refused before
    // anything is read.
    const auto total = fields::non_negative_at(output, "octets");
    if (!total) return other("sortie sans taille");
    std::optional<std::string> saved;
    std::uint64_t offset = 0;
    for (;;) {
        auto read = link.call("local", "GET", fmt::format("/chief/jobs/{}/out/{}?offset={}", id, n, offset), std::nullopt);
        if (!read) return other(read.error().text);
        auto chunk = ok(*read, "lecture d'une sortie");
        if (!chunk) return other(chunk.error().text);
        const std::string* data = fields::text(*chunk, "data");
        if (!data) return other("morceau illisible");
        const bool eof = fields::is_true(*chunk, "eof");
        // A chunk that moves nothing would be read again for ever: nothing to hand back either.
        if (decoded_size(*data) == 0 && !eof) return other("morceau vide");
        // The last chunk is handed over before `eof` ends the loop, and an empty output is thus
        // still posted once, with its name and total.
        auto handed = link.call(machine, "POST", fmt::format("/chief/tasks/{}/result", id),
                                Json{{"name", *nom}, {"offset", offset}, {"data", *data}, {"total", *total}});
        if (!handed) return other(handed.error().text);
        auto answer = ok(*handed, "remise d'une sortie");
        if (!answer) return other(answer.error().text);
        offset += decoded_size(*data);
        // Any answer may carry the name; the last one given is kept.
        if (const std::string* name = fields::text(*answer, "saved")) saved = *name;
        if (eof) return saved;
    }
}

} // namespace
} // namespace pass

// A 409 alone is not enough: the error text must also say that the file or its fingerprint
// changed. Any other conflict is left to ok and becomes a plain failure.
bool is_changed(const Reply& reply) {
    if (reply.status != 409) return false;
    const std::string* error = fields::text(reply.body, "error");
    return error && (error->find("fichier changé depuis la demande") != std::string::npos ||
                     error->find("empreinte fausse") != std::string::npos);
}

// Judges only the status of a reply that did arrive; callers deal with a failed call first. The
// body comes back as a copy, whatever its shape, so fields are still to be read with care.
std::expected<Json, common::Error> ok(const Reply& reply, std::string_view step) {
    if (reply.status < 300) return reply.body;
    return std::unexpected(fields::status_error(step, reply.status));
}

// Looks at the form alone and resolves nothing. "api.example.com" passes; "localhost" has no dot,
// "a.b:443" has a colon and "A.b" a capital, so these three do not.
bool host_shape_ok(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

// Takes a request through its whole pass: creation, inputs, run, watch, judgement, outputs. The
// order matters, as the run must find all its inputs in place, and the first step that fails ends
// the function. Success does not mean that work was delivered: an Outcome may carry a blockage.
pass::Result job(Link& link, const std::string& machine, const std::string& id, const Json& request) {
    auto made = link.call("local", "POST", "/chief/jobs", pass::creation_body(machine, id, request));
    if (!made) return pass::other(made.error().text);
    if (auto created = ok(*made, "POST /chief/jobs"); !created) return pass::other(created.error().text);

    // The index is the file's only name on both sides, so it must follow the order of "fichiers"
    // as sent in creation_body.
    if (const Json files = fields::or_null(request, "fichiers"); files.is_array())
        for (std::size_t n = 0; n < files.size(); ++n)
            if (auto failed = pass::copy_input(link, machine, id, n)) return std::unexpected(std::move(*failed));

    auto started = link.call("local", "POST", fmt::format("/chief/jobs/{}/run", id), Json::object());
    if (!started) return pass::other(started.error().text);
    // The daemon can also find a changed file at launch, after every copy succeeded; it is
    // reported like a change seen during the copy, ahead of ok for the same reason.
    if (is_changed(*started)) {
        app::log::warn(fields::LOG, "entrée à l'empreinte changée pendant la copie", {{"machine", machine}, {"id", id}});
        return std::unexpected(Failure{Changed{}});
    }
    if (auto run = ok(*started, "lancement"); !run) return pass::other(run.error().text);

    auto watched = pass::watch(link, id);
    if (!watched) return std::unexpected(std::move(watched.error()));
    const Json& view = *watched;

    const std::vector<std::string> refused = pass::host_list(fields::or_null(view, "hotes_refuses"));
    const std::string* etat = fields::text(view, "etat");
    const std::string* view_note = fields::text(view, "note");
    if (!etat || *etat != "faite") {
        // Refused hosts take precedence over the pass's own note as the reason for the failure,
        // since they say what to allow.
        if (!refused.empty()) {
            app::log::warn(fields::LOG, "passe en échec faute de réseau", {{"machine", machine}, {"id", id}, {"hosts", fields::joined(refused)}});
            return std::unexpected(Failure{Refused{refused, std::nullopt}});
        }
        return std::unexpected(
            Failure{Other{fmt::format("passe : {}", view_note ? *view_note : std::string("non finie")), true}});
    }
    const Json blocage_view = fields::or_null(view, "blocage");
    // The pass ended as "faite" but reports itself blocked, with hosts refused: this counts as a
    // network failure, and the blockage travels with it. It returns before any output is handed
    // back.
    if (!refused.empty() && blocage_view.is_object()) {
        app::log::warn(fields::LOG, "passe bloquée faute de réseau (note de blocage)",
                       {{"machine", machine}, {"id", id}, {"hosts", fields::joined(refused)}});
        return std::unexpected(Failure{Refused{refused, pass::blocage_of(blocage_view)}});
    }

    std::vector<std::string> saved;
    if (const Json sorties = fields::or_null(view, "sorties"); sorties.is_array())
        for (std::size_t n = 0; n < sorties.size(); ++n) {
            auto handed = pass::hand_back(link, machine, id, n, sorties[n]);
            // One failed output fails the whole job, though those before it have already been
            // handed to the machine.
            if (!handed) return std::unexpected(std::move(handed.error()));
            if (*handed) saved.push_back(std::move(**handed));
        }

    Outcome outcome;
    outcome.note = view_note ? *view_note : std::string();
    if (!saved.empty()) outcome.note = fmt::format("{}\nFichiers : {}", outcome.note, fields::joined(saved));

    // The pass's own list is taken as it stands, even when empty. Only when the key is absent are
    // the deliverables worked out from the outputs, less the reports: "plan.pdf" and "bilan.md"
    // leave "plan.pdf".
    if (view.is_object() && view.contains("livrables")) {
        outcome.livrables = pass::names_of(view["livrables"]);
    } else {
        for (auto& name : pass::names_of(fields::or_null(view, "sorties")))
            if (!is_report_name(name)) outcome.livrables.push_back(std::move(name));
    }

    // The pass's own blockage comes first. Otherwise a lone "bilan.md" saved without deliverables
    // counts as blocked, and so does a pass with neither file nor note. A note with text and no
    // file is not blocked: it is the answer.
    if (blocage_view.is_object())
        outcome.blocage = pass::blocage_of(blocage_view);
    else if (outcome.livrables.empty() && !saved.empty())
        outcome.blocage = Blocage{"aucun livrable, seulement un compte rendu", std::nullopt};
    else if (saved.empty() && common::text::trim(outcome.note).empty())
        outcome.blocage = Blocage{"aucun fichier rendu et aucune réponse", std::nullopt};

    app::log::info(fields::LOG, "passe jugée",
                   {{"machine", machine},
                    {"id", id},
                    {"sorties", saved.size()},
                    {"livrables", outcome.livrables.size()},
                    {"bloquee", outcome.blocage.has_value()}});
    // Passed on for information; unlike the refused hosts, these change nothing in the judgement
    // above.
    outcome.hotes_signales = pass::host_list(fields::or_null(view, "hotes_signales"));
    return outcome;
}

} // namespace app::chief::chief_watch
