/*
 * Builds the texts the owner reads about a site request, and judges whether the site resembles a
 * well-known one. The functions keep no state of their own, and what they return to callers owns
 * its text. The look-alike check reduces the site to its registrable domain through the site
 * policy, then compares its first label with a table of brands by equality, folded shape and edit
 * distance. The Google warning depends on the scope the site rules give.
 */
#include "browser/site_texts.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "browser/site.hpp"
#include "common/text.hpp"
#include "base/outside_text.hpp"
#include "base/civil_time.hpp"

#include <fmt/format.h>

namespace dudove::browser::sites {

namespace text = common::text;

namespace {

constexpr std::size_t REASON_CHARS = 300;

// Well-known sites whose look-alikes deserve a word on the card, in the order they are tried:
// networks, search and mail, code hosting, software and hardware makers, shopping and payments,
// video, messaging and team work. Every name has at least five letters, so that one edit away
// stays a meaningful likeness.
constexpr std::array<std::string_view, 24> BRANDS = {
    "facebook.com", "instagram.com", "linkedin.com", "twitter.com", "google.com",  "outlook.com",
    "yahoo.com",    "github.com",    "gitlab.com",   "microsoft.com", "apple.com", "adobe.com",
    "amazon.com",   "paypal.com",    "stripe.com",   "shopify.com", "netflix.com", "youtube.com",
    "twitch.tv",    "spotify.com",   "whatsapp.com", "telegram.org", "slack.com",  "discord.com",
};

// Google's sign-in cookies live on this registrable domain.
constexpr std::string_view GOOGLE_COOKIE_DOMAIN = ".google.com";
// A single Google service the agent could ask for instead of the whole of Google.
constexpr std::string_view GOOGLE_SERVICE_EXAMPLE = "calendar.google.com";

// Without a dot, `find` gives npos and the whole name is the label. The result is a view into the
// argument, which must outlive it.
std::string_view label_of(std::string_view name) { return name.substr(0, name.find('.')); }

// Levenshtein distance over characters.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Decoded first, so that a character of several bytes counts as one edit and not as one per
    // byte.
    const std::u32string x = text::to_u32(a);
    const std::u32string y = text::to_u32(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        // One row stands for the whole table: before cell j is overwritten it holds the cost from
        // the line above, and `diagonal` keeps the one above and to the left. For "gogle" and
        // "google" the last cell ends at 1, one inserted letter.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

} // namespace

std::string clean_reason(std::string_view reason) {
    const std::string cleaned = base::outside_text::sanitize_lines(reason);
    // A view into `cleaned`, which must stay a named local until the cut text has been made.
    const std::string_view trimmed = text::trim(cleaned);
    if (trimmed.empty()) return "(aucune raison donnée)";
    return text::cut_then(trimmed, REASON_CHARS);
}

std::string skeleton(std::string_view label) {
    // Pairs are folded after lower-casing, so "RN" counts too, and before hyphens are dropped, so
    // "r-n" ends as "rn" and not "m".
    const std::string folded = text::replace_all(text::replace_all(text::ascii_lower(label), "rn", "m"), "vv", "w");
    std::string out;
    out.reserve(folded.size());
    for (char c : folded) {
        switch (c) {
        case '-': break;
        case '0': out += 'o'; break;
        // The result is a key for comparison, not a readable name: "linkedin" gives "llnkedln".
        // Both sides must be folded before they are compared.
        case '1':
        case 'i':
        case '|': out += 'l'; break;
        case '5': out += 's'; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<Lookalike> lookalike(std::string_view site) {
    // "login.g00gle.com" is judged as "g00gle.com"; a site with no registrable domain is compared
    // as it stands.
    const std::string name = site::policy().registrable(site).value_or(std::string(site));
    const std::string_view label = label_of(name);
    const std::string shape = skeleton(label);
    // Both wait for the end of the loop, since a later brand may still match exactly or be
    // confusable. Within each kind the first brand in table order is kept.
    std::optional<std::string_view> same_name, one_letter;
    for (std::string_view brand : BRANDS) {
        if (name == brand) return std::nullopt;
        const std::string_view brand_label = label_of(brand);
        if (label == brand_label) {
            if (!same_name) same_name = brand;
            continue;
        }
        // Returned ahead of the weaker kinds: "paypa1" is also one edit from "paypal", yet it is
        // reported as Confusable.
        if (shape == skeleton(brand_label)) return Lookalike{Lookalike::Kind::Confusable, std::string(brand)};
        if (!one_letter && text::scalar_count(brand_label) >= 5 && edit_distance(label, brand_label) == 1)
            one_letter = brand;
    }
    if (one_letter) return Lookalike{Lookalike::Kind::OneLetter, std::string(*one_letter)};
    if (same_name) return Lookalike{Lookalike::Kind::SameName, std::string(*same_name)};
    return std::nullopt;
}

std::optional<std::string> google_warning(std::string_view site, bool copies) {
    const auto scope = site::google_scope(site);
    if (!scope) return std::nullopt;
    const std::string s(site);
    switch (*scope) {
    case site::GoogleScope::Registrable:
        return "⚠️ GOOGLE ENTIER : " + s +
               " donne à l'agent Gmail, Drive, ton compte et tous les services Google. Refuse si un seul service "
               "suffit : qu'il demande son hôte (ex. " +
               std::string(GOOGLE_SERVICE_EXAMPLE) + ").";
    case site::GoogleScope::Under: {
        // `copies` changes this opening alone; the limits stated after it are the same for both
        // kinds of backend.
        const std::string opening = copies ? "Les cookies copiés (" + std::string(GOOGLE_COOKIE_DOMAIN) + ") ouvrent"
                                           : "Ta session Chrome (" + std::string(GOOGLE_COOKIE_DOMAIN) + ") ouvre";
        return "⚠️ compte Google : " + opening + " tout ton compte (Gmail, Drive…), pas seulement " + s +
               ". L'agent ne peut ouvrir que " + s +
               " ; cette limite vient de Kestrune, pas Google, et ne couvre pas tout : le JavaScript d'une page "
               "ouverte peut encore joindre les autres services.";
    }
    case site::GoogleScope::GoogleTld: return "⚠️ site de Google : vérifie que l'agent en a vraiment besoin.";
    }
    return std::nullopt;
}

std::string date_label(std::int64_t ms) {
    const auto c = clock::to_civil(ms, *clock::Local::shared());
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

} // namespace dudove::browser::sites
