/*
 * Checks action requests, turns them into Out entries and writes the cards that ask for the
 * owner's accord. checked_out is the way in: it hands the request to check, which filters the keys
 * and passes the arguments to check_args, where read_ref and read_text clean and bound each value.
 * needs_owner tells from the kind, the checked arguments and the taint whether the owner must be
 * asked, and new_gate builds the gate. card_text_on words the card, and split_card cuts a text to
 * a size limit. Nothing is kept between calls.
 */
#include "chief/actions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chief/board.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"

namespace dudove::chief::actions {

namespace t = common::text;
namespace log = common::log;
using common::json::Json;

// The first four bytes of the SHA-256 as eight hex digits; "abc" gives "ba7816bf". Enough to
// recognise a text in the log without writing it there, too short to prove two texts equal.
std::string short_hash(std::string_view text) {
    const auto digest = common::crypto::sha256(text);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// Cuts between lines where it can. A text within the limit comes back whole and unnumbered. The
// headers are added at the end, because each one shows the total.
std::vector<std::string> split_card(std::string_view text, std::size_t limit) {
    if (t::utf16_units(text) <= limit) return {std::string(text)};
    // Eight UTF-16 units are set aside for the header: with its newline "(1/2)" takes 6 and
    // "(10/12)" takes 8. The floor of 16 lets the loop advance when the limit is tiny, as a
    // continuation mark already uses 2 units.
    const std::size_t budget = std::max<std::size_t>(limit > 8 ? limit - 8 : 0, 16);
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t used = 0; // units in `piece`
    const auto close = [&] {
        pieces.push_back(std::move(piece));
        piece.clear();
        used = 0;
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
        rest.remove_prefix(line.size());
        bool marked = false;
        // Places one line, going round again after each piece it closes. With limit 24 the budget
        // is 16: a line of 40 units fills one piece and leaves 24, the mark makes that 26, a
        // second piece leaves 10, and with its mark the last 12 fit. That makes three pieces.
        for (;;) {
            if (marked) {
                line.insert(0, "│ ");
                marked = false;
            }
            const std::size_t units = t::utf16_units(line);
            const std::size_t room = used < budget ? budget - used : 0;
            if (units <= room) {
                piece += line;
                used += units;
                break;
            }
            // A line is cut only when an empty piece could not hold it. One that exceeds the room
            // left but not the budget goes to the close() below and starts the next piece whole.
            if (piece.empty() || units > budget) {
                if (used >= budget) {
                    close();
                    continue;
                }
                // A line too long for any piece is cut where the room ends; what follows is
                // marked as the same line going on.
                const std::string_view head = t::take_utf16(line, room);
                piece += head;
                line.erase(0, head.size());
                close();
                if (line.empty()) break;
                marked = true;
                continue;
            }
            close();
        }
    }
    if (!piece.empty()) close();
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back(fmt::format("({}/{})\n{}", i + 1, pieces.size(), pieces[i]));
    return out;
}

namespace {

constexpr std::string_view REFUSED_TEXT = "texte refusé : secret ou bloc illisible, reformule";
constexpr std::size_t MAX_N = 20;

enum class Ref { Session, Name, Model };

struct RefRule {
    std::string_view label;
    std::size_t longest;
    std::string_view description;
};

RefRule rule_of(Ref kind) {
    switch (kind) {
    case Ref::Session: return {"Session", 64, "identifiant de session (chiffres hexadécimaux et tirets)"};
    case Ref::Name: return {"Name", 128, "nom (lettres, chiffres, espace, _ . -)"};
    case Ref::Model: return {"Model", 128, "modèle (lettres, chiffres, . _ - [ ])"};
    }
    // Reached only by a value outside the enum; a longest of 0 then refuses any text.
    return {"?", 0, ""};
}

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ref_char(Ref kind, char32_t c) {
    switch (kind) {
    case Ref::Session: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    // U+00C0 to U+017F brings in the accented Latin letters, less the multiplication and division
    // signs among them. "é" as one scalar passes; "e" followed by the combining accent U+0301 does
    // not.
    case Ref::Name:
        return ascii_alnum(c) || c == ' ' || c == '_' || c == '.' || c == '-' ||
               (c >= 0xC0 && c <= 0x17F && c != 0xD7 && c != 0xF7);
    case Ref::Model: return ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '[' || c == ']';
    }
    return false;
}

// The value under `key`, nullptr when absent or null: both count as not given.
const Json* given(const Json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

using Opt = std::expected<std::optional<std::string>, Error>;

// An absent optional value gives an empty optional, not an error. A refusal states the rule for
// the field without echoing the input.
Opt read_ref(const Json& args, std::string_view key, Ref kind, bool required) {
    const Json* value = given(args, key);
    if (!value && !required) return std::optional<std::string>();
    const RefRule rule = rule_of(kind);
    const auto refuse = [&] {
        log::warn("chief: référence refusée", {{"field", key}, {"kind", rule.label}});
        return std::unexpected(
            Error::invalid(fmt::format("{} : {}, {} caractères au plus", key, rule.description, rule.longest)));
    };
    if (!value || !value->is_string()) return refuse();
    const std::string& raw = value->get_ref<const std::string&>();
    const std::string_view trimmed = t::trim(raw);
    // The length is that of the untrimmed string, so 64 hex digits followed by a space are refused
    // as a session.
    if (trimmed.empty() || t::scalar_count(raw) > rule.longest) return refuse();
    for (std::size_t pos = 0; pos < trimmed.size();)
        if (!ref_char(kind, t::next_scalar(trimmed, pos))) return refuse();
    return std::optional<std::string>(std::string(trimmed));
}

// Cleans first and judges afterwards, so the empty, length and redaction tests apply to the text
// that is returned. Blanks at the ends are kept: the trim serves the empty test alone.
Opt read_text(const Json& args, std::string_view key, std::size_t limit, bool required) {
    const Json* value = given(args, key);
    if (!value && !required) return std::optional<std::string>();
    if (!value || !value->is_string()) return std::unexpected(Error::invalid(fmt::format("{} : texte requis", key)));
    const std::string unified = t::replace_all(value->get_ref<const std::string&>(), "\r\n", "\n");
    std::string text;
    text.reserve(unified.size());
    for (std::size_t pos = 0; pos < unified.size();) {
        const char32_t c = t::next_scalar(unified, pos);
        // Tabs and newlines stay; the other control characters vanish, DEL included. A lone
        // carriage return goes with them, so "a", CR LF, "b", CR, "c" becomes "a", newline, "bc".
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
        t::append_utf8(text, c);
    }
    if (t::trim(text).empty()) return std::unexpected(Error::invalid(fmt::format("{} : texte vide", key)));
    const std::size_t chars = t::scalar_count(text);
    if (chars > limit) return std::unexpected(Error::invalid(fmt::format("{} : {} caractères au plus", key, limit)));
    for (std::size_t pos = 0; pos < text.size();)
        if (events::session_invisible(t::next_scalar(text, pos))) {
            log::warn("chief: texte refusé, caractère invisible", {{"field", key}});
            return std::unexpected(Error::invalid(fmt::format("{} : {} (caractère invisible)", key, REFUSED_TEXT)));
        }
    // Never stored masked: a text that would need it is sent back to be written again.
    if (common::redact::redact(text) != text) {
        // The log gets the length and a fingerprint, since the text itself may hold a secret.
        log::warn("chief: texte refusé, le masquage le changerait",
                  {{"field", key}, {"chars", chars}, {"fp", short_hash(text)}});
        return std::unexpected(Error::invalid(fmt::format("{} : {}", key, REFUSED_TEXT)));
    }
    return std::optional<std::string>(std::move(text));
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Fields that need no accord unless the session is tainted. Those of OWNER_FIELDS also pass
// check_field, and needs_owner then asks for the accord.
constexpr std::array<std::string_view, 2> FREE_FIELDS = {"skills", "consignes"};
constexpr std::array<std::string_view, 5> OWNER_FIELDS = {"ame", "memoire", "nom", "modele", "effort"};
// A field in neither list above is refused whether or not it stands here; this list just changes
// the wording. Its names have to be lowercase, because check_field lowers the input before the
// search.
constexpr std::array<std::string_view, 17> NEVER_FIELDS = {
    "chief",     "allowed_hosts", "free_patterns", "browser_sites", "browser_enabled", "sensitive_patterns",
    "chief_dirs", "atelier",      "token",         "bot_token",     "telegram",        "account",
    "team",      "lead",          "suppression",   "compte",        "equipe"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// Accepted names match exactly, forbidden ones in any ASCII case: "Nom" is unknown, "Token" is
// never allowed. The message shows at most 32 scalars of the name, and the log none.
std::expected<void, Error> check_field(std::string_view name) {
    if (among(FREE_FIELDS, name) || among(OWNER_FIELDS, name)) return {};
    const std::string lowered = t::ascii_lower(name);
    const bool never = among(NEVER_FIELDS, lowered);
    log::warn("chief: champ d'agent refusé", {{"never", never}});
    return std::unexpected(Error::invalid(fmt::format(
        "champ « {} » {} : libres {} ; avec ton accord du propriétaire {} ; jamais les jetons, hôtes permis, motifs "
        "libres, navigateur, chef, comptes ni la suppression",
        t::take_scalars(name, 32), never ? "jamais modifiable par le chef" : "inconnu", "skills, consignes",
        "ame, memoire, nom, modele, effort")));
}

// Lines of one line only: the fields shown on one line of the owner's card and the app.
bool one_line_field(std::string_view champ) {
    return champ == "nom" || champ == "modele" || champ == "effort" || champ == "consignes";
}

// A key that check_args learns to read has to be added here too, or check refuses the request
// before it gets there.
std::vector<std::string_view> allowed_keys(std::string_view kind) {
    if (kind == "sessions") return {"projet"};
    if (kind == "session_read") return {"session", "n"};
    if (kind == "session_send") return {"session", "text"};
    if (kind == "session_open") return {"projet", "text"};
    if (kind == "agent_create") return {"nom", "role", "ame", "modele"};
    if (kind == "agent_edit") return {"agent", "champ", "valeur", "skill"};
    return {};
}

// Gives the target in to, the long text in text and the short parameters in args. The last block
// treats whatever is left as agent_edit, so a kind newly admitted by is_action needs a block of
// its own above it.
std::expected<Checked, Error> check_args(std::string_view kind, const Json& args) {
    if (kind == "sessions") {
        auto projet = read_ref(args, "projet", Ref::Name, false);
        if (!projet) return std::unexpected(projet.error());
        return Checked{projet->value_or("*"), "", Json{{"projet", or_null(*projet)}}};
    }
    if (kind == "session_read") {
        auto session = read_ref(args, "session", Ref::Session, true);
        if (!session) return std::unexpected(session.error());
        std::uint64_t n = 10;
        if (const Json* value = given(args, "n")) {
            // A whole number only: 2.0 and "5" are not counts.
            const bool whole = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() > 0);
            if (!whole || value->get<std::uint64_t>() < 1 || value->get<std::uint64_t>() > MAX_N)
                return std::unexpected(Error::invalid(fmt::format("n : 1 à {}", MAX_N)));
            n = value->get<std::uint64_t>();
        }
        return Checked{**session, "", Json{{"n", n}, {"session", **session}}};
    }
    if (kind == "session_send") {
        auto session = read_ref(args, "session", Ref::Session, true);
        if (!session) return std::unexpected(session.error());
        auto text = read_text(args, "text", 8000, true);
        if (!text) return std::unexpected(text.error());
        return Checked{**session, **text, Json{{"session", **session}}};
    }
    if (kind == "session_open") {
        auto projet = read_ref(args, "projet", Ref::Name, true);
        if (!projet) return std::unexpected(projet.error());
        auto text = read_text(args, "text", 8000, true);
        if (!text) return std::unexpected(text.error());
        return Checked{**projet, **text, Json{{"projet", **projet}}};
    }
    if (kind == "agent_create") {
        auto nom = read_ref(args, "nom", Ref::Name, true);
        if (!nom) return std::unexpected(nom.error());
        auto role = read_text(args, "role", 200, false);
        if (!role) return std::unexpected(role.error());
        if (*role && role->value().find('\n') != std::string::npos)
            return std::unexpected(Error::invalid("role : une seule ligne"));
        auto ame = read_text(args, "ame", 20000, false);
        if (!ame) return std::unexpected(ame.error());
        auto modele = read_ref(args, "modele", Ref::Model, false);
        if (!modele) return std::unexpected(modele.error());
        // ame travels as the action's text, which the card quotes; role and modele stay in args,
        // where card_text_on looks for them.
        return Checked{**nom, ame->value_or(""),
                       Json{{"modele", or_null(*modele)}, {"nom", **nom}, {"role", or_null(*role)}}};
    }
    // agent_edit
    auto agent = read_ref(args, "agent", Ref::Name, true);
    if (!agent) return std::unexpected(agent.error());
    const Json* champ_value = given(args, "champ");
    if (!champ_value || !champ_value->is_string()) return std::unexpected(Error::invalid("champ requis"));
    const std::string& champ = champ_value->get_ref<const std::string&>();
    // The field is settled first because it sets the limit of valeur: 200 scalars for a one-line
    // field, 20000 otherwise.
    if (auto known = check_field(champ); !known) return std::unexpected(known.error());
    auto valeur = read_text(args, "valeur", one_line_field(champ) ? 200 : 20000, true);
    if (!valeur) return std::unexpected(valeur.error());
    if (one_line_field(champ) && valeur->value().find('\n') != std::string::npos)
        return std::unexpected(Error::invalid(fmt::format("{} : une seule ligne", champ)));
    std::optional<std::string> skill;
    if (champ == "skills") {
        auto name = read_ref(args, "skill", Ref::Name, true);
        if (!name) return std::unexpected(Error::invalid("skill : nom du skill requis pour le champ skills"));
        // Narrower than Ref::Name, which also lets through capitals, spaces, dots and accented
        // letters.
        if (!std::ranges::all_of(**name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
            return std::unexpected(Error::invalid("skill : minuscules, chiffres, tirets"));
        skill = std::move(*name);
    } else if (args.contains("skill")) {
        return std::unexpected(Error::invalid("skill : seulement avec le champ skills"));
    }
    return Checked{**agent, **valeur, Json{{"agent", **agent}, {"champ", champ}, {"skill", or_null(skill)}}};
}

bool machine_id_ok(std::string_view id) {
    // An empty id passes here; checked_out tests for that beforehand. Bytes above 0x7F are no
    // ASCII letter or digit, so an accented letter is refused.
    return id.size() <= 64 && std::ranges::all_of(id, [](char c) {
               return ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

} // namespace

std::expected<Checked, Error> check(std::string_view kind, const Json& request) {
    const Json* args_value = request.is_object() ? given(request, "args") : nullptr;
    if (args_value && !args_value->is_object()) return std::unexpected(Error::invalid("args : objet attendu"));
    const Json args = args_value ? *args_value : Json::object();
    if (!is_action(kind)) return std::unexpected(Error::invalid("genre d'action inconnu"));

    // Unknown keys are refused rather than ignored, so a misspelt optional key does not go
    // unnoticed.
    const std::vector<std::string_view> allowed = allowed_keys(kind);
    std::vector<std::string> refused; // in byte order, as the object keeps its keys
    for (const auto& [key, value] : args.items())
        if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) refused.push_back(key);
    if (!refused.empty()) {
        log::warn("chief: clés refusées dans une action", {{"n", refused.size()}});
        std::vector<std::string> shown;
        // Keys come from the request and may be many or long: five are shown, each cut to 32
        // scalars.
        for (std::size_t i = 0; i < refused.size() && i < 5; ++i) shown.emplace_back(t::take_scalars(refused[i], 32));
        std::vector<std::string> permitted(allowed.begin(), allowed.end());
        return std::unexpected(Error::invalid(
            fmt::format("clés refusées : {} (permises : {})", t::join(shown, ", "), t::join(permitted, ", "))));
    }
    return check_args(kind, args);
}

// Returns the motive to put to the owner, or nullopt when no accord is needed. args is meant to be
// the checked form, in which champ is already an accepted field.
std::optional<std::string> needs_owner(std::string_view kind, const Json& args, bool tainted) {
    static constexpr std::string_view MARKED = "session du Chef marquée (elle a lu un contenu extérieur)";
    if (kind == "sessions" || kind == "session_read") return std::nullopt;
    // Placed after the reading kinds, which pass even when tainted, and before the rest: from a
    // tainted session even session_send or a free field such as consignes needs the owner.
    if (tainted) return std::string(MARKED);
    if (kind == "session_open") return "ouverture d'une session";
    if (kind == "agent_create") return "création d'un agent";
    if (kind == "agent_edit") {
        const std::string champ = common::json::text_at(args, "champ");
        if (among(OWNER_FIELDS, champ)) return "réglage sensible d'un agent";
    }
    return std::nullopt;
}

Gate new_gate(std::string why) {
    Gate gate;
    gate.card = common::uuid::hex(8);
    gate.why = std::move(why);
    return gate;
}

std::expected<Out, Error> checked_out(const Json& request, std::int64_t now_ms) {
    const Json* kind_value = request.is_object() ? given(request, "kind") : nullptr;
    const std::string kind = kind_value && kind_value->is_string() ? kind_value->get<std::string>() : "";
    auto checked = check(kind, request);
    if (!checked) return std::unexpected(checked.error());
    Out entry;
    entry.id = common::uuid::hex(16);
    // An absent, null, empty or non-string machine leaves entry.machine unset; a non-empty string
    // has to pass machine_id_ok or the request is refused.
    if (const Json* machine = request.is_object() ? given(request, "machine") : nullptr;
        machine && machine->is_string() && !machine->get_ref<const std::string&>().empty()) {
        if (!machine_id_ok(machine->get_ref<const std::string&>()))
            return std::unexpected(Error::invalid("machine : identifiant de machine (lettres, chiffres, - _)"));
        entry.machine = machine->get<std::string>();
    }
    entry.kind = kind;
    entry.to = std::move(checked->to);
    entry.text = std::move(checked->text);
    entry.args = std::move(checked->args);
    entry.at_ms = now_ms;
    return entry;
}

std::string card_text_on(const Board& board, const Out& action) {
    const auto cleaned = [](std::string_view name) { return events::clean_session_name(name); };
    const std::string head =
        board.lead ? fmt::format("🧭 Le sous-chef « {} » veut", cleaned(*board.lead).value_or("?")) : "🧭 Le Chef veut";
    std::string quoted;
    if (!action.text.empty())
        if (std::string q = events::quote_lines(action.text); !q.empty()) quoted = "\n" + q;
    // A new agent's role and model lie in args and not in text, so they are added here for the
    // owner to see what the accord covers.
    std::string extra;
    if (action.kind == "agent_create" && action.args.is_object()) {
        if (auto role = action.args.find("role"); role != action.args.end() && role->is_string())
            extra += "\n\nRôle :\n" + events::quote_lines(role->get_ref<const std::string&>());
        if (auto model = action.args.find("modele"); model != action.args.end() && model->is_string())
            extra += "\nModèle : " + cleaned(model->get_ref<const std::string&>()).value_or("");
    }
    // An action without a gate still renders, with "?" as its motive.
    const std::string why = action.gate ? action.gate->why : "?";
    return fmt::format("{} {}{}{}\n\nAccord demandé : {}. Valable 24 h, une seule fois.", head, summary(action), quoted,
                       extra, why);
}

} // namespace dudove::chief::actions
