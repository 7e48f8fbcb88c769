// What the owner is shown of a site request: cleaned lines and reasons, look-alikes of well-known
// sites, the Google warning; and the manager's registry of pending site requests.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "browser/backend.hpp"
#include "browser/site_texts.hpp"
#include "browser/sites.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::browser;
using Kind = sites::Lookalike::Kind;

std::string times(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SiteTexts, CleanLineCutsAfterNCharacters) {
    EXPECT_EQ(sites::clean_line(times("é", 80), 80), times("é", 80));
    EXPECT_EQ(sites::clean_line(times("é", 81), 80), times("é", 80) + "…");
    // The cut counts what is left once trimmed.
    EXPECT_EQ(sites::clean_line("  " + times("a", 80) + " \n", 80), times("a", 80));
}

TEST(SiteTexts, CleanLineFlattensBreaksAndShowsHiddenCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\tb", "a b"},
        {"a\r\nb", "a b"},
        {"a\u2028b\u2029c\u0085d\x0b" "e\x0c" "f\rg", "a b c d e f g"},
        {"a\x01\x1f\x7f\u0080\u009fb", "ab"},       // other controls dropped
        {"pay\u200Bpal.com", "pay⟨U+200B⟩pal.com"},  // zero-width space
        {"\u202Emoc.lapyap", "⟨U+202E⟩moc.lapyap"},  // bidirectional override
        {" \t\n\u00A0 x \u3000", "x"},               // Unicode white space trimmed
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sites::clean_line(in, 80), out) << in;
}

TEST(SiteTexts, SanitizeLinesKeepsOneLineFeedPerBreak) {
    EXPECT_EQ(sites::sanitize_lines("a\r\nb\rc\u2028d\te\x07"), "a\nb\nc\nd e");
}

TEST(SiteTexts, CleanReason) {
    EXPECT_EQ(sites::clean_reason(""), "(aucune raison donnée)");
    EXPECT_EQ(sites::clean_reason(" \t\r\n\u2028\u00A0"), "(aucune raison donnée)");
    EXPECT_EQ(sites::clean_reason("\x01\x02"), "(aucune raison donnée)");
    EXPECT_EQ(sites::clean_reason(times("é", 300)), times("é", 300));
    EXPECT_EQ(sites::clean_reason(times("é", 301)), times("é", 300) + "…");
    EXPECT_EQ(sites::clean_reason("\n  first\r\n\tsecond\u2029third  \n"), "first\n second\nthird");
}

TEST(SiteTexts, SkeletonFoldsLettersThatReadAlike) {
    const std::pair<const char*, const char*> cases[] = {
        {"rnicrosoft", "mlcrosoft"}, {"MICROSOFT", "mlcrosoft"}, {"vvhatsapp", "whatsapp"},
        {"g00gle", "google"},        {"paypa1", "paypal"},       {"pay-pal", "paypal"},
        {"ama5on", "amason"},        {"a|b", "alb"},             {"rrnn", "rmn"}, // left to right, no overlap
        {"vvv", "wv"},               {"été", "été"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sites::skeleton(in), out) << in;
}

TEST(SiteTexts, Lookalike) {
    const std::pair<const char*, std::optional<sites::Lookalike>> cases[] = {
        {"rnicrosoft.com", sites::Lookalike{Kind::Confusable, "microsoft.com"}},
        {"paypa1.com", sites::Lookalike{Kind::Confusable, "paypal.com"}},
        {"login.vvhatsapp.net", sites::Lookalike{Kind::Confusable, "whatsapp.com"}},
        {"g00gle.co.uk", sites::Lookalike{Kind::Confusable, "google.com"}},
        {"githuub.com", sites::Lookalike{Kind::OneLetter, "github.com"}},
        {"amazn.com", sites::Lookalike{Kind::OneLetter, "amazon.com"}},
        {"paypal.fr", sites::Lookalike{Kind::SameName, "paypal.com"}},
        {"shop.netflix.co.uk", sites::Lookalike{Kind::SameName, "netflix.com"}},
        {"www.paypal.com", std::nullopt}, // under the brand's own domain
        {"example.com", std::nullopt},
        {"apples.org", sites::Lookalike{Kind::OneLetter, "apple.com"}},
        {"pple.com", sites::Lookalike{Kind::OneLetter, "apple.com"}},
        {"bank.com", std::nullopt},
    };
    for (const auto& [site, like] : cases) EXPECT_EQ(sites::lookalike(site), like) << site;
    // No well-known site looks like another one of the list.
    for (const char* brand : {"facebook.com", "instagram.com", "linkedin.com", "twitter.com", "google.com",
                              "outlook.com", "yahoo.com", "github.com", "gitlab.com", "microsoft.com", "apple.com",
                              "adobe.com", "amazon.com", "paypal.com", "stripe.com", "shopify.com", "netflix.com",
                              "youtube.com", "twitch.tv", "spotify.com", "whatsapp.com", "telegram.org", "slack.com",
                              "discord.com"})
        EXPECT_EQ(sites::lookalike(brand), std::nullopt) << brand;
}

TEST(SiteTexts, GoogleWarning) {
    EXPECT_EQ(sites::google_warning("example.com", true), std::nullopt);
    EXPECT_EQ(sites::google_warning("google", true), std::nullopt);
    EXPECT_EQ(sites::google_warning("google.fr", false),
              "⚠️ GOOGLE ENTIER : google.fr donne à l'agent Gmail, Drive, ton compte et tous les services Google. "
              "Refuse si un seul service suffit : qu'il demande son hôte (ex. calendar.google.com).");
    const std::string rest = " tout ton compte (Gmail, Drive…), pas seulement docs.google.com. L'agent ne peut "
                             "ouvrir que docs.google.com ; cette limite vient de Kestrune, pas Google, et ne couvre "
                             "pas tout : le JavaScript d'une page ouverte peut encore joindre les autres services.";
    EXPECT_EQ(sites::google_warning("docs.google.com", true),
              "⚠️ compte Google : Les cookies copiés (.google.com) ouvrent" + rest);
    EXPECT_EQ(sites::google_warning("docs.google.com", false),
              "⚠️ compte Google : Ta session Chrome (.google.com) ouvre" + rest);
    EXPECT_EQ(sites::google_warning("blog.google", true),
              "⚠️ site de Google : vérifie que l'agent en a vraiment besoin.");
}

TEST(SiteRequests, RegisteredUntilResolved) {
    test_support::TempDir dir;
    auto manager = sites::BrowserManager::with_backend({dir.path()}, std::make_shared<NullBackend>());
    const sites::SiteRequest request{"alpha", "example.com", "https://www.example.com/x", "pour lire", 42};
    EXPECT_EQ(manager->request_for("ap-1"), std::nullopt);
    manager->register_request("ap-1", request);
    manager->register_request("ap-2", {"beta", "other.org", "other.org", "(aucune raison donnée)", 43});
    EXPECT_EQ(manager->request_for("ap-1"), request);
    EXPECT_EQ(manager->request_for("ap-"), std::nullopt);

    manager->on_request_resolved("ap-1", false, "refused");
    EXPECT_EQ(manager->request_for("ap-1"), std::nullopt);
    manager->on_request_resolved("ap-1", true, "allowed"); // already gone: nothing happens
    ASSERT_TRUE(manager->request_for("ap-2"));
    EXPECT_EQ(manager->request_for("ap-2")->agent, "beta");
#ifdef __APPLE__
    EXPECT_FALSE(manager->copies());
#else
    EXPECT_TRUE(manager->copies());
#endif
}

} // namespace
