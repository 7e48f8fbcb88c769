#include "link/machines.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::link::machines;

class Registry : public ::testing::Test {
protected:
    test_support::TempDir dir;
    fs::path path = dir.path() / "agents-machines.json";
    fs::path key = dir.path() / "id_ed25519";
    void SetUp() override { test_support::spit(key, "key"); }
};

TEST_F(Registry, MissingOrBlankFileIsEmptyAndNothingIsCreated) {
    EXPECT_TRUE(load(path)->empty());
    EXPECT_EQ(get(path, "kt").error(), common::Error::not_found("machine kt introuvable"));
    EXPECT_EQ(remove(path, "kt").error(), common::Error::not_found("machine kt introuvable"));
    EXPECT_FALSE(fs::exists(path));
    test_support::spit(path, " \n\t\r\n");
    EXPECT_TRUE(load(path)->empty());
    EXPECT_EQ(get(path, "local").error(), common::Error::not_found("machine local introuvable"));
}

TEST_F(Registry, AddsGetIdsFromTheHostAndTheFileIsPrettyPrivateWithoutFinalNewline) {
    auto a = add(path, "root@vps1", "", std::nullopt, 5);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id, "vps1");
    EXPECT_EQ(a->label, "root@vps1");
    EXPECT_EQ(add(path, "admin@vps1", " Web ", key.string(), 6)->id, "vps1-2");
    EXPECT_EQ(add(path, "deploy@vps1", "", std::nullopt, 7)->id, "vps1-3");
    EXPECT_EQ(add(path, "local", "", std::nullopt, 8)->id, "vps-local");
    EXPECT_EQ(add(path, "___", "", std::nullopt, 8)->id, "vps");
    EXPECT_EQ(add(path, "My.Server_01", "", std::nullopt, 8)->id, "my-server-01");
    EXPECT_EQ(add(path, "VPS1", "", std::nullopt, 8)->id, "vps1-4");
    EXPECT_EQ(add(path, "root@vps1", "", std::nullopt, 9).error(), common::Error::conflict("l'hôte root@vps1 est déjà ajouté"));
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    const std::string text = test_support::slurp(path);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"vps1\",\n    \"label\": \"root@vps1\",\n    \"ssh_host\": \"root@vps1\",\n"
                                 "    \"identity_file\": null,\n    \"arch\": null,\n    \"dudove_version\": null,\n"
                                 "    \"added_ms\": 5\n  },"))
        << text;
    EXPECT_TRUE(text.ends_with("]"));
    auto list = load(path);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 7u);
    EXPECT_EQ((*list)[1].label, "Web");
    EXPECT_EQ((*list)[1].identity_file, key.string());
    ASSERT_TRUE(remove(path, "vps1-2"));
    EXPECT_EQ((*load(path))[1].id, "vps1-3");
    for (int i = 0; i < 6; ++i) remove(path, (*load(path))[0].id);
    EXPECT_EQ(test_support::slurp(path), "[]");
}

TEST_F(Registry, AddRefusesBadHostsKeysAndLabelsBeforeTheFullRegistry) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(add(path, "h" + std::to_string(i), "", std::nullopt, i));
    EXPECT_EQ(add(path, "h10", "", std::nullopt, 1).error(), common::Error::too_many("10 machines au plus"));
    EXPECT_TRUE(add(path, "bad host", "", std::nullopt, 1).error().text.starts_with("hôte SSH refusé : \"bad host\" (alias"));
    EXPECT_EQ(add(path, "ok", "", "~/key", 1).error(), common::Error::invalid("clé SSH introuvable ou invalide : ~/key"));
    EXPECT_EQ(add(path, "ok", "", dir.path().string(), 1).error(), common::Error::invalid("clé SSH introuvable ou invalide : " + dir.path().string()));
    EXPECT_EQ(add(path, "ok", std::string(41, 'a'), std::nullopt, 1).error(),
              common::Error::invalid("nom : 40 caractères au plus, sans caractère de contrôle"));
    EXPECT_EQ(add(path, "ok", "a\tb", std::nullopt, 1).error(), common::Error::invalid("nom : 40 caractères au plus, sans caractère de contrôle"));
    EXPECT_EQ(add(path, std::string(41, 'h'), "", std::nullopt, 1).error(),
              common::Error::invalid("nom : 40 caractères au plus, sans caractère de contrôle"));
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "é";
    EXPECT_EQ(add(path, "h0", accents, std::nullopt, 1).error(), common::Error::too_many("10 machines au plus"));
}

TEST(Hosts, ValidationTable) {
    for (const char* ok : {"deploy@vps1", "vps_1", "a.b-c.example", "_x", "u-1@h", "My.Server_01"})
        EXPECT_TRUE(validate_host(ok)) << ok;
    for (const char* bad : {"", "@h", ".h", "-h", "h h", "h:22", "[::1]", "hé", "Root@box", "a@b@c", "u@", "1u@h"})
        EXPECT_FALSE(validate_host(bad)) << bad;
    EXPECT_EQ(slug(std::string(30, 'A')), std::string(24, 'a'));
    EXPECT_EQ(slug("a--b..c"), "a-b-c");
    EXPECT_TRUE(identity_shape_ok("/home/u/.ssh/id"));
    for (const char* bad : {"", "rel", "/a$b", "/a%b", "/a\x01", "/a\xc2\x85"}) EXPECT_FALSE(identity_shape_ok(bad)) << bad;
}

TEST_F(Registry, ReadingRechecksEveryEntryAndNeverRewrites) {
    test_support::LogCapture logs;
    const std::string good = R"({"id":"kt","label":"KT","ssh_host":"kt-vps","identity_file":null,"arch":"x86_64","dudove_version":null,"extra":1})";
    test_support::spit(path, "[" + good + "]");
    auto one = load(path);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ((*one)[0].added_ms, 0);
    EXPECT_EQ((*one)[0].arch, "x86_64");
    const std::pair<std::string, std::string> bad[] = {
        {R"([{"id":"kt","ssh_host":"x"}])", " : entrée n° 1 illisible — "},
        {R"([{"id":"a","label":"a","ssh_host":"a"},{"id":"kt","label":"x","ssh_host":"x","added_ms":1.0}])", " : entrée n° 2 illisible — "},
        {R"([{"id":"kt","id":"kt","label":"x","ssh_host":"x"}])", " illisible : "},
        {R"({"id":"kt"})", " illisible : "},
        {R"([{"id":"kt","label":"x","ssh_host":"bad host"}])", " : machine \"kt\" — hôte SSH refusé : "},
        {R"([{"id":"kt","label":"x","ssh_host":"x","identity_file":"~/k"}])", " : machine \"kt\" — chemin de clé SSH refusé"},
    };
    for (const auto& [text, expected] : bad) {
        test_support::spit(path, text);
        auto r = load(path);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text.find(path.string() + expected), 0u) << r.error();
        EXPECT_FALSE(add(path, "new", "", std::nullopt, 1)) << text;
        EXPECT_EQ(test_support::slurp(path), text);
    }
    EXPECT_GE(logs.count("machines : entrée illisible à la relecture"), 2u);
    EXPECT_GE(logs.count("machines : hôte refusé à la relecture"), 1u);
}

TEST_F(Registry, UpdateKeepsIdAndHostAndChecksANewKey) {
    ASSERT_TRUE(add(path, "kt-vps", "KT", std::nullopt, 1));
    auto u = update(path, "kt-vps", [](Machine& m) {
        m.id = "other";
        m.ssh_host = "elsewhere";
        m.dudove_version = "2.8.117";
    });
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->id, "kt-vps");
    EXPECT_EQ(get(path, "kt-vps")->dudove_version, "2.8.117");
    EXPECT_EQ(get(path, "kt-vps")->ssh_host, "kt-vps");
    EXPECT_EQ(update(path, "kt-vps", [](Machine& m) { m.identity_file = "/none"; }).error(),
              common::Error::invalid("clé SSH introuvable ou invalide : /none"));
    EXPECT_EQ(update(path, "nope", [](Machine&) {}).error(), common::Error::not_found("machine nope introuvable"));
}

TEST(SshConfig, AliasesInOrderWithoutPatternsCommentsOrRepeats) {
    const std::string config = "Host web db\n  HostName 10.0.0.1\nhost= \"a b\" *.corp !bad staging # comment x\r\nHost web\nMatch all\n";
    EXPECT_EQ(ssh_config_aliases(config), (std::vector<std::string>{"web", "db", "staging"}));
    EXPECT_TRUE(ssh_config_aliases("HostName x\n").empty());
}

} // namespace
