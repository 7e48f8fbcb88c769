// The cookie vault: its files, intake of copies, the marks, masking and the DevTools form.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/files.hpp"
#include "browser/vault.hpp"
#include "common/crypto.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;

constexpr std::int64_t NOW = 1'760'000'000'000;

b::PlainCookie cookie(std::string name, std::string value, std::string domain = ".example.com",
                      std::string path = "/", bool host_only = false) {
    return {std::move(name), std::move(value), std::move(domain), std::move(path), true, true, "lax", host_only,
            false, 1893456000.0};
}

class VaultTest : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "browser"; }
    b::Vault load() {
        auto v = b::Vault::load_or_create(dir());
        EXPECT_TRUE(v) << (v ? "" : v.error().text);
        return std::move(*v);
    }
    std::vector<std::string> quarantined() const {
        std::vector<std::string> out;
        if (fs::exists(dir() / "quarantine"))
            for (auto& e : fs::directory_iterator(dir() / "quarantine")) out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(VaultTest, FirstStartMakesOnlyTheKey) {
    test_support::LogCapture logs;
    auto vault = load();
    EXPECT_EQ(fs::file_size(dir() / "vault.key"), 32u);
    EXPECT_EQ(mode_of(dir() / "vault.key"), 0600u);
    EXPECT_EQ(logs.count("navigateur: clé du coffre créée"), 1u);
    EXPECT_TRUE(vault.site_copies().empty());
    EXPECT_TRUE(vault.marks().empty());
    EXPECT_FALSE(fs::exists(dir() / "vault.bin"));
    EXPECT_FALSE(fs::exists(dir() / "marks.json"));
}

TEST_F(VaultTest, CopiesAndMarksSurviveARestartAndEveryWriteDrawsANonce) {
    {
        auto vault = load();
        ASSERT_TRUE(vault.accept("example.com", NOW - 10, {cookie("a", "1")}, NOW));
    }
    const std::string first = slurp(dir() / "vault.bin");
    EXPECT_EQ(mode_of(dir() / "vault.bin"), 0600u);
    EXPECT_EQ(mode_of(dir() / "marks.json"), 0600u);
    EXPECT_EQ(slurp(dir() / "marks.json"), "{\n  \"example.com\": " + std::to_string(NOW - 10) + "\n}");
    auto vault = load();
    ASSERT_EQ(vault.site_copies().size(), 1u);
    EXPECT_EQ(vault.site_copies().at("example.com"), (b::SiteCopy{NOW - 10, NOW, {cookie("a", "1")}}));
    EXPECT_EQ(vault.marks().at("example.com"), NOW - 10);
    ASSERT_TRUE(vault.persist(vault.site_copies()));
    const std::string second = slurp(dir() / "vault.bin");
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_EQ(first.find("\"a\""), std::string::npos);
}

TEST_F(VaultTest, UnusableVaultFilesAreSetAside) {
    (void)load();
    const std::string key = slurp(dir() / "vault.key");
    // Too short to be a vault: quarantined, key kept.
    spit(dir() / "vault.bin", std::string(27, 'x'));
    ::chmod((dir() / "vault.bin").c_str(), 0600);
    {
        test_support::LogCapture logs;
        auto vault = load();
        EXPECT_EQ(logs.count("navigateur: coffre indéchiffrable (autre clé ou altéré) — quarantaine, coffre vide"), 1u);
        EXPECT_TRUE(vault.site_copies().empty());
    }
    EXPECT_EQ(slurp(dir() / "vault.key"), key);
    ASSERT_EQ(quarantined().size(), 1u);
    EXPECT_TRUE(quarantined()[0].starts_with("vault.bin.bad-"));
    // Decrypts, but is no vault: the key is renewed too.
    const std::string nonce(12, '\x07');
    auto sealed = common::crypto::aes256gcm_seal(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32),
        std::span<const std::uint8_t, 12>(reinterpret_cast<const std::uint8_t*>(nonce.data()), 12),
        b::seal::shared().vault_label, R"({"other":1})");
    spit(dir() / "vault.bin", nonce + *sealed);
    ::chmod((dir() / "vault.bin").c_str(), 0600);
    {
        test_support::LogCapture logs;
        (void)load();
        EXPECT_EQ(logs.count("navigateur: coffre déchiffré mais illisible"), 1u);
    }
    EXPECT_NE(slurp(dir() / "vault.key"), key);
    EXPECT_EQ(quarantined().size(), 2u);
    EXPECT_FALSE(fs::exists(dir() / "vault.bin"));
}

TEST_F(VaultTest, DatesOfCopies) {
    auto vault = load();
    auto err = [](const auto& r) { return r ? std::string("accepté") : r.error().text(); };
    EXPECT_EQ(err(vault.accept("example.com", NOW + 300'001, {}, NOW)), "copie refusée : copie datée du futur");
    EXPECT_EQ(err(vault.accept("Example.com", NOW, {}, NOW)), "copie refusée : site");
    EXPECT_EQ(err(vault.accept("www.example.com", NOW, {}, NOW)), "copie refusée : site");
    EXPECT_EQ(err(vault.accept("example.com", NOW + 300'000, {cookie("a", "1")}, NOW)), "accepté");
    EXPECT_EQ(err(vault.accept("example.com", NOW + 300'000, {}, NOW)), "copie plus ancienne que celle gardée");
    // The mark survives the wipe.
    ASSERT_TRUE(vault.wipe());
    EXPECT_TRUE(vault.site_copies().empty());
    EXPECT_EQ(err(vault.accept("example.com", NOW, {}, NOW)), "copie plus ancienne que celle gardée");
    EXPECT_EQ(err(vault.accept("example.com", NOW + 300'001, {}, NOW + 1)), "accepté");
    // A copy whose cookies are all dropped is still stored.
    EXPECT_TRUE(vault.site_copies().at("example.com").cookies.empty());
    EXPECT_EQ(vault.marks().at("example.com"), NOW + 300'001);
}

TEST_F(VaultTest, SiftingTheCookies) {
    auto vault = load();
    std::vector<b::PlainCookie> many;
    for (int i = 0; i < 600; ++i) many.push_back(cookie("c" + std::to_string(i), "v"));
    auto big = vault.accept("example.com", NOW - 100, many, NOW);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kept, 500u);
    EXPECT_EQ(big->dropped, 100u);

    const std::vector<b::PlainCookie> mixed{
        cookie("a", "1", ".Example.COM"),
        cookie("a", "2", "example.com"),          // differs from the first by its dot alone: kept
        cookie("a", "3", "example.com"),          // same triple as the second: dropped
        cookie("b", "1", "example.com", ""),      // no path
        cookie("b", "2", "example.com", "x"),     // path not from the root
        cookie("b", "3", "ex ample.com"),         // a character outside the labels
        cookie("b", "4", "example..com"),         // an empty label
        cookie("b", "5", "other.com"),            // another site
        cookie("", "6"),                          // no name
        cookie(std::string(257, 'n'), "7"),       // name too long
        cookie("b", std::string(4097, 'v')),      // value too long
        cookie("c", std::string(4096, 'v')),
    };
    auto sifted = vault.accept("example.com", NOW - 50, mixed, NOW);
    ASSERT_TRUE(sifted);
    EXPECT_EQ(sifted->kept, 3u);
    EXPECT_EQ(sifted->dropped, 9u);
    const auto& stored = vault.site_copies().at("example.com").cookies;
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].domain, ".example.com");
    EXPECT_EQ(stored[1].domain, "example.com");
    EXPECT_EQ(stored[1].value, "2");
    // Same cookies again: nothing changed; one value changed: that cookie alone.
    auto same = vault.accept("example.com", NOW - 40, mixed, NOW);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->changed.empty());
    auto changed_set = mixed;
    changed_set[0].value = "9";
    auto one = vault.accept("example.com", NOW - 30, changed_set, NOW);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->changed.size(), 1u);
    EXPECT_EQ(one->changed[0].value, "9");
    EXPECT_EQ(one->changed[0].domain, ".example.com");
}

TEST_F(VaultTest, AFailedVaultWritePutsTheMarkBack) {
    auto vault = load();
    ASSERT_TRUE(vault.accept("example.com", NOW - 100, {cookie("a", "1")}, NOW));
    const std::string marks = slurp(dir() / "marks.json");
    // A folder where the vault's temporary goes makes its write fail.
    fs::create_directory(dir() / "vault.bin.tmp");
    auto failed = vault.accept("example.com", NOW - 50, {cookie("a", "2")}, NOW);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, b::VaultError::Kind::Store);
    EXPECT_TRUE(failed.error().text().starts_with("coffre : "));
    EXPECT_EQ(slurp(dir() / "marks.json"), marks);
    EXPECT_EQ(vault.marks().at("example.com"), NOW - 100);
    EXPECT_EQ(vault.site_copies().at("example.com").cookies[0].value, "1");
    // The relay's resend of the same copy is taken.
    fs::remove(dir() / "vault.bin.tmp");
    auto resent = vault.accept("example.com", NOW - 50, {cookie("a", "2")}, NOW);
    ASSERT_TRUE(resent) << resent.error().text();
    EXPECT_EQ(load().site_copies().at("example.com").cookies[0].value, "2");
}

TEST_F(VaultTest, RemovingASiteRenewsTheKeyOnlyWhenItHadACopy) {
    auto vault = load();
    const std::string key = slurp(dir() / "vault.key");
    ASSERT_TRUE(vault.remove_site("example.com"));
    EXPECT_EQ(slurp(dir() / "vault.key"), key);
    EXPECT_FALSE(fs::exists(dir() / "vault.bin"));
    ASSERT_TRUE(vault.accept("example.com", NOW, {cookie("a", "1")}, NOW));
    ASSERT_TRUE(vault.remove_site("example.com"));
    EXPECT_NE(slurp(dir() / "vault.key"), key);
    EXPECT_TRUE(load().site_copies().empty());
    EXPECT_EQ(load().marks().at("example.com"), NOW);
}

TEST_F(VaultTest, MaskingStoredValues) {
    auto vault = load();
    ASSERT_TRUE(vault.accept("example.com", NOW,
                             {cookie("short", "abcdefg"), cookie("p8", "12345678"), cookie("p10", "1234567890"),
                              cookie("q", "\"quoted-value\""), cookie("e", "a%20bb+c%3Dd&rest"),
                              cookie("u", "\"éééé\"")},
                             NOW));
    EXPECT_EQ(vault.mask("x abcdefg y"), "x abcdefg y");
    EXPECT_EQ(vault.mask("<1234567890>"), "<[cookie masqué]>");
    EXPECT_EQ(vault.mask("12345678 9"), "[cookie masqué] 9");
    EXPECT_EQ(vault.mask("\"quoted-value\" and quoted-value"), "[cookie masqué] and [cookie masqué]");
    EXPECT_EQ(vault.mask("a bb+c=d"), "[cookie masqué]");
    EXPECT_EQ(vault.mask("a%20bb+c%3Dd&rest"), "[cookie masqué]");
    // Six characters with their quotes, four without: only the quoted form is long enough.
    EXPECT_EQ(vault.mask("\"éééé\" éééé"), "\"éééé\" éééé");
    // The cached candidates follow the vault's changes.
    ASSERT_TRUE(vault.wipe());
    EXPECT_EQ(vault.mask("1234567890"), "1234567890");
}

TEST(VaultCookies, DevToolsForm) {
    auto host = cookie("a", "1", ".www.example.com", "/p", true);
    host.session = true;
    host.same_site = "unspecified";
    const auto h = b::from_plain(host);
    EXPECT_EQ(h.url, "https://www.example.com/");
    EXPECT_FALSE(h.domain);
    EXPECT_FALSE(h.expires);
    EXPECT_FALSE(h.same_site);
    EXPECT_EQ(h.path, "/p");
    const auto d = b::from_plain(cookie("a", "1"));
    EXPECT_EQ(d.domain, ".example.com");
    EXPECT_FALSE(d.url);
    EXPECT_EQ(d.expires, 1893456000.0);
    EXPECT_EQ(d.same_site, "Lax");
    for (auto [given, want] : {std::pair{"strict", "Strict"}, {"no_restriction", "None"}}) {
        auto c = cookie("a", "1");
        c.same_site = given;
        EXPECT_EQ(b::from_plain(c).same_site, want);
    }
    auto capital = cookie("a", "1");
    capital.same_site = "Lax";
    EXPECT_FALSE(b::from_plain(capital).same_site);
}

} // namespace
