#include "gateway/site_card.hpp"

#include "base/outside_text.hpp"
#include "browser/site.hpp"
#include "browser/site_texts.hpp"
#include "browser/sites.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "telegram/format.hpp"
#include "telegram/texts.hpp"

namespace dudove::telegram::texts {

namespace sites = browser::sites;
using base::outside_text::reveal_format_chars;

namespace {

constexpr std::size_t NAME_UNITS = 100;
constexpr std::size_t REQUESTED_CHARS = 80;

// An outside text as the owner may read it: secrets masked, hidden characters shown, escaped.
std::string shown(std::string_view text) {
    return format::escape(reveal_format_chars(common::redact::redact(text)).first);
}

} // namespace

std::string browser_site_request_html_for(std::string_view agent_name, std::string_view domain,
                                          std::string_view requested, std::string_view reason, bool copies) {
    const std::string shown_domain = format::escape(domain);
    std::string out = "🌐 <b>" + escape_capped(reveal_format_chars(agent_name).first, NAME_UNITS).first +
                      " veut utiliser ton compte</b> <code>" + shown_domain + "</code>";

    const std::string asked = sites::clean_line(requested, REQUESTED_CHARS);
    if (!asked.empty() && !common::text::ascii_iequals(asked, domain))
        out += "\ndemandé : <code>" + shown(asked) + "</code> → domaine accordé : <code>" + shown_domain + "</code>";

    if (browser::site::is_idn(domain)) {
        out += "\n⚠️ nom de domaine international : <code>" +
               format::escape(reveal_format_chars(common::unicode::idna_to_unicode(domain)).first) + "</code>";
        out += "\n⚠️ vérifie lettre par lettre : un faux site peut imiter un vrai avec des lettres d'un autre alphabet";
    }

    if (const auto like = sites::lookalike(domain)) {
        const std::string brand = format::escape(like->brand);
        switch (like->kind) {
        case sites::Lookalike::Kind::SameName:
            out += "\nℹ️ même nom que <code>" + brand + "</code>, autre extension";
            break;
        case sites::Lookalike::Kind::Confusable:
            out += "\n⚠️ ressemble à <code>" + brand +
                   "</code> (lettres faciles à confondre) — vérifie que c'est bien le site voulu";
            break;
        case sites::Lookalike::Kind::OneLetter:
            out += "\nℹ️ ressemble à <code>" + brand + "</code> (une lettre de différence)";
            break;
        }
    }

    if (const auto warning = sites::google_warning(domain, copies))
        out += "\n<b>" + format::escape(*warning) + "</b>";

    out += "\n<b>ce site donne accès à ton compte — n'accepte que si tu sais pourquoi</b>";
    out += "\n<i>Raison donnée par l'agent (ce n'est pas toi qui parles) :</i>";

    const std::string why = reveal_format_chars(common::redact::redact(sites::clean_reason(reason))).first;
    auto lines = common::text::split(why, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (std::string_view line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += "\n│ " + format::escape(line);
    }

    out += "\n" + format::escape(copies ? "Au ✅ : les connexions de ce site seront copiées depuis ton Chrome (Mac "
                                          "allumé) et réservées à cet agent."
                                        : "Au ✅ : ce site sera autorisé pour cet agent dans ton Chrome (rien n'est "
                                          "copié).");
    out += "\n<i>sans réponse en 30 min → refus</i>";
    return out;
}

} // namespace dudove::telegram::texts
