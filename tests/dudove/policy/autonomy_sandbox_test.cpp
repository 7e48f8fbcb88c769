#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "policy/autonomy.hpp"
#include "policy_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using autonomy::Json;

class Sandbox : public ::testing::Test {
protected:
    policy_test::TempHome tmp;
    policy_test::LogCapture log;
    fs::path site = tmp.root() / "site";

    void SetUp() override { fs::create_directories(site); }
    void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
};

TEST_F(Sandbox, SecretNames) {
    for (const char* yes : {".env", ".env.local", "server.PEM", "a.key", "ID_RSA.pub", "id_ed25519", "id_dsa_x"})
        EXPECT_TRUE(autonomy::secret_name(yes)) << yes;
    for (const char* no : {"env", ".en", "key", "pem", "x.keys", "my_id_rsa", "README"})
        EXPECT_FALSE(autonomy::secret_name(no)) << no;
}

TEST_F(Sandbox, OpensAFolderAndRefusesItsSecrets) {
    touch(site / ".env.local");
    touch(site / "conf" / "server.PEM");
    touch(site / "node_modules" / "x" / ".env");   // never entered
    touch(site / ".git" / "objects" / "a.key");    // never entered
    touch(site / ".git" / "hooks" / "a.key");      // found
    fs::create_symlink(tmp.root(), site / "up");   // never followed
    const std::string d = site.string();
    Json settings = {{"sandbox", {{"enabled", true}}}, {"permissions", {{"deny", {"Bash(x)"}}}}};
    EXPECT_EQ(autonomy::apply_settings(settings, {d}), std::vector<std::string>{d});

    Json expected = Json::parse(R"j({"permissions":{"deny":["Bash(x)"]},"sandbox":{"enabled":true}})j");
    auto& fsys = expected["sandbox"]["filesystem"];
    fsys["allowWrite"] = {d};
    std::vector<std::string> found = {d + "/.env.local", d + "/.git/hooks/a.key", d + "/conf/server.PEM"};
    std::vector<std::string> deny_read = found, deny_write = found;
    deny_read.push_back(d + "/.git/config");
    for (const char* p : {".env*", "*.pem", "*.key", "id_rsa*", "id_ed25519*", "id_ecdsa*", "id_dsa*"})
        deny_read.push_back(d + "/**/" + p);
    for (const char* n : {".git/hooks", ".git/config", ".claude", ".mcp.json", ".husky", ".npmrc", ".yarnrc", ".yarnrc.yml"})
        deny_write.push_back(d + "/" + n);
    fsys["denyRead"] = deny_read;
    fsys["denyWrite"] = deny_write;
    auto& deny = expected["permissions"]["deny"];
    for (const char* p : {".env*", "*.pem", "*.key", "id_rsa*", "id_ed25519*", "id_ecdsa*", "id_dsa*"}) {
        deny.push_back("Read(/" + d + "/**/" + p + ")");
        deny.push_back("Edit(/" + d + "/**/" + p + ")");
    }
    deny.push_back("Read(/" + d + "/.git/config)");
    for (const char* n : {".git/hooks", ".git/config", ".claude", ".mcp.json", ".husky", ".npmrc", ".yarnrc", ".yarnrc.yml"}) {
        deny.push_back("Edit(/" + d + "/" + n + ")");
        deny.push_back("Edit(/" + d + "/" + n + "/**)");
    }
    EXPECT_EQ(settings.dump(2), expected.dump(2));
    EXPECT_EQ(deny[1], "Read(/" + d + "/**/.env*)"); // two slashes mark an absolute path

    // Applying again adds nothing.
    Json again = settings;
    autonomy::apply_settings(again, {d});
    EXPECT_EQ(again, settings);
    EXPECT_NE(log.text().find("autonomie : dossier de travail ouvert, secrets refusés dir=\"" + d + "\" secrets=3"),
              std::string::npos);
}

TEST_F(Sandbox, NothingChangesWithoutFolders) {
    Json settings = {{"a", 1}};
    EXPECT_TRUE(autonomy::apply_settings(settings, {}).empty());
    EXPECT_EQ(settings, (Json{{"a", 1}}));
    EXPECT_TRUE(autonomy::add_dir_args({}).empty());
    EXPECT_EQ(autonomy::add_dir_args({"/a", "/b"}), (std::vector<std::string>{"--add-dir", "/a", "--add-dir", "/b"}));
}

TEST_F(Sandbox, TooDeepClosesTheFolderUntilAFullSearch) {
    fs::path deep = site;
    for (int i = 0; i < 17; ++i) deep /= "d";
    fs::create_directories(deep);
    const std::string d = site.string();
    Json settings = Json::object();
    EXPECT_TRUE(autonomy::apply_settings(settings, {d}).empty());
    EXPECT_FALSE(settings["sandbox"]["filesystem"].contains("allowWrite"));
    EXPECT_EQ(settings["sandbox"]["filesystem"]["denyWrite"][0], d);
    EXPECT_EQ(settings["permissions"]["deny"][0], "Edit(/" + d + "/**)");
    EXPECT_FALSE(autonomy::write_free(d + "/index.html", {d}));
    EXPECT_NE(log.text().find("autonomie : recherche des secrets incomplète (trop profond) — dossier fermé dir=\"" + d +
                              "\" max_depth=16"),
              std::string::npos);

    fs::remove_all(site / "d");
    Json fresh = Json::object();
    EXPECT_EQ(autonomy::apply_settings(fresh, {d}), std::vector<std::string>{d});
    EXPECT_TRUE(autonomy::write_free(d + "/index.html", {d}));
}

TEST_F(Sandbox, SixteenLevelsAreSearchedWhole) {
    fs::path deep = site;
    for (int i = 0; i < 16; ++i) deep /= "d";
    touch(deep / "id_rsa");
    auto search = autonomy::find_secrets(site);
    EXPECT_TRUE(search.complete);
    EXPECT_EQ(search.found, std::vector<fs::path>{deep / "id_rsa"});
}

TEST_F(Sandbox, UnlistableSubFolderIsRefusedWhole) {
    fs::create_directories(site / "locked");
    ::chmod((site / "locked").c_str(), 0);
    // Root lists every folder: search as an ordinary user then.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (geteuid() == 0) {
            for (const fs::path& p : {tmp.root(), site}) ::chmod(p.c_str(), 0755);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        }
        auto search = autonomy::find_secrets(site);
        std::string out = search.complete ? "complete" : "incomplete";
        for (const fs::path& f : search.found) out += " " + f.string();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((site / "locked").c_str(), 0700);
    EXPECT_EQ(got, "complete " + (site / "locked").string());
}

TEST_F(Sandbox, WriteTargets) {
    EXPECT_EQ(autonomy::write_target("Write", {{"file_path", "/a"}}), "/a");
    EXPECT_EQ(autonomy::write_target("NotebookEdit", {{"notebook_path", "/a.ipynb"}}), "/a.ipynb");
    EXPECT_EQ(autonomy::write_target("Write", {{"file_path", "/a"}, {"path", "/b"}}), std::nullopt);
    EXPECT_EQ(autonomy::write_target("NotebookEdit", {{"notebook_path", "/a"}, {"file_path", "/b"}}), std::nullopt);
    EXPECT_EQ(autonomy::write_target("Read", {{"file_path", "/a"}}), std::nullopt);
    EXPECT_EQ(autonomy::write_target("Edit", {{"file_path", 3}}), std::nullopt);
    EXPECT_NE(log.text().find("autonomie : clé de chemin inattendue — pas d'accord automatique tool=\"Write\""),
              std::string::npos);

    fs::create_symlink(tmp.root() / "nowhere", site / "dangling");
    EXPECT_EQ(autonomy::real_path(site / "dangling" / "x"), std::nullopt);
    EXPECT_EQ(autonomy::real_path(site / "new" / "x"), site / "new" / "x");
}

TEST_F(Sandbox, FreeWrites) {
    const std::string d = site.string();
    Json settings = Json::object();
    ASSERT_EQ(autonomy::apply_settings(settings, {d}).size(), 1u);
    touch(site / "src" / "a.js");
    fs::create_directories(site / "assets");
    fs::create_symlink(site / "src", site / "ln");
    struct Case {
        std::string path;
        bool free;
    } cases[] = {
        {d + "/src/a.js", true},
        {d + "/new/sub/file.txt", true},
        {d + "/index.html", true},
        {d + "//index.html", false},
        {d + "/src/", false},
        {d + "/./a", false},
        {d + "/src/../a", false},
        {d + "/ln/a.js", false},
        {d + "/assets", false},
        {d, false},
        {d + "/.git/config", false},
        {d + "/.claude/settings.json", false},
        {d + "/x/.Npmrc", false},
        {d + "/.env.local", false},
        {d + "/.yarnrc.yml", false},
        {d + "/src/a.js/x", false},
        {tmp.root().string() + "/elsewhere", false},
        {"relative/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(autonomy::write_free(c.path, {d}), c.free) << c.path;

    // A folder that is now a link is no longer trusted.
    fs::rename(site, tmp.root() / "moved");
    fs::create_symlink(tmp.root() / "moved", site);
    EXPECT_FALSE(autonomy::write_free(d + "/index.html", {d}));
    EXPECT_NE(log.text().find("autonomie : dossier de travail déplacé ou lien — carte"), std::string::npos);
}

} // namespace
