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

} // namespace
