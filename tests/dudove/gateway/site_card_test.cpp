// The Telegram card asking the owner to let an agent use a signed-in site, byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "gateway/site_card.hpp"
#include "telegram_html.hpp"

namespace {

using dudove::telegram::texts::browser_site_request_html_for;

// The expected cards are joined from blocks in a fixed order: head, notes about the domain, this
// account warning, the quoted reason, then the ending for the copy mode. Each block after the head
// brings its own leading line feed, so a block that is left out leaves no blank line behind.
const std::string ACCOUNT = "\n<b>ce site donne accès à ton compte — n'accepte que si tu sais pourquoi</b>"
                            "\n<i>Raison donnée par l'agent (ce n'est pas toi qui parles) :</i>";
const std::string COPIED = "\nAu ✅ : les connexions de ce site seront copiées depuis ton Chrome (Mac allumé) et "
                           "réservées à cet agent.\n<i>sans réponse en 30 min → refus</i>";
// The last argument of browser_site_request_html_for picks the ending: true gives COPIED, false
// gives this one, where the logins stay in the owner's Chrome.
const std::string OWN_CHROME = "\nAu ✅ : ce site sera autorisé pour cet agent dans ton Chrome (rien n'est copié)."
                               "\n<i>sans réponse en 30 min → refus</i>";

// Escapes nothing, so a test whose agent name holds angle brackets must pass the name already
// escaped.
std::string head(std::string_view name, std::string_view domain) {
    return "🌐 <b>" + std::string(name) + " veut utiliser ton compte</b> <code>" + std::string(domain) + "</code>";
}

// A nullopt from check means it found nothing to report; any other result fails the test and
// prints the whole card.
void expect_valid_html(const std::string& card) {
    EXPECT_EQ(test_support::telegram_html::check(card), std::nullopt) << card;
}

TEST(SiteCard, PlainDomainWithAnotherRequestedSiteAndAReasonOnSeveralLines) {
    // Each oddity of the input leaves its trace in the result. The blanks around the address go, a
    // carriage return with its line feed makes one break, the tab becomes a space, the empty line
    // stays as a bare "│ ", and the final line feed adds no line. The 35-character run after "clé"
    // comes out as the mask.
    const std::string card = browser_site_request_html_for(
        "Al<pha>", "example.org", "  https://www.example.org/login?a=1&b=2\n",
        "Lire la facture <du mois>\r\npuis la télécharger\tvite\n\nclé ABCdef0123456789ABCdef0123456789xyz\n", true);
    EXPECT_EQ(card, head("Al&lt;pha&gt;", "example.org") +
                        "\ndemandé : <code>https://www.example.org/login?a=1&amp;b=2</code> → domaine accordé : "
                        "<code>example.org</code>" +
                        ACCOUNT +
                        "\n│ Lire la facture &lt;du mois&gt;"
                        "\n│ puis la télécharger vite"
                        "\n│ "
                        "\n│ clé «…masqué…»" +
                        COPIED);
    expect_valid_html(card);
}

TEST(SiteCard, RequestedSiteEqualToTheDomainIsNotRepeated) {
    // The comparison ignores case and outer spaces, and an empty request counts as no difference,
    // so the "demandé" line is left out in all three cases.
    for (const char* requested : {"EXAMPLE.org", " example.org ", ""})
        EXPECT_EQ(browser_site_request_html_for("Alpha", "example.org", requested, "x", false),
                  head("Alpha", "example.org") + ACCOUNT + "\n│ x" + OWN_CHROME)
            << requested;
}

TEST(SiteCard, InternationalDomainShownInUnicodeWithBothWarnings) {
    // "аpple.com" with a Cyrillic "а".
    const std::string card = browser_site_request_html_for("Alpha", "xn--pple-43d.com", "xn--pple-43d.com", "", false);
    // The head keeps the ASCII "xn--" form and the note adds the Unicode one, so the owner sees
    // both. An empty reason is replaced by a placeholder line.
    EXPECT_EQ(card, head("Alpha", "xn--pple-43d.com") +
                        "\n⚠️ nom de domaine international : <code>\u0430pple.com</code>"
                        "\n⚠️ vérifie lettre par lettre : un faux site peut imiter un vrai avec des lettres d'un "
                        "autre alphabet" +
                        ACCOUNT + "\n│ (aucune raison donnée)" + OWN_CHROME);
    expect_valid_html(card);
}

TEST(SiteCard, LookalikeLines) {
    // The digit 1 standing for the letter l earns the stronger ⚠️ sign, while another extension or
    // one extra u only gets ℹ️. A domain close to no known name gets no line at all.
    const std::pair<const char*, std::string> cases[] = {
        {"paypal.fr", "\nℹ️ même nom que <code>paypal.com</code>, autre extension"},
        {"paypa1.com",
         "\n⚠️ ressemble à <code>paypal.com</code> (lettres faciles à confondre) — vérifie que c'est bien le site "
         "voulu"},
        {"githuub.com", "\nℹ️ ressemble à <code>github.com</code> (une lettre de différence)"},
        {"example.com", ""},
    };
    for (const auto& [domain, line] : cases)
        EXPECT_EQ(browser_site_request_html_for("Alpha", domain, domain, "r", true),
                  head("Alpha", domain) + line + ACCOUNT + "\n│ r" + COPIED)
            << domain;
}

TEST(SiteCard, GoogleWarningsFollowTheCopyMode) {
    const std::string under_tail = " tout ton compte (Gmail, Drive…), pas seulement docs.google.com. L'agent ne peut "
                                   "ouvrir que docs.google.com ; cette limite vient de Kestrune, pas Google, et ne "
                                   "couvre pas tout : le JavaScript d'une page ouverte peut encore joindre les autres "
                                   "services.</b>";
    // A single Google host is warned about in both modes, with only the start of the sentence
    // changing: copied cookies when true, the live Chrome session when false.
    EXPECT_EQ(browser_site_request_html_for("Alpha", "docs.google.com", "docs.google.com", "r", true),
              head("Alpha", "docs.google.com") + "\n<b>⚠️ compte Google : Les cookies copiés (.google.com) ouvrent" +
                  under_tail + ACCOUNT + "\n│ r" + COPIED);
    EXPECT_EQ(browser_site_request_html_for("Alpha", "docs.google.com", "docs.google.com", "r", false),
              head("Alpha", "docs.google.com") + "\n<b>⚠️ compte Google : Ta session Chrome (.google.com) ouvre" +
                  under_tail + ACCOUNT + "\n│ r" + OWN_CHROME);
    const std::string whole = "\n<b>⚠️ GOOGLE ENTIER : google.com donne à l'agent Gmail, Drive, ton compte et tous les "
                              "services Google. Refuse si un seul service suffit : qu'il demande son hôte (ex. "
                              "calendar.google.com).</b>";
    // The bare google.com has its own warning, the same in both modes. The scheme alone makes the
    // request differ from the domain, so the "demandé" line comes back, ahead of the warning.
    EXPECT_EQ(browser_site_request_html_for("Alpha", "google.com", "https://google.com", "r", true),
              head("Alpha", "google.com") +
                  "\ndemandé : <code>https://google.com</code> → domaine accordé : <code>google.com</code>" + whole +
                  ACCOUNT + "\n│ r" + COPIED);
    EXPECT_EQ(browser_site_request_html_for("Alpha", "google.com", "google.com", "r", false),
              head("Alpha", "google.com") + whole + ACCOUNT + "\n│ r" + OWN_CHROME);
}

TEST(SiteCard, AgentNameRevealedAndCutWithoutEllipsis) {
    const std::string card =
        browser_site_request_html_for("A\u200B" + std::string(120, 'b'), "example.org", "", "r", true);
    // The name is cut after the hidden character is made visible: 1 for "A", 8 for the marker and
    // 91 for the "b"s make 100 units.
    const std::string name = "A⟨U+200B⟩" + std::string(91, 'b'); // the marker counts 8 units
    EXPECT_EQ(card, head(name, "example.org") + ACCOUNT + "\n│ r" + COPIED);
}

} // namespace
