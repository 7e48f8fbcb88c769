// The site policy over the compiled-in Public Suffix List snapshot.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/site.hpp"
#include "base/host.hpp"

namespace {

namespace site = dudove::browser::site;

TEST(SitePolicy, SnapshotHoldsTheWholeList) {
    const auto& p = site::policy();
    EXPECT_GT(p.rule_count(), 9000u);
    EXPECT_EQ(p.exception_count(), 8u);
    EXPECT_GT(p.wildcard_count(), 100u);
}

TEST(SitePolicy, RegistrableDomain) {
    struct Case {
        const char* host;
        std::optional<std::string> registrable;
    };
    const Case cases[] = {
        {"www.example.com", "example.com"},
        {"example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},       // two-label suffix
        {"..WWW.Example.COM", "example.com"},          // leading dots dropped, ASCII lower-cased
        {"deep.foo.bar.ck", "foo.bar.ck"},             // *.ck: every label under ck is a suffix
        {"bar.ck", std::nullopt},
        {"a.www.ck", "www.ck"},                        // !www.ck: the exception is registrable
        {"www.ck", "www.ck"},
        {"shop.city.kawasaki.jp", "city.kawasaki.jp"}, // exception under a wildcard
        {"foo.kawasaki.jp", std::nullopt},
        {"x.foo.kawasaki.jp", "x.foo.kawasaki.jp"},
        {"shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},  // an internationalised rule, in punycode
        {"xn--55qx5d.cn", std::nullopt},
        {"a.b.example.zzzz", "example.zzzz"},          // unknown top-level label
        {"example.zzzz", "example.zzzz"},
        {"co.uk", std::nullopt},                       // bare suffixes
        {"com", std::nullopt},
        {"zzzz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(site::policy().registrable(c.host), c.registrable) << c.host;
}

TEST(SitePolicy, BuildRefusesATooShortListAndReadsTheThreeRuleForms) {
    EXPECT_EQ(site::build("com\nnet\n").error(), "psl.txt trop petite");
    std::string text = "// comment\r\n\r\n  *.wild  \r\n!keep.wild\n";
    for (int i = 0; i < 1000; ++i) text += "t" + std::to_string(i) + "\n";
    auto p = site::build(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rule_count(), 1000u);
    EXPECT_EQ(p->wildcard_count(), 1u);
    EXPECT_EQ(p->exception_count(), 1u);
    EXPECT_EQ(p->registrable("a.b.wild"), "a.b.wild");
    EXPECT_EQ(p->registrable("a.keep.wild"), "keep.wild");
    EXPECT_EQ(p->registrable("a.b.t7"), "b.t7");
}

TEST(SitePolicy, FirstUseFromManyThreadsBuildsOnePolicy) {
    std::vector<const site::Policy*> seen(8);
    std::vector<std::optional<std::string>> answers(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                seen[i] = &site::policy();
                answers[i] = seen[i]->registrable("x.example.co.uk");
            });
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(answers[i], "example.co.uk");
    }
}

TEST(SiteNames, HostSyntax) {
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},
        {"a-b.c0.io", true},
        {"example", false},            // one label
        {"Example.com", false},        // upper case
        {"-a.com", false},
        {"a-.com", false},
        {"a..com", false},
        {".com", false},
        {"a_b.com", false},
        {"café.fr", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         true}, // 253 bytes
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
         false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(dudove::base::host::label_syntax_ok(host), ok) << host;
}

TEST(SiteNames, IsIdn) {
    const std::pair<const char*, bool> cases[] = {
        {"café.fr", true},
        {"xn--caf-dma.fr", true},
        {"shop.XN--CAF-DMA.fr", true}, // any case
        {"xn--.com", true},            // four characters are enough
        {"example.com", false},
        {"xnxx.com", false},
        {"a.bxn--c.com", false},       // "xn--" not at a label's start
        {"xn-.com", false},
        {"", false},
    };
    for (const auto& [host, idn] : cases) EXPECT_EQ(site::is_idn(host), idn) << host;
}

TEST(SiteNames, GoogleScope) {
    using enum site::GoogleScope;
    const std::pair<const char*, std::optional<site::GoogleScope>> cases[] = {
        {"google.com", Registrable},
        {"google.co.uk", Registrable},
        {"docs.google.com", Under},
        {"a.b.google.fr", Under},
        {"blog.google", GoogleTld},
        {"google", std::nullopt}, // a bare suffix
        {"mygoogle.com", std::nullopt},
        {"google.example.com", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& [host, scope] : cases) EXPECT_EQ(site::google_scope(host), scope) << host;
    EXPECT_TRUE(site::is_google_registrable("google.de"));
    EXPECT_FALSE(site::is_google_registrable("googles.de"));
    EXPECT_FALSE(site::is_google_registrable("blog.google"));
}

TEST(SiteNames, NormalizeSite) {
    using K = site::SiteError::Kind;
    struct Case {
        std::string text;
        std::optional<std::string> site; // none: refused with `kind`
        K kind = K::Invalid;
    };
    const Case cases[] = {
        {" HTTPS://WWW.Example.CO.UK:8443/x?y", "example.co.uk"},
        {"example.co.uk", "example.co.uk"},
        {"a.b.c.example.com", "example.com"},
        {"deep.shop.example.co.uk", "example.co.uk"},
        {"Example.COM.", "example.com"},
        {"example.zzzz", "example.zzzz"},
        {"x.example.zzzz", "example.zzzz"},
        {"http://user@example.com/", "example.com"},
        {"café.fr", "xn--caf-dma.fr"},
        {"calendar.google.com", "calendar.google.com"}, // Google: the host asked for
        {"https://docs.google.co.uk/x", "docs.google.co.uk"},
        {"blog.google", "blog.google"},
        {"0x7f.1", std::nullopt, K::Ip},
        {"127.0.0.1", std::nullopt, K::Ip},
        {"2130706433", std::nullopt, K::Ip},
        {"0x7f000001", std::nullopt, K::Ip},
        {"https://[::1]/", std::nullopt, K::Ip},
        {"http://192.168.0.1:8080/", std::nullopt, K::Ip},
        {"foo.0x1f", std::nullopt, K::Invalid}, // the URL parser refuses a name ending in a number
        {"foo.1-2", std::nullopt, K::Ip},       // a last label without a letter
        {"foo.123a", "foo.123a"},
        {"[::1]", std::nullopt, K::Invalid},
        {"co.uk", std::nullopt, K::PublicSuffix},
        {"com", std::nullopt, K::PublicSuffix},
        {"zzzz", std::nullopt, K::PublicSuffix},
        {"https://co.uk/", std::nullopt, K::PublicSuffix},
        {"ex_ample", std::nullopt, K::Invalid},
        {"localhost", std::nullopt, K::Local},
        {"a.localhost", std::nullopt, K::Local},
        {"printer.local", std::nullopt, K::Local},
        {"nas.home.arpa", std::nullopt, K::Local},
        {"https://intranet.lan/", std::nullopt, K::Local},
        {"", std::nullopt, K::Invalid},
        {"   ", std::nullopt, K::Invalid},
        {"*.example.com", std::nullopt, K::Invalid},
        {"exa mple.com", std::nullopt, K::Invalid},
        {"example.com\u00a0x", std::nullopt, K::Invalid},
        {"example.com\u2028", "example.com"}, // trimmed: White_Space at the end
        {"a\u2028b.com", std::nullopt, K::Invalid},
        {"user@example.com", std::nullopt, K::Invalid},
        {"example.com:8080", std::nullopt, K::Invalid},
        {"example.com/path", std::nullopt, K::Invalid},
        {"example.com?q", std::nullopt, K::Invalid},
        {"ex%61mple.com", std::nullopt, K::Invalid},
        {"ftp://example.com/", std::nullopt, K::Invalid},
        {"https://", std::nullopt, K::Invalid},
        {"https://exa mple.com/", std::nullopt, K::Invalid},
        {std::string(2049, 'a'), std::nullopt, K::Invalid},
    };
    for (const auto& c : cases) {
        const auto got = site::normalize_site(c.text);
        if (c.site) {
            EXPECT_EQ(got, *c.site) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text << " → " << *got;
            EXPECT_EQ(got.error().kind, c.kind) << c.text;
        }
    }
    EXPECT_EQ(site::normalize_site("0x7f.1").error().reason(), "adresse IP refusée");
    EXPECT_EQ(site::normalize_site("[::1]").error().reason(), "nom de site invalide");
    EXPECT_EQ(site::normalize_site("co.uk").error().reason(), "suffixe public (couvrirait tous les sites en dessous)");
    EXPECT_EQ(site::normalize_site("a.localhost").error().reason(), "adresse locale refusée");
}

TEST(SiteNames, DenyListRefusesUnderAboveAndBeside) {
    const std::pair<const char*, const char*> cases[] = {
        {"appleid.apple.com", "identifiant Apple"},
        {"x.appleid.apple.com", "identifiant Apple"},   // a sub-domain of the listed host
        {"apple.com", "identifiant Apple"},             // a parent of it
        {"www.apple.com", "identifiant Apple"},         // another host of its registrable domain
        {"https://mail.proton.me/u/0", "messagerie chiffrée Proton"},
        {"outlook.fr", "compte Microsoft (Outlook, domaines pays)"}, // a pattern, any suffix
        {"www.youtube.co.uk", "compte Google (YouTube, domaines pays)"},
        {"mail.google.com", "compte Google (Gmail, Drive, compte, paiement, administration)"},
        {"accounts.google.de", "compte Google (Gmail, Drive, compte, paiement, administration)"},
        {"x.drive.google.com", "compte Google (Gmail, Drive, compte, paiement, administration)"},
        {"google.com", "compte Google (Gmail, Drive, compte, paiement, administration)"}, // the bare domain
    };
    for (const auto& [text, reason] : cases) {
        const auto got = site::normalize_site(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().kind, site::SiteError::Kind::Denied) << text;
        EXPECT_EQ(got.error().reason(), std::string("site jamais autorisé : ") + reason) << text;
    }
    // Only the listed bare Google domain is refused; Google's other hosts stay hosts.
    EXPECT_EQ(site::normalize_site("google.co.uk"), "google.co.uk");
    EXPECT_EQ(site::normalize_site("www.google.com"), "www.google.com");
    EXPECT_EQ(site::normalize_site("notoutlook.fr"), "notoutlook.fr");
}

TEST(SiteNames, CookieRules) {
    const struct {
        const char* domain;
        bool host_only;
        const char* site;
        bool in;
    } cases[] = {
        {"example.com", false, "example.com", true},
        {"www.example.com", true, "example.com", true},    // under the site
        {"example.com", false, "calendar.example.com", true}, // the site's registrable domain
        {"example.com", true, "calendar.example.com", false}, // the same, host-only
        {"co.uk", false, "example.co.uk", false},           // a public suffix
        {"uk", false, "example.co.uk", false},
        {"other.com", false, "example.com", false},
        {"ample.com", false, "example.com", false},
        {"b.example.com", false, "a.b.example.com", true},
        {"a.example.com", false, "b.example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(site::cookie_in_site(c.domain, c.host_only, c.site), c.in) << c.domain << " / " << c.site;

    const std::pair<const char*, bool> blocked[] = {
        {"appleid.apple.com", true},
        {".x.appleid.apple.com", true},
        {"APPLE.com", false},       // parents of a listed host keep their cookies
        {"www.apple.com", false},   // and so do its other hosts
        {"outlook.de", true},       // a pattern
        {"accounts.google.com", true},
        {".mail.google.co.uk", true},
        {"google.com", false},      // the bare Google domain is for sites, not cookies
        {"calendar.google.com", false},
        {"example.com", false},
    };
    for (const auto& [domain, refused] : blocked)
        EXPECT_EQ(site::is_blocked_cookie_domain(domain), refused) << domain;
}

TEST(SitePolicy, ShippedDenyListAndItsFormChecks) {
    const auto& p = site::policy();
    int sites = 0, patterns = 0, tlds = 0;
    for (const auto& b : p.blocked()) {
        sites += b.form == site::Blocked::Form::Site;
        patterns += b.form == site::Blocked::Form::Pattern;
        tlds += b.form == site::Blocked::Form::Tld;
    }
    EXPECT_EQ(sites, 22);
    EXPECT_EQ(patterns, 2);
    EXPECT_EQ(tlds, 0);

    std::string psl;
    for (int i = 0; i < 1000; ++i) psl += "t" + std::to_string(i) + "\n";
    psl += "com\nexample\n";
    const auto google = std::string(R"("google": {"denied_hosts": ["mail"], "denied_bare": []})");
    const auto with = [&](const std::string& entries, const std::string& g) {
        return site::build(psl, "{\"sites\": [" + entries + "]" + (g.empty() ? "" : ", " + g) + "}");
    };
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"site": "Bad.com"})", "entrée D1 invalide : Bad.com"},
        {R"({"pattern": "x"})", "motif D1 invalide"},
        {R"({"pattern": "a.b.*"})", "motif D1 invalide : a.b.*"},
        {R"({"tld": "9x"})", "TLD D1 invalide : 9x"},
        {R"({"tld": "a.b"})", "TLD D1 invalide : a.b"},
        {R"({"reason": "r"})", "entrée D1 sans forme connue"},
    };
    for (const auto& [entry, text] : refusals) EXPECT_EQ(with(entry, google).error(), text) << entry;
    EXPECT_EQ(with("", google).error(), "blocked-sites.json vide");
    EXPECT_EQ(with(R"({"site": "a.com"})", "").error(), "bloc google de D1 incomplet");
    EXPECT_EQ(with(R"({"site": "a.com"})", R"("google": {"denied_hosts": [1], "denied_bare": []})").error(),
              "bloc google de D1 invalide");
    EXPECT_EQ(site::build(psl, "{").error(), "blocked-sites.json illisible");
    EXPECT_EQ(site::build(psl, R"({"sites": {}})").error(), "blocked-sites.json sans sites");

    // Defaults of the reasons, and a top-level label entry.
    auto built = with(R"({"site": "a.com"}, {"tld": "example"})", google);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->blocked_hit("x.a.com"), "site sensible");
    EXPECT_EQ(built->pattern_hit("shop.example"), "site sensible");
    EXPECT_EQ(built->pattern_hit("example"), "site sensible"); // no registrable domain: the label alone
    EXPECT_EQ(built->google_reason(), "compte Google");
    EXPECT_EQ(built->blocked_hit("b.com"), std::nullopt);
}

} // namespace
