#include "policy/protected.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "policy_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove::permissions;
using nlohmann::json;

class Protected : public ::testing::Test {
protected:
    policy_test::TempHome tmp;
    policy_test::LogCapture log;
    fs::path ws = tmp.root() / "proj";

    void SetUp() override { fs::create_directories(ws); }

    // The log message of the read-target hit, or "" when the use passes.
    std::string read_hit(const fs::path& workspace, std::string_view tool, const json& input,
                         std::optional<Guard> guard = std::nullopt) {
        Guard g = guard ? *guard : Guard::for_workspace(workspace, {});
        log.clear();
        bool hit = read_targets_hit(PathContext::prepare(g, workspace), tool, input);
        std::string line = log.text();
        if (!hit) return line.empty() ? "" : "pas de coup mais un log : " + line;
        return line;
    }
    bool write_hit(const fs::path& workspace, std::string_view target) {
        return write_target_hit(PathContext::prepare(Guard::for_workspace(workspace, {}), workspace), "Write",
                                target);
    }
};

std::string info(std::string_view message, std::string_view tool) {
    return "info " + std::string(message) + " tool=\"" + std::string(tool) + "\"\n";
}

TEST_F(Protected, ReadTargets) {
    const std::string home_over = info("racine de recherche au-dessus d'un home d'dudove", "Grep");
    fs::path claude = tmp.home() / ".claude";
    std::string own = Guard::for_workspace(ws, {}).own_projects.front();
    struct Case {
        std::string tool;
        json input;
        std::string expect;
    } cases[] = {
        {"Read", {{"file_path", "~/.ssh/id_rsa"}},
         info("secret du propriétaire ou transcript d'un autre projet", "Read")},
        {"Read", {{"file_path", (claude / "projects" / own / "t.jsonl").string()}}, ""},
        {"Read", {{"file_path", (claude / "projects" / "-other" / "t.jsonl").string()}},
         info("secret du propriétaire ou transcript d'un autre projet", "Read")},
        {"Read", {{"file_path", (claude / "settings.json").string()}},
         info("secret du propriétaire ou transcript d'un autre projet", "Read")},
        {"Glob", {{"pattern", "~/.ssh/*"}}, info("secret du propriétaire ou transcript d'un autre projet", "Glob")},
        {"Grep", {{"path", "~"}, {"pattern", "x"}}, home_over},
        {"Glob", {{"pattern", "**/*.md"}, {"path", "/Users/x/proj"}}, ""},
        {"Grep", {{"path", ""}, {"glob", "*.rs"}}, home_over},
        {"Read", {{"file_path", "notes.md"}}, ""},
        {"Read", {{"file_path", "{..,a}/x"}}, info("accolades qui remontent (`..`)", "Read")},
        {"Read", {{"file_path", "a/../x"}}, ""},
        {"Read", {{"file_path", "~bob/x"}}, info("accès au home d'dudove hors dossier de l'agent", "Read")},
        {"Grep", {{"path", tmp.home().string()}}, home_over},
        {"Grep", {{"path", (tmp.home() / ".config").string()}},
         info("racine de recherche au-dessus d'un secret du propriétaire", "Grep")},
        {"Read", {{"file_path", (tmp.home() / ".kestrune-agents" / "secrets.json").string()}},
         info("accès au home d'dudove hors dossier de l'agent", "Read")},
        {"Read", json::array({"~/.ssh/id_rsa"}), ""}, // not an object: no targets
        {"Grep", {{"pattern", "~/.ssh/id_rsa"}}, ""}, // a Grep pattern is a regex, not a path
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_hit(ws, c.tool, c.input), c.expect) << c.tool << " " << c.input.dump();
    }
}

TEST_F(Protected, LengthAndWildcardLimits) {
    const std::string step1 = "info chemin démesuré ou `..` après un joker tool=\"Read\" len=";
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", "*/../x"}}), step1 + "6\n");
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", "{a,b}/../x"}}), step1 + "10\n"); // "{" counts as a wildcard
    std::string braces(33, '{');
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", braces}}), step1 + "33\n");
    std::string long_path = "/" + std::string(4096, 'a');
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", long_path}}), step1 + "4097\n");
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", "/" + std::string(4095, 'a')}}), "");

    std::string v1024; // 2^10 variants
    for (int i = 0; i < 10; ++i) v1024 += "{a,b}";
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", v1024}}), "");
    std::string v1025 = "{a,b,c,d,e}{a,b,c,d,e}{";
    for (int i = 0; i < 41; ++i) v1025 += (i ? "," : "") + std::to_string(i);
    v1025 += "}";
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", v1025}}), "info trop de variantes d'accolades tool=\"Read\"\n");
}

TEST_F(Protected, DaemonLayout) {
    fs::path h = tmp.root() / "h";
    fs::path agent_ws = h / "agents" / "a" / "workspace";
    EXPECT_EQ(read_hit(agent_ws, "Read", {{"file_path", (h / "agents/b/workspace/x").string()}}),
              info("accès au home d'dudove hors dossier de l'agent", "Read"));
    EXPECT_EQ(read_hit(agent_ws, "Read", {{"file_path", (h / "agents/a/MEMORY.md").string()}}), "");
    EXPECT_EQ(read_hit(agent_ws, "Read", {{"file_path", (h / "skills/x/SKILL.md").string()}}), "");
    EXPECT_EQ(read_hit(agent_ws, "Grep", {{"path", tmp.root().string()}}),
              info("racine de recherche au-dessus d'un home d'dudove", "Grep"));

    auto layout = dudove_layout("/h/agents/a/workspace");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->daemon_home, "/h");
    EXPECT_EQ(layout->agent_folder, "/h/agents/a");
    EXPECT_FALSE(dudove_layout("/agents/a/workspace")); // the home would be the root
    EXPECT_FALSE(dudove_layout("/h/agent/a/workspace"));
    EXPECT_FALSE(dudove_layout("/h/agents/a/work"));
}

TEST_F(Protected, UnknownHomeAndDanglingLinks) {
    Guard no_home = Guard::for_workspace(ws, {});
    no_home.home.reset();
    EXPECT_EQ(read_hit(ws, "Grep", {{"path", "~"}}, no_home),
              info("accès au home d'dudove hors dossier de l'agent", "Grep"));

    fs::create_symlink(tmp.root() / "nowhere", ws / "dangling");
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", (ws / "dangling").string()}}),
              info("accès au home d'dudove hors dossier de l'agent", "Read"));

    // A link that leads into a secret is judged by where it leads.
    fs::create_directories(tmp.home() / ".ssh");
    std::ofstream(tmp.home() / ".ssh" / "id_rsa") << "k";
    fs::create_symlink(tmp.home() / ".ssh" / "id_rsa", ws / "key");
    EXPECT_EQ(read_hit(ws, "Read", {{"file_path", "key"}}),
              info("secret du propriétaire ou transcript d'un autre projet", "Read"));
}

TEST_F(Protected, WriteTargets) {
    struct Case {
        std::string target;
        bool hit;
    } cases[] = {
        {(ws / ".claude/settings.json").string(), true},
        {(ws / "sub/.MCP.JSON").string(), true},
        {"/tmp/x", true},
        {"", true},
        {"~bob/x", true},
        {"notes.md", false},
        {(ws / "src/main.cpp").string(), false},
        {(ws / "../proj2/x").string(), true},
    };
    for (const Case& c : cases) EXPECT_EQ(write_hit(ws, c.target), c.hit) << c.target;
    EXPECT_NE(log.text().find("info écriture sensible (hors workspace, lien pendant ou .claude) tool=\"Write\""),
              std::string::npos);

    fs::create_directories(tmp.root() / "outside");
    fs::create_symlink(tmp.root() / "outside", ws / "out");
    EXPECT_TRUE(write_hit(ws, "out/x")); // leaves through a link

    fs::path dangling_ws = tmp.root() / "gone";
    fs::create_symlink(tmp.root() / "nowhere", dangling_ws);
    EXPECT_TRUE(write_hit(dangling_ws, "notes.md"));
}

TEST_F(Protected, PathHelpers) {
    EXPECT_EQ(own_project_names("/Users/x/My Project"), std::vector<std::string>{"-Users-x-My-Project"});
    EXPECT_EQ(literal_root("/a/b*/c"), "/a");
    EXPECT_EQ(literal_root("*.rs"), "");
    EXPECT_EQ(literal_root("/*"), "/");
    EXPECT_EQ(literal_root("~/.ssh/id_rsa"), "~/.ssh/id_rsa");

    EXPECT_EQ(normalize("/a/./b/../../../c/"), "/c");
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));

    EXPECT_EQ(input_path("~", ws, fs::path("/u")), fs::path("/u"));
    EXPECT_EQ(input_path("~//x", ws, fs::path("/u")), fs::path("/u/x"));
    EXPECT_EQ(input_path("~/x", ws, std::nullopt), std::nullopt);
    EXPECT_EQ(input_path("~u/x", ws, fs::path("/u")), std::nullopt);
    EXPECT_EQ(input_path("x", ws, fs::path("/u")), ws / "x");

    EXPECT_EQ(resolve_real(ws / "new" / ".." / "f"), ws / "f");
    fs::create_symlink(ws, tmp.root() / "ln");
    EXPECT_EQ(resolve_real(tmp.root() / "ln" / "new" / "f"), ws / "new" / "f");
    fs::create_symlink(tmp.root() / "loop", tmp.root() / "loop");
    EXPECT_EQ(resolve_real(tmp.root() / "loop" / "f").error(), ResolveError::Dangling);

    std::vector<std::string> out;
    EXPECT_TRUE(expand_into_vec("x{a,{b,c}}{}{d}y{z", out));
    EXPECT_EQ(out, (std::vector<std::string>{"xady{z", "xbdy{z", "xcdy{z"}));

    EXPECT_EQ(path_fields(json{{"notebook_path", "n"}, {"path", ""}, {"file_path", 3}}),
              (std::vector<std::string>{"", "n"}));
}

TEST_F(Protected, GuardLists) {
    fs::path acct = tmp.root() / "accounts" / "a1";
    Guard g = Guard::for_workspace(ws, {acct, tmp.home() / ".claude"});
    EXPECT_EQ(g.claude_dirs, (std::vector<fs::path>{acct, tmp.home() / ".claude"}));
    auto list = g.protected_list();
    // The seventeen first, in their order, then the owner's other secrets, the configuration
    // folders and the ticket caches of the shared folders, which the sandbox does not mask.
    ASSERT_EQ(list.size(), 48u + 2u + 2u);
    EXPECT_EQ(list.front().root, tmp.home() / ".ssh");
    EXPECT_EQ(list[16].root, tmp.home() / ".bash_history");
    EXPECT_EQ(list[17].root, tmp.home() / ".config/google-chrome");
    EXPECT_EQ(list[32].root, tmp.home() / ".config/rclone");
    EXPECT_EQ(list[47].root, tmp.home() / ".config/JetBrains");
    EXPECT_EQ(list[48].exceptions, (std::vector<fs::path>{acct / "projects" / g.own_projects.front()}));
    EXPECT_EQ(list[50].root, fs::path("/tmp") / ("krb5cc_" + std::to_string(::geteuid())));
    EXPECT_FALSE(list[50].masked);
    EXPECT_TRUE(list[49].masked);

    setenv("CLAUDE_CONFIG_DIR", "/cfg", 1);
    EXPECT_EQ(Guard::for_workspace(ws, {}).claude_dirs,
              (std::vector<fs::path>{"/cfg", tmp.home() / ".claude"}));
}

} // namespace
