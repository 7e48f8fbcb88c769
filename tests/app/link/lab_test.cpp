// The link against a real sshd and the real daemon on a throwaway machine (tests/support/vps_lab.sh).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "link/remote_info.hpp"
#include "link/remote.hpp"
#include "link_support.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::link;
using namespace std::chrono_literals;

// Processes whose process group is `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test_support::slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z')
            found.push_back(std::stoi(name));
    }
    return found;
}

// The ssh -N children of `parent`.
std::vector<pid_t> forwards(pid_t parent = ::getpid()) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = test_support::slurp(e.path() / "cmdline");
        const std::string stat = test_support::slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z' &&
            cmd.find("ExitOnForwardFailure=yes") != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

int sh(const std::string& line) { return std::system(line.c_str()); }

class Lab : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline std::string skip;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) skip = "needs root for its namespaces";
        else if (!fs::exists("/usr/sbin/sshd")) skip = "no sshd (make deps installs openssh-server)";
        if (!skip.empty()) return;
        char tmpl[] = "/tmp/kestrune-lab-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const int rc = sh(fmt::format("KESTRUNE_DUDOVE_BIN='{}' KESTRUNE_STANDIN_BIN='{}' sh '{}' up '{}'", DUDOVE_BIN,
                                      FAKE_DUDOVE_BIN, VPS_LAB_SH, dir.string()));
        if (rc != 0) skip = "the machine did not start";
        const char* path = std::getenv("PATH");
        ::setenv("PATH", fmt::format("{}:{}", (dir / "bin").string(), path ? path : "/usr/bin:/bin").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) sh(fmt::format("sh '{}' down '{}'", VPS_LAB_SH, dir.string()));
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(machines::add(ctx.machines_path, "kt-vps", "KT", (dir / "client_key").string(), 1));
    }
    void TearDown() override { ctx.tunnels->close_all(); }

    fs::path info_file() const { return dir / "root/home/kestrune/.kestrune-agents/dudove.json"; }
    machines::Machine kt() const { return *machines::get(ctx.machines_path, "kt-vps"); }

    test_support::TempDir home;
    ssh::RealRunner runner{std::make_shared<ssh::Children>()};
    remote::Ctx ctx{home.path() / "agents-machines.json", home.path() / "sync.json", home.path() / "none",
                    std::make_shared<Tunnels>(std::make_shared<ssh::RealRunner>(std::make_shared<ssh::Children>()), std::make_shared<SshForwarder>()),
                    std::make_shared<remote::Seen>(), {}};
};

TEST_F(Lab, TheDaemonInformationIsReadAsRoot) {
    test_support::LogCapture logs;
    auto info = remote_info::read_info(runner, kt());
    ASSERT_TRUE(info) << info.error();
    const auto doc = nlohmann::json::parse(test_support::slurp(info_file()));
    EXPECT_EQ(info->port, doc["port"].get<int>());
    EXPECT_EQ(info->token, doc["token"].get<std::string>());
    EXPECT_EQ(info->version, "2.8.117");
    EXPECT_EQ(logs.count(info->token), 0u);
}

TEST_F(Lab, StatusGoesThroughTheForwardAndACutTunnelIsReopened) {
    test_support::LogCapture logs;
    auto st = ctx.status("kt-vps");
    ASSERT_EQ(st.state, "online") << st.error.value_or("");
    EXPECT_EQ(st.version, "2.8.117");
    EXPECT_EQ(kt().dudove_version, "2.8.117");
    auto ssh_children = forwards();
    ASSERT_EQ(ssh_children.size(), 1u);
    const pid_t first = ssh_children[0];
    EXPECT_GE(group_members(first).size(), 2u); // ssh and its ProxyCommand
    ::kill(first, SIGKILL);
    for (int i = 0; i < 200 && test_support::slurp(fmt::format("/proc/{}/stat", first)).find(") Z") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
    st = ctx.status("kt-vps");
    EXPECT_EQ(st.state, "online") << st.error.value_or("");
    EXPECT_EQ(logs.count("tunnel SSH coupé — sera rouvert"), 1u);
    EXPECT_TRUE(group_members(first).empty());
    ssh_children = forwards();
    ASSERT_EQ(ssh_children.size(), 1u);
    ctx.tunnels->close_all();
    EXPECT_TRUE(group_members(ssh_children[0]).empty());
    EXPECT_TRUE(forwards().empty());
    EXPECT_EQ(logs.count(nlohmann::json::parse(test_support::slurp(info_file()))["token"].get<std::string>()), 0u);
}

TEST_F(Lab, NoInformationFileIsNotInstalled) {
    fs::rename(info_file(), dir / "kept.json");
    const auto st = ctx.status("kt-vps");
    fs::rename(dir / "kept.json", info_file());
    EXPECT_EQ(st.state, "not_installed");
    EXPECT_EQ(st.installed, false);
    EXPECT_TRUE(st.error->starts_with("dudove pas encore installé sur ce VPS (dudove.json du VPS illisible) : ")) << *st.error;
}

TEST_F(Lab, UnknownAndChangedHostKeysAreTold) {
    const fs::path known = dir / "known_hosts";
    const std::string good = test_support::slurp(known);
    test_support::spit(known, "");
    auto st = ctx.status("kt-vps");
    EXPECT_EQ(st.state, "ssh_unreachable");
    EXPECT_NE(st.error->find("clé d'hôte de kt-vps inconnue ou changée"), std::string::npos) << *st.error;
    ctx.tunnels = std::make_shared<Tunnels>(std::make_shared<ssh::RealRunner>(std::make_shared<ssh::Children>()), std::make_shared<SshForwarder>());
    sh(fmt::format("ssh-keygen -q -t ed25519 -N '' -f '{}/foreign' </dev/null >/dev/null", home.path().string()));
    test_support::spit(known, good.substr(0, good.find(' ')) + " " + test_support::slurp(home.path() / "foreign.pub"));
    st = ctx.status("kt-vps");
    test_support::spit(known, good);
    EXPECT_EQ(st.state, "ssh_unreachable");
    EXPECT_NE(st.error->find("la clé du serveur a changé"), std::string::npos) << *st.error;
    EXPECT_NE(st.error->find(fmt::format("« ssh-keygen -f \"{}\" -R \"[127.0.0.1]:", known.string())), std::string::npos) << *st.error;
}

TEST_F(Lab, ARefusedKeyAndAClosedPortCannotReach) {
    sh(fmt::format("ssh-keygen -q -t ed25519 -N '' -f '{}/other' </dev/null >/dev/null", home.path().string()));
    machines::Machine other = kt();
    other.identity_file = (home.path() / "other").string();
    auto refused = remote_info::read_info(runner, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, Unlinked::ssh_unreachable);
    EXPECT_TRUE(refused.error().text.starts_with("ssh injoignable : dudove.json du VPS illisible : ssh n'a pas pu joindre kt-vps "
                                                 "(connexion ou authentification, code 255) — "))
        << refused.error().text;
    EXPECT_NE(refused.error().text.find("Permission denied (publickey)"), std::string::npos);
    machines::Machine closed = kt();
    closed.ssh_host = "kt-closed";
    auto unreachable = remote_info::read_info(runner, closed);
    ASSERT_FALSE(unreachable);
    EXPECT_NE(unreachable.error().text.find("ssh n'a pas pu joindre kt-closed"), std::string::npos) << unreachable.error().text;
    EXPECT_NE(unreachable.error().text.find("Connection refused"), std::string::npos);
}

TEST_F(Lab, ALocalPortTakenEndsTheForwardWithItsPhrase) {
    const int held = link_test::loopback_listener(0);
    const std::uint16_t port = link_test::listen_port(held);
    auto forward = SshForwarder().open(kt(), port, 1);
    ASSERT_TRUE(forward);
    for (int i = 0; i < 400 && (*forward)->alive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*forward)->alive());
    EXPECT_TRUE(local_port_taken((*forward)->stderr_text())) << (*forward)->stderr_text();
    ::close(held);
}

TEST_F(Lab, AWrongProofSendsNoTokenAndLeavesNoSsh) {
    ASSERT_EQ(sh(fmt::format("sh '{}' stand-in '{}' wrong-proof", VPS_LAB_SH, dir.string())), 0);
    const auto link = ctx.link("kt-vps");
    const std::string log = test_support::slurp(dir / "stand-in.log");
    ASSERT_EQ(sh(fmt::format("sh '{}' daemon '{}'", VPS_LAB_SH, dir.string())), 0);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), LinkError::down("identité d'dudove non prouvée : jeton non envoyé"));
    EXPECT_NE(log.find("GET /hello?nonce="), std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
    EXPECT_TRUE(forwards().empty());
}

// The app itself: one JSON line a call, a forward cut from outside, and nothing left at its exit.
TEST_F(Lab, TheAppReopensACutTunnelAndLeavesNoSshAtItsExit) {
    common::process::Spec invocation{.program = APPCORE_BIN};
    invocation.env = {{"HOME", home.path().string()}};
    invocation.in = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    fs::create_directories(home.path() / ".kestrune");
    fs::copy_file(ctx.machines_path, home.path() / ".kestrune/agents-machines.json");
    auto app = common::process::spawn(invocation);
    ASSERT_TRUE(app) << app.error();
    FILE* out = ::fdopen(app->stdout_pipe().release(), "r");
    auto call = [&](int id) {
        const std::string line = fmt::format(R"({{"id":{},"cmd":"agents_machine_status","args":{{"machine":"kt-vps"}}}})", id) + "\n";
        EXPECT_TRUE(common::file::write_all(app->stdin_pipe().get(), line));
        char buf[65536];
        while (std::fgets(buf, sizeof buf, out)) {
            auto doc = nlohmann::json::parse(buf, nullptr, false);
            if (doc.is_object() && doc.value("id", 0) == id) return doc;
        }
        return nlohmann::json();
    };
    EXPECT_EQ(call(1)["ok"]["state"], "online");
    auto cut = forwards(app->pid());
    ASSERT_EQ(cut.size(), 1u);
    ::kill(cut[0], SIGKILL);
    for (int i = 0; i < 200 && !forwards(app->pid()).empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(call(2)["ok"]["state"], "online");
    const auto reopened = forwards(app->pid());
    ASSERT_EQ(reopened.size(), 1u);
    app->stdin_pipe().reset();
    const auto status = app->wait_for(20s);
    std::fclose(out);
    std::string log;
    for (const auto& e : fs::directory_iterator(home.path() / ".kestrune/logs")) log += test_support::slurp(e.path());
    EXPECT_EQ(status, 0) << log;
    EXPECT_TRUE(group_members(reopened[0]).empty());
    // The cut is seen before the next request, or (when the killed ssh is not reaped yet) by that
    // request's transport error: either way the app said so.
    EXPECT_TRUE(log.find("tunnel SSH coupé — sera rouvert") != std::string::npos ||
                log.find("invalidé (erreur de transport ou 401)") != std::string::npos)
        << log;
    const std::string token = nlohmann::json::parse(test_support::slurp(info_file()))["token"];
    EXPECT_EQ(log.find(token), std::string::npos);
}

} // namespace
