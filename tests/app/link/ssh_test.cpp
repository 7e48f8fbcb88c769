#include "link/ssh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::link;
using namespace std::chrono_literals;

machines::Machine machine(std::optional<std::string> key = std::nullopt) {
    return {"kt", "KT", "kt-vps", std::move(key), std::nullopt, std::nullopt, 1};
}

TEST(SshQuote, SafeWordsStayAndTheRestIsSingleQuoted) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/kestrune/kestrune-dudove.new", "/opt/kestrune/kestrune-dudove.new"},
        {"user@host:1,2+3%x_y=z", "user@host:1,2+3%x_y=z"},
        {"", "''"},
        {"=x", "'=x'"},
        {"a=b", "a=b"},
        {"two words", "'two words'"},
        {"l'arbre", "'l'\\''arbre'"},
        {"$HOME", "'$HOME'"},
        {"é", "'é'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ssh::sh_quote(in), out) << in;
}

TEST(SshArgs, TenOptionsWithoutKeyFourteenWithTheKeyTwelfth) {
    EXPECT_EQ(ssh::common_opts(machine()).size(), 10u);
    const auto with = ssh::common_opts(machine("/k/id"));
    ASSERT_EQ(with.size(), 14u);
    EXPECT_EQ(with[11], "/k/id");
    EXPECT_EQ(with[10], "-i");
    EXPECT_EQ(with[13], "IdentitiesOnly=yes");
    const auto args = ssh::ssh_args(machine(), ssh::as_root(ssh::RemoteCmd::script("true"), false));
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[10], "--");
    EXPECT_EQ(args[11], "kt-vps");
    EXPECT_EQ(args[12], "sudo -n sh -c true");
    EXPECT_EQ(ssh::ssh_args(machine(), ssh::RemoteCmd::script("echo 'a b'")).back(), "sh -c 'echo '\\''a b'\\'''");
    EXPECT_EQ(ssh::ssh_args(machine(), ssh::as_root(ssh::RemoteCmd::argv({"cat", "/x y"}), false)).back(),
              "sudo -n cat '/x y'");
    EXPECT_EQ(ssh::ssh_args(machine(), ssh::as_root(ssh::RemoteCmd::argv({"id"}), true)).back(), "id");
}

// OpenSSH 9.2's own standard error, recorded once from the test machine.
constexpr std::string_view UNKNOWN_KEY =
    "No ED25519 host key is known for [127.0.0.1]:40663 and you have requested strict checking.\r\n"
    "Host key verification failed.\r\n";
constexpr std::string_view CHANGED_KEY =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\n"
    "It is also possible that a host key has just been changed.\n"
    "The fingerprint for the ED25519 key sent by the remote host is\n"
    "SHA256:VgXLDRrJwyrncduH0wH+C12xCmLqMfDfomyWjT1K1l0.\n"
    "Please contact your system administrator.\n"
    "Add correct host key in /tmp/lab2/known_hosts to get rid of this message.\n"
    "Offending ED25519 key in /tmp/lab2/known_hosts:1\n"
    "  remove with:\n"
    "  ssh-keygen -f \"/tmp/lab2/known_hosts\" -R \"[127.0.0.1]:40663\"\n"
    "Host key for [127.0.0.1]:40663 has changed and you have requested strict checking.\n"
    "Host key verification failed.\n";
constexpr std::string_view REFUSED_KEY = "root@127.0.0.1: Permission denied (publickey).\r\n";
constexpr std::string_view CLOSED_PORT = "ssh: connect to host 127.0.0.1 port 48937: Connection refused\r\n";
constexpr std::string_view PORT_TAKEN = "bind [127.0.0.1]:47555: Address already in use\n"
                                        "channel_setup_fwd_listener_tcpip: cannot listen to port: 47555\n"
                                        "Could not request local forwarding.\n";

TEST(FailureMessage, RecordedOpenSshTextsGiveTheirHint) {
    struct Case {
        std::string_view program, err;
        std::optional<int> code;
        std::string_view starts;
        std::string_view holds;
    } cases[] = {
        {"ssh", UNKNOWN_KEY, 255, "clé d'hôte de kt-vps inconnue ou changée : connecte-toi une fois", "Host key verification failed."},
        {"ssh", UNKNOWN_KEY, 1, "clé d'hôte de kt-vps inconnue ou changée", "« ssh kt-vps »"},
        {"ssh", CHANGED_KEY, 255, "la clé du serveur a changé — vérifie l'empreinte",
         "dans son message : « ssh-keygen -f \"/tmp/lab2/known_hosts\" -R \"[127.0.0.1]:40663\" », puis connecte-toi une fois avec « ssh kt-vps » — "},
        {"ssh", REFUSED_KEY, 255, "ssh n'a pas pu joindre kt-vps (connexion ou authentification, code 255) — root@", "(publickey)."},
        {"ssh", CLOSED_PORT, 255, "ssh n'a pas pu joindre kt-vps", "Connection refused"},
        {"scp", CLOSED_PORT, 1, "scp kt-vps : la commande a échoué (code 1) — ssh: connect", ""},
        {"ssh", "", 3, "ssh kt-vps : la commande a échoué (code 3) — ", ""},
    };
    for (const Case& c : cases) {
        const std::string text = ssh::failure_message(c.program, "kt-vps", {"", std::string(c.err), c.code});
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
    }
    std::string no_line(CHANGED_KEY);
    no_line.erase(no_line.find("  ssh-keygen"), no_line.find("Host key for") - no_line.find("  ssh-keygen"));
    EXPECT_NE(ssh::failure_message("ssh", "kt-vps", {"", no_line, 255}).find("dans son message, puis"), std::string::npos);
    // The tail is the last 400 characters.
    const std::string tail = ssh::failure_message("ssh", "h", {"", std::string(1000, 'x') + "é", 255});
    EXPECT_TRUE(tail.ends_with(std::string(399, 'x') + "é"));
    EXPECT_EQ(tail.find(std::string(401, 'x')), std::string::npos);
}

class Runner : public ::testing::Test {
protected:
    std::shared_ptr<ssh::Children> children = std::make_shared<ssh::Children>();
    ssh::RealRunner runner{children};
};

TEST_F(Runner, BigOutputIsCutAndTheExitCodeKept) {
    auto out = runner.run("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' a; echo oops >&2; exit 7"}, 20s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text.size(), ssh::MAX_CAPTURE);
    EXPECT_EQ(out->stderr_text, "oops\n");
    EXPECT_EQ(out->code, 7);
}

TEST_F(Runner, TimeLimitKillsTheWholeGroupAndTheEntryGoes) {
    test_support::TempDir dir;
    const fs::path pidfile = dir.path() / "pid";
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::size_t> seen_running;
    std::jthread watch([&] {
        for (int i = 0; i < 100 && !seen_running; ++i) {
            if (children->size() > 0) seen_running = children->size();
            std::this_thread::sleep_for(5ms);
        }
    });
    auto out = runner.run("sh", {"-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"}, 1s);
    watch.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), common::Error::upstream("sh : délai dépassé (1 s)"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(seen_running, 1u);
    EXPECT_EQ(children->size(), 0u);
    const pid_t grandchild = std::stoi(test_support::slurp(pidfile));
    // The grandchild went with its group (a zombie at most, until its reaper runs).
    for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string state = test_support::slurp("/proc/" + std::to_string(grandchild) + "/stat");
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST_F(Runner, SignalLeavesNoCodeAndAMissingProgramSaysSo) {
    auto out = runner.run("sh", {"-c", "kill -9 $$"}, 5s);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->code);
    auto exit130 = runner.run("sh", {"-c", "exit 137"}, 5s);
    ASSERT_TRUE(exit130);
    EXPECT_EQ(exit130->code, 137);
    auto missing = runner.run("/nonexistent/ssh", {}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("/nonexistent/ssh : ")) << missing.error();
}

TEST_F(Runner, ExitCleanupKillsWhatStillRuns) {
    std::optional<std::expected<ssh::Output, common::Error>> result;
    std::jthread t([&] { result = runner.run("sh", {"-c", "sleep 30"}, 30s); });
    for (int i = 0; i < 200 && children->size() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(children->kill_all(), 1u);
    t.join();
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE((*result)->code);
    EXPECT_EQ(children->kill_all(), 0u);
}

TEST(FileHelpers, TemporaryNamesDifferByTheCounterOnly) {
    const auto a = ssh::unique_tmp("/x/agents-machines.json").filename().string();
    const auto b = ssh::unique_tmp("/x/agents-machines.json").filename().string();
    const std::string stem = ".agents-machines.json.tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(a.starts_with(stem) && b.starts_with(stem)) << a;
    EXPECT_EQ(std::stoull(b.substr(stem.size())), std::stoull(a.substr(stem.size())) + 1);
}

TEST(FileHelpers, InstallCreatesTheFolderTakesTheModeAndStepsOverALeftover) {
    test_support::TempDir dir;
    test_support::spit(dir.path() / "src", "binary");
    const fs::path dest = dir.path() / "a" / "b" / "kestrune-dudove";
    ASSERT_TRUE(ssh::install_local_file(dir.path() / "src", dest, 0755));
    EXPECT_EQ(test_support::slurp(dest), "binary");
    EXPECT_EQ(test_support::mode_of(dest), 0755u);
    // A world-writable leftover of an earlier process at the next name is left alone.
    const fs::path next = ssh::unique_tmp(dest);
    const auto n = std::stoull(next.filename().string().substr(next.filename().string().rfind('-') + 1));
    const fs::path taken = dest.parent_path() / (".kestrune-dudove.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1));
    test_support::spit(taken, "leftover");
    ::chmod(taken.c_str(), 0666);
    test_support::spit(dir.path() / "src", "v2");
    ASSERT_TRUE(ssh::install_local_file(dir.path() / "src", dest, 0700));
    EXPECT_EQ(test_support::slurp(dest), "v2");
    EXPECT_EQ(test_support::mode_of(dest), 0700u);
    EXPECT_EQ(test_support::slurp(taken), "leftover");

    EXPECT_EQ(ssh::install_local_file(dir.path() / "src", "kestrune-dudove", 0755).error(), common::Error::invalid("destination sans dossier"));
    auto failed = ssh::install_local_file(dir.path() / "missing", dest, 0755);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("copie vers " + dest.string() + " : ")) << failed.error();
    EXPECT_EQ(test_support::slurp(dest), "v2");
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) temporaries += e.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, 1u); // the leftover alone
}

TEST(FileHelpers, DigestOfEmptyAndMissingFiles) {
    test_support::TempDir dir;
    test_support::spit(dir.path() / "empty", "");
    EXPECT_EQ(*ssh::sha256_file(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test_support::spit(dir.path() / "abc", "abc");
    EXPECT_EQ(*ssh::sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(ssh::sha256_file(dir.path() / "none").error().text.starts_with((dir.path() / "none").string() + " : "));
}

} // namespace
