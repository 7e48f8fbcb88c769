/*
 * Records each reported step of a request in the home's notice file and words it in one line for
 * the owner. The recording call checks the body, cleans its texts and then, under the shared LOCK,
 * reads the whole list, compares the new step with every stored one, appends it if it is new and
 * writes the list back. The caller gets the notice together with a flag telling whether it was
 * new, and can turn it into the owner's line separately. Stored records are read strictly, so one
 * bad record makes the file unreadable and nothing is written over it.
 */
#include "chief/notices.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "chief/kind.hpp"
#include "chief/mail.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/msg.hpp"
#include "skills/sync_request.hpp"

namespace dudove::chief::mail {

namespace {

using common::Error;
using common::json::Json;
using common::json::Ordered;

// owner_line ends in an unconditional "expirée" line, so a state added here without its own branch
// there would be told to the owner as expired. closed_step spells out the final ones again.
constexpr std::array<std::string_view, 8> NOTICE_STATES{"attente", "validation", "en_cours", "faite",
                                                 "bloquee", "echouee",    "refusee",  "expiree"};

// A null text is simply not listed, so a missing field and an unknown name get the same refusal.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string* text) {
    return text && std::ranges::find(names, std::string_view(*text)) != names.end();
}

// The pointer returned looks into `body` and holds only while that object lives unchanged; null
// stands for a body that is no object, an absent key or a value that is no string.
const std::string* notice_text(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One to 64 ASCII letters or digits. The ranges are compared by hand so that the locale plays no
// part.
bool notice_id_ok(const std::string* id) {
    return id && !id->empty() && id->size() <= 64 &&
           std::ranges::all_of(*id, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// A step closed_step for good is the same step whatever its reason; an open one comes back with a new
// reason when the request is held up again.
bool closed_step(std::string_view etat) { return etat == "faite" || etat == "refusee" || etat == "expiree"; }

// Two "bloquee" notices with different reasons are two steps, while two "refusee" ones for the
// same machine and id are one. The time, the type and the other texts play no part.
bool same_step(const Notice& a, const Notice& b) {
    if (a.machine != b.machine || a.id != b.id || a.etat != b.etat) return false;
    return closed_step(a.etat) || a.raison == b.raison;
}

// « x », trimmed, without its closing full stops.
std::string owner_quoted(std::string_view text) {
    // "clé absente..." becomes "« clé absente »"; the view is only narrowed, and the copy is made
    // by the format call.
    std::string_view t = common::text::trim(text);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return fmt::format("« {} »", t);
}

} // namespace

// Fails at the first field that does not read, which read_records turns into an error for the
// whole file. State and id are not checked against the rules of notice() here.
std::expected<Notice, Error> notice_from(const Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("invalid type: expected an object"));
    Notice n;
    for (auto [key, slot] : {std::pair{"machine", &n.machine}, std::pair{"id", &n.id},
                             std::pair{"demandeur_nom", &n.demandeur_nom}, std::pair{"type", &n.type},
                             std::pair{"etat", &n.etat}}) {
        auto text = common::json::get_string(value, key);
        if (!text) return std::unexpected(Error::invalid(text.error()));
        *slot = std::move(*text);
    }
    // notice_json writes an absent reason as null but leaves the other two keys out, so both forms
    // have to read back as an empty optional.
    for (auto [key, slot] : {std::pair{"raison", &n.raison}, std::pair{"il_faut", &n.il_faut},
                             std::pair{"livrable", &n.livrable}}) {
        auto text = common::json::get_opt_string(value, key);
        if (!text) return std::unexpected(Error::invalid(text.error()));
        *slot = std::move(*text);
    }
    auto ms = common::json::get_int(value, "ms");
    if (!ms) return std::unexpected(Error::invalid(ms.error()));
    n.ms = *ms;
    return n;
}

// The order of these assignments is the order of the keys in the file.
Ordered notice_json(const Notice& n) {
    Ordered o;
    o["machine"] = n.machine;
    o["id"] = n.id;
    o["demandeur_nom"] = n.demandeur_nom;
    o["type"] = n.type;
    o["etat"] = n.etat;
    o["raison"] = n.raison ? Ordered(*n.raison) : Ordered(nullptr);
    if (n.il_faut) o["il_faut"] = *n.il_faut;
    if (n.livrable) o["livrable"] = *n.livrable;
    o["ms"] = n.ms;
    return o;
}

// The raw value is cut to 300 characters before the costlier cleaning, and secrets are masked
// last, on the line as it will be kept.
std::optional<std::string> short_field(const Json& body, std::string_view key) {
    // The temporary string behind c_str() lives until the end of this statement, long enough since
    // notice_text does not keep the key.
    const std::string* value = notice_text(body, std::string(key).c_str());
    if (!value) return std::nullopt;
    std::string line = skills::sync_request::sanitize_reason(common::text::take_scalars(*value, 300));
    std::string masked = common::redact::redact(line);
    if (masked.empty()) return std::nullopt;
    return masked;
}

std::expected<Noted, Error> notice(const home::Home& home, const Json& body, std::int64_t now_ms) {
    const std::string* type = notice_text(body, "type");
    if (!type || !Kind::parse(*type)) return std::unexpected(Error::invalid("type inconnu"));
    const std::string* etat = notice_text(body, "etat");
    if (!listed(NOTICE_STATES, etat)) return std::unexpected(Error::invalid("état inconnu"));
    const std::string* id = notice_text(body, "id");
    if (!notice_id_ok(id)) return std::unexpected(Error::invalid("id invalide"));
    const std::string* machine_text = notice_text(body, "machine");
    // An absent machine goes through the cleaner as an empty text and is refused if no name comes
    // back. The requester's name below is softer: without a usable one the notice is kept under
    // "?".
    auto machine = events::clean_session_name(machine_text ? *machine_text : std::string());
    if (!machine) return std::unexpected(Error::invalid("machine invalide"));
    const std::string* name = notice_text(body, "demandeur_nom");
    auto demandeur = events::clean_session_name(name ? *name : std::string());

    Noted out;
    out.notice = Notice{std::move(*machine),
                        *id,
                        demandeur.value_or("?"),
                        *type,
                        *etat,
                        short_field(body, "raison"),
                        short_field(body, "il_faut"),
                        short_field(body, "livrable"),
                        std::max<std::int64_t>(0, now_ms)};
    const auto path = home.root / NOTICES_FILE;
    {
        // Taken before the read and held through the write; otherwise two steps arriving together
        // could each write a list lacking the other. Checks and cleaning are done beforehand, and
        // the log line comes after release.
        std::lock_guard guard(LOCK);
        auto list = read_records(path, notice_from);
        if (!list) return std::unexpected(list.error());
        // Searches the whole list rather than its last entry, because steps of different requests
        // are interleaved.
        out.fresh = std::ranges::none_of(*list, [&](const Notice& n) { return same_step(n, out.notice); });
        if (out.fresh) {
            list->push_back(out.notice);
            // With 200 notices stored, the new one makes 201 and the oldest, at the front, goes.
            if (list->size() > NOTICES_MAX) list->erase(list->begin());
        }
        if (auto written = write_records(path, *list, notice_json); !written) return std::unexpected(written.error());
    }
    const Notice& n = out.notice;
    common::log::write(out.fresh ? common::log::Level::info : common::log::Level::debug, "chief: étape notée",
                       {{"machine", n.machine}, {"id", n.id}, {"etat", n.etat}, {"new", out.fresh}});
    return out;
}

std::expected<std::vector<Notice>, Error> notices(const home::Home& home) {
    return read_records(home.root / NOTICES_FILE, notice_from);
}

// Only "en_cours" yields nothing. "attente" and "validation" without a reason mean a first
// arrival, while a reason means the request has come back, except for the prior agreement tested
// below.
std::optional<std::string> owner_line(const Notice& n) {
    const std::string head = fmt::format("{} pour {} ({})", n.type, n.demandeur_nom, n.machine);
    const std::string reason = n.raison ? " — " + owner_quoted(*n.raison) : std::string();
    const std::string_view etat = n.etat;
    if (etat == "faite")
        return n.livrable ? fmt::format("✅ fait : {} — livré : {}", head, *n.livrable) : "✅ fait : " + head;
    if (etat == "attente") {
        if (!n.raison) return "📥 reçue : " + head;
        if (n.raison->starts_with("accord acquis"))
            return fmt::format("📥 reçue : {} — partie d'office ({})", head, owner_quoted(*n.raison));
        return fmt::format("🔁 de nouveau en attente : {}{}", head, reason);
    }
    if (etat == "validation")
        return n.raison ? fmt::format("🔁 à redécider : {}{}", head, reason) : "📥 reçue : " + head + " — attend ta décision";
    if (etat == "bloquee")
        return fmt::format("⚠️ pas pu : {} — {} — ce qu'il faut de toi : {}", head,
                           n.raison ? owner_quoted(*n.raison) : "raison inconnue",
                           n.il_faut ? owner_quoted(*n.il_faut) : "regarde la demande dans la page Chef");
    if (etat == "echouee") return fmt::format("❌ échec : {}{}", head, reason);
    if (etat == "refusee") return fmt::format("❌ refusée : {}{}", head, reason);
    if (etat == "en_cours") return std::nullopt;
    return fmt::format("❌ expirée : {}, personne ne l'a prise", head);
}

} // namespace dudove::chief::mail
