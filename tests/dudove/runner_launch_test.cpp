// The steps every launch of an agent's claude goes through: workspace guard, settings file,
// permission decision.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "runner/ask.hpp"
#include "runner/settings.hpp"
#include "runner/workspace.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace dudove::runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LaunchTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        home_.root = dir_ / "home";
        ASSERT_TRUE(home_.ensure_layout());
        auto created = store::create(home_, store::NewAgent{"Ops", "exploitation", std::nullopt, std::nullopt});
        ASSERT_TRUE(created) << created.error();
        agent_ = created->id;
        ws_ = store::workspace(home_, agent_);
    }
    std::size_t trash_count() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(home_.trash_dir()))
            n += e.path().filename().string().starts_with(agent_ + "-claude-");
        return n;
    }

    home::Home home_;
    std::string agent_;
    fs::path ws_;
};

TEST_F(LaunchTest, WorkspaceGuardKeepsOnlyWhatTheDaemonPutInDotClaude) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> prepare; // (.claude, skills library)
        bool moved;
    };
    const std::vector<Case> cases = {
        {"missing", [](auto&, auto&) {}, false},
        {"clean",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c / "agents");
             fs::create_directories(c / ".cc-writes" / "x");
             fs::create_directory_symlink(lib, c / "skills");
         },
         false},
        {"settings file",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c);
             fs::create_directory_symlink(lib, c / "skills");
             std::ofstream(c / "settings.json") << "{}";
         },
         true},
        {"skills elsewhere",
         [](const fs::path& c, const fs::path&) {
             fs::create_directories(c);
             fs::create_directory_symlink("/tmp", c / "skills");
         },
         true},
        {"agents not empty",
         [](const fs::path& c, const fs::path& lib) {
             fs::create_directories(c / "agents");
             std::ofstream(c / "agents" / "x.md") << "x";
             fs::create_directory_symlink(lib, c / "skills");
         },
         true},
        {"no skills link", [](const fs::path& c, const fs::path&) { fs::create_directories(c / "commands"); }, true},
        {"a file", [](const fs::path& c, const fs::path&) { std::ofstream(c) << "x"; }, true},
    };
    for (const auto& c : cases) {
        fs::path dot = ws_ / ".claude";
        fs::remove_all(dot);
        std::size_t before = trash_count();
        c.prepare(dot, home_.root / "skills");
        ASSERT_TRUE(guard_workspace(home_, agent_, ws_)) << c.name;
        EXPECT_EQ(trash_count() - before, c.moved ? 1u : 0u) << c.name;
        EXPECT_TRUE(fs::is_symlink(dot / "skills")) << c.name;
        EXPECT_EQ(fs::read_symlink(dot / "skills"), home_.root / "skills") << c.name;
    }
}

TEST_F(LaunchTest, WorkspaceThatIsALinkIsRefused) {
    fs::remove_all(ws_);
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", ws_);
    auto r = guard_workspace(home_, agent_, ws_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "le workspace " + home::quoted(ws_) + " n'est pas un dossier réel (lien ?) — lancement refusé");
    fs::remove(ws_);
    EXPECT_TRUE(guard_workspace(home_, agent_, ws_)); // a missing workspace is made
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws_)));
}

TEST_F(LaunchTest, SettingsProtectTheHomeUnderEachSpelling) {
    fs::path path = dir_ / "settings.json";
    ASSERT_TRUE(write_settings(home_, agent_, ws_, {}, path));
    json s = json::parse(std::ifstream(path));
    EXPECT_FALSE(s["sandbox"].contains("network"));
    EXPECT_EQ(s["sandbox"]["failIfUnavailable"], true);
    EXPECT_EQ(s["disableSkillShellExecution"], true);
    const auto deny = s["permissions"]["deny"].get<std::vector<std::string>>();
    std::string h = fs::canonical(home_.root).string();
    auto count = [&](const std::string& rule) { return std::count(deny.begin(), deny.end(), rule); };
    EXPECT_EQ(count("Read(/" + h + "/secrets.json)"), 1);
    EXPECT_EQ(count("Edit(/" + h + "/state.db)"), 1);
    EXPECT_EQ(count("Read(/" + dir_.string() + "/.ssh/**)"), 1);
    for (const auto& rule : deny) EXPECT_EQ(rule.find("/agents/" + agent_ + "/**"), std::string::npos) << rule;
    EXPECT_EQ(s["sandbox"]["filesystem"]["allowRead"][0], h + "/agents/" + agent_ + "/workspace");

    // Another agent, and the home reached through a link: every daemon rule twice.
    ASSERT_TRUE(store::create(home_, store::NewAgent{"Veille", "veille", std::nullopt, std::nullopt}));
    fs::create_directory_symlink(home_.root, dir_ / "via");
    home::Home linked{dir_ / "via"};
    ASSERT_TRUE(write_settings(linked, agent_, store::workspace(linked, agent_), {"api.example.com"}, path));
    s = json::parse(std::ifstream(path));
    const auto deny2 = s["permissions"]["deny"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + h + "/secrets.json)"), 1);
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + (dir_ / "via").string() + "/secrets.json)"), 1);
    EXPECT_EQ(std::count(deny2.begin(), deny2.end(), "Read(/" + h + "/agents/veille/**)"), 1);
    EXPECT_EQ(s["sandbox"]["network"]["allowedDomains"], json({"api.example.com"}));
}

TEST_F(LaunchTest, DecisionsOnPermissionRequests) {
    auto deny = decide_ask(home_, "absent", "r0", "Read", json{{"file_path", "/x"}});
    EXPECT_EQ(deny.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(deny.message, "Configuration de l'agent illisible : refusé par prudence.");

    auto local = decide_ask(home_, agent_, "r1", "SandboxNetworkAccess", json{{"host", "127.0.0.1"}});
    EXPECT_EQ(local.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(local.message, "Accès réseau refusé : hôte local, privé ou invalide (jamais accordé).");

    // A name that does not resolve is never granted.
    auto unresolved = decide_ask(home_, agent_, "r2", "SandboxNetworkAccess", json{{"host", "nothing.invalid"}});
    EXPECT_EQ(unresolved.kind, AskDecision::Kind::Deny);
    EXPECT_EQ(unresolved.message, local.message);

    auto sudo = decide_ask(home_, agent_, "r3", "Bash", json{{"command", "sudo reboot"}});
    ASSERT_EQ(sudo.kind, AskDecision::Kind::Ask);
    ASSERT_TRUE(sudo.pending);
    EXPECT_EQ(sudo.pending->agent, agent_);
    EXPECT_EQ(sudo.pending->request_id, "r3");
    EXPECT_EQ(sudo.pending->tool, "Bash");
    EXPECT_EQ(sudo.pending->id.size(), 36u);
    EXPECT_GT(sudo.pending->asked_ms, 0);

    auto unknown_tool = decide_ask(home_, agent_, "r4", "", json(nullptr));
    EXPECT_EQ(unknown_tool.kind, AskDecision::Kind::Ask);
}

} // namespace
} // namespace dudove::runner
