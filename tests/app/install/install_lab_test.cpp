// Plans and their runs on a throwaway machine (tests/support/vps_lab.sh): the real sshd, scp and
// the real daemon carried by the app, installed over an older one.
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/text.hpp"
#include "common/process.hpp"
#include "install/optional_steps.hpp"
#include "install/plans.hpp"
#include "link/remote.hpp"
#include "link_support.hpp"
#include "log_capture.hpp"
#include "session_server.hpp"

namespace install_lab_tests {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::install;
using namespace std::chrono_literals;

// Hands back the raw status of std::system, which is a wait status and not a plain exit code. The
// callers here only compare it with 0, which means the shell ran and its command succeeded.
int sh(const std::string& line) { return std::system(line.c_str()); }

// Collects standard output only, so a line that also wants errors has to add 2>&1 itself. The exit
// status is dropped, and a shell that could not be started gives an empty string, the same as a
// command that printed nothing.
std::string out_of(const std::string& line) {
    std::string out;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The app as the front end drives it: one JSON line a call, events and replies as they come.
class App {
public:
    // HOME points at the test's own directory, so the app finds the registry the fixture wrote
    // there. The agents directory defaults to one under that home, and the Claude path is put in
    // the environment only when a test passes one.
    App(const fs::path& home, std::optional<fs::path> agents = std::nullopt, std::optional<fs::path> claude = std::nullopt) {
        common::process::Spec invocation{.program = APPCORE_BIN};
        invocation.env = {{"HOME", home.string()}, {"KESTRUNE_AGENTS_HOME", agents.value_or(home / "agents").string()}};
        if (claude) invocation.env["KESTRUNE_CLAUDE_BIN"] = claude->string();
        invocation.in = common::process::Stdio::Pipe;
        invocation.err = common::process::Stdio::Null;
        auto spawned = common::process::spawn(invocation);
        EXPECT_TRUE(spawned) << spawned.error();
        child_ = std::move(*spawned);
        // release() hands the descriptor over to the FILE, so the fclose in the destructor is its
        // one close.
        out_ = ::fdopen(child_.stdout_pipe().release(), "r");
    }
    pid_t pid() const { return child_.pid(); }
    ~App() {
        // Order matters here. Closing stdin first gives the app its end of input, then it has up
        // to 20 s to leave, and only then is its output closed, so last lines written on the way
        // out do not hit a broken pipe.
        child_.stdin_pipe().reset();
        child_.wait_for(20s);
        std::fclose(out_);
    }
    // The reply of one call; the events before it go to `events`.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args, std::vector<nlohmann::json>* events = nullptr) {
        // Ids start at 1, which leaves 0 free as the default for lines that carry no id: an event
        // without one can never pass for a reply.
        const int id = ++next_;
        const std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_TRUE(common::file::write_all(child_.stdin_pipe().get(), line));
        // Static because a mebibyte is too much to put on the stack at each call. A reply has to
        // fit in it as one line to be parsed.
        static char buf[1 << 20];
        // Output is read only while a call is waiting, so events sent between two calls stay in
        // the pipe until the next call. Without an `events` vector they are read and dropped.
        while (std::fgets(buf, sizeof buf, out_)) {
            auto doc = nlohmann::json::parse(buf, nullptr, false);
            // The parse is told not to throw: a line that is not JSON comes back as a discarded
            // value, which is no object, and is passed over.
            if (!doc.is_object()) continue;
            if (doc.contains("event") && events) events->push_back(doc);
            if (doc.value("id", 0) == id) return doc;
        }
        // Reached when the app closes its output before answering. The null value contains neither
        // "ok" nor "err", so a test's check on the reply fails and prints null.
        return nlohmann::json();
    }

private:
    common::process::Child child_;
    FILE* out_ = nullptr;
    int next_ = 0;
};

// The machine is started once and shared by the whole suite, while the home directory, the
// registry and the tunnels are new for each test. What a test changes on the machine must
// therefore be reset in SetUp or tidied up by the test itself.
class InstallLab : public ::testing::Test {
protected:
    static inline fs::path dir;
    // Empty means the machine is up. Any text is the reason each test gives for skipping, since
    // SetUp looks at it before touching the machine.
    static inline std::string skip;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) skip = "needs root for its namespaces";
        else if (!fs::exists("/usr/sbin/sshd")) skip = "no sshd (make deps installs openssh-server)";
        if (!skip.empty()) return;
        char tmpl[] = "/tmp/kestrune-lab-XXXXXX";
        // mkdtemp writes the final name into its argument, hence the writable array. `dir` is set
        // before the start is tried, so a machine that only half started is still taken down at
        // the end.
        dir = ::mkdtemp(tmpl);
        const int rc = sh(fmt::format("KESTRUNE_DUDOVE_BIN='{}' KESTRUNE_STANDIN_BIN='{}' sh '{}' up '{}'", DUDOVE_BIN,
                                      FAKE_DUDOVE_BIN, VPS_LAB_SH, dir.string()));
        if (rc != 0) skip = "the machine did not start";
        // The lab's bin directory goes in front of the old PATH, so its commands win over the
        // system's for what this process starts by name.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", fmt::format("{}:{}", (dir / "bin").string(), path ? path : "/usr/bin:/bin").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) sh(fmt::format("sh '{}' down '{}'", VPS_LAB_SH, dir.string()));
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        // Other tests ask for an older Claude or a damaging scp, and runs replace the daemon.
        // These three calls bring back the common starting point: a recent Claude, daemon 2.8.100
        // and a copy that arrives intact.
        lab("claude", "2.1.328");
        lab("old-daemon", "2.8.100");
        lab("scp", "plain");
        // Removed so that the systemctl words a test finds in the log come from its own run.
        fs::remove(dir / "root/var/log/stand-ins.log");
        fs::create_directories(home.path() / ".kestrune");
        ASSERT_TRUE(machines::add(registry(), "kt-vps", "KT", (dir / "client_key").string(), 1));
    }
    void TearDown() override { ctx.tunnels->close_all(); }

    // ASSERT macros need a function returning void. A failure here ends only this helper, not the
    // test that called it, though the test is still marked as failed.
    static void lab(const std::string& what, const std::string& value) {
        ASSERT_EQ(sh(fmt::format("sh '{}' {} '{}' '{}'", VPS_LAB_SH, what, dir.string(), value)), 0) << what;
    }
    // A command on the machine, as root.
    static std::string inside(const std::string& line) {
        // nsenter joins the mount, network and PID namespaces of the process named in holder.pid,
        // with its root and working directory. The file's text is trimmed to fit in the command,
        // and the line is quoted so the outer shell passes it on as one argument. Errors are
        // merged into the result, so a check for empty output also catches a failing command that
        // complains.
        return out_of(fmt::format("nsenter -t {} -m -n -p -r -w -- /bin/sh -c {} 2>&1", std::string(common::text::trim(test_support::slurp(dir / "holder.pid"))),
                                  ssh::sh_quote(line)));
    }
    fs::path registry() const { return home.path() / ".kestrune/agents-machines.json"; }
    std::optional<fs::path> resources() const { return fs::path(APPCORE_BIN).parent_path() / "resources"; }
    // The hash of the daemon shipped beside the app binary, used as the expected value after an
    // install. The file has to exist, as the result is dereferenced unchecked.
    std::string carried_sha() const {
        return *ssh::sha256_file(*resources() / "dudove/kestrune-dudove-x86_64-unknown-linux-gnu");
    }

    // Declared first on purpose: the initialiser of `ctx` calls registry(), which reads `home`.
    // Members are destroyed in reverse order, so the directory also outlives the tunnels.
    test_support::TempDir home;
    ssh::RealRunner runner{std::make_shared<ssh::Children>()};
    plans::RunningPlans running;
    remote::Ctx ctx{registry(), home.path() / "sync.json", home.path() / "agents",
                    std::make_shared<Tunnels>(std::make_shared<ssh::RealRunner>(std::make_shared<ssh::Children>()), std::make_shared<SshForwarder>()),
                    std::make_shared<remote::Seen>(), {}};
};

// The reviewer's path through the app: a shown plan runs once, the real daemon replaces the old one.
TEST_F(InstallLab, AShownUpdateRunsOnceThroughTheApp) {
    App app(home.path());
    const auto shown = app.call("agents_machine_plan", {{"machine", "kt-vps"}, {"full", false}, {"installClaude", false}});
    ASSERT_TRUE(shown.contains("ok")) << shown.dump();
    const auto& report = shown["ok"];
    EXPECT_EQ(report["problems"], nlohmann::json::array()) << report.dump();
    EXPECT_EQ(report["step_labels"].size(), 12u);
    EXPECT_EQ(report["full"], false);
    EXPECT_EQ(report["probe"]["claude_version"], "2.1.328");
    // The id is 64 lowercase hex digits. It is all that is sent back to run the plan, besides the
    // machine's name.
    const std::string id = report["plan_id"].get<std::string>();
    EXPECT_TRUE(id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;

    std::vector<nlohmann::json> events;
    const auto ran = app.call("agents_machine_run_plan", {{"machine", "kt-vps"}, {"planId", id}}, &events);
    ASSERT_TRUE(ran.contains("ok")) << ran.dump();
    EXPECT_EQ(ran["ok"]["state"], "online") << ran.dump();
    // The steps' progress, and the run's start and end told on their own for a page that reloads.
    std::vector<nlohmann::json> steps, runs;
    // Anything that is not a run event lands in `steps`, so an unexpected kind of event breaks the
    // count or the name check below.
    for (const auto& e : events) (e["event"] == "agents_install_run" ? runs : steps).push_back(e);
    // Two events for each of the 12 steps announced in the report, one when it starts and one when
    // it ends: 12 x 2 = 24.
    ASSERT_EQ(steps.size(), 24u);
    for (const auto& e : steps) {
        EXPECT_EQ(e["event"], "agents_install");
        EXPECT_EQ(e["payload"]["machine"], "kt-vps");
        EXPECT_EQ(e["payload"]["plan_id"], id);
    }
    EXPECT_EQ(steps.back()["payload"]["status"], "done");
    ASSERT_EQ(runs.size(), 2u);

    EXPECT_EQ(*ssh::sha256_file(dir / "root/opt/kestrune/kestrune-dudove"), carried_sha());
    EXPECT_EQ(out_of(fmt::format("'{}' version", (dir / "root/opt/kestrune/kestrune-dudove").string())), "2.8.117\n");
    // The replaced daemon is kept beside the new one. Its text is the two-line script that the
    // fixture's "old-daemon" setting put in place.
    EXPECT_EQ(test_support::slurp(dir / "root/opt/kestrune/kestrune-dudove.prev"), "#!/bin/sh\necho 2.8.100\n");
    const std::string systemctl = test_support::slurp(dir / "root/var/log/stand-ins.log");
    for (auto word : {"systemctl daemon-reload", "systemctl enable", "systemctl restart"})
        EXPECT_NE(systemctl.find(word), std::string::npos) << systemctl;
    // inside() merges errors into its result, so the complaint of ls about a pattern with no match
    // is silenced there. What is left is empty only if no upload directory remains.
    EXPECT_EQ(inside("ls -d /tmp/kestrune-dudove-* 2>/dev/null; true"), "");

    // The same id a second time: the first run used the plan up, so it is refused like an id that
    // was never shown.
    const auto again = app.call("agents_machine_run_plan", {{"machine", "kt-vps"}, {"planId", id}});
    EXPECT_EQ(again["err"], "ce plan n'a pas été montré (ou a déjà servi) : relance la vérification");
}

TEST_F(InstallLab, ABinaryDamagedOnItsWayStopsBeforeTheSwap) {
    // The copy now arrives altered, so the hash step fails. That step comes before the swap, which
    // is why the installed daemon must still have its earlier hash.
    lab("scp", "flip");
    const std::string before = *ssh::sha256_file(dir / "root/opt/kestrune/kestrune-dudove");
    auto prepared = plans::prepare_plan(runner, registry(), "kt-vps", {}, resources(), home.path() / "agents/bin");
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->plan) << prepared->report.dump();
    std::vector<nlohmann::json> events;
    auto ran = plans::run_plan_on(running, runner, ctx, "kt-vps", *prepared->plan, [&](nlohmann::json e) { events.push_back(e); });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, fmt::format("Vérifier l'empreinte SHA-256 (attendue : {}) : empreinte SHA-256 différente : binaire abîmé "
                                       "pendant l'envoi — le dossier d'envoi {} reste sur le VPS (à ranger à la main)",
                                       carried_sha(), prepared->plan->upload_dir));
    EXPECT_EQ(*ssh::sha256_file(dir / "root/opt/kestrune/kestrune-dudove"), before);
    // An exact match: the failed run leaves its own upload directory and no other.
    EXPECT_EQ(inside("ls -d /tmp/kestrune-dudove-*"), prepared->plan->upload_dir + "\n");
    EXPECT_EQ(events.back()["status"], "failed");
    // A failed run must also give up its claim on the machine, or later plans would be refused as
    // already running.
    EXPECT_FALSE(plans::plan_running(running, "kt-vps"));
    // The machine is shared, and another test expects to find no upload directory at all.
    inside("rm -rf /tmp/kestrune-dudove-*");
}

TEST_F(InstallLab, VoiceStepsOfflineAreSkippedAndTheRunEndsOnline) {
    auto prepared = plans::prepare_plan(runner, registry(), "kt-vps", {.install_voice = true}, resources(), home.path() / "agents/bin");
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->plan) << prepared->report.dump();
    std::vector<nlohmann::json> events;
    auto ran = plans::run_plan_on(running, runner, ctx, "kt-vps", *prepared->plan, [&](nlohmann::json e) { events.push_back(e); });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->first.state, "online");
    ASSERT_TRUE(ran->second.voice_failed);
    int skipped = 0;
    // Voice steps are told apart by the start of their label. None may report "done", and the
    // others must not stop the run: it still ends online, with voice_failed set.
    for (const auto& e : events)
        if (e["label"].get<std::string>().starts_with("Vocaux") ) {
            EXPECT_NE(e["status"], "done") << e.dump();
            skipped += e["status"] == "skipped";
        }
    EXPECT_GE(skipped, 2);
}

TEST_F(InstallLab, TwoRunsOnOneMachineDoNotOverlap) {
    auto prepared = plans::prepare_plan(runner, registry(), "kt-vps", {}, resources(), home.path() / "agents/bin");
    ASSERT_TRUE(prepared && prepared->plan);
    std::optional<std::string> second;
    // The second run is started from inside the first one's event callback. The first is then
    // certain to be in progress, with no threads or timing involved. It is tried on the first
    // event only, and its own callback fails the test if it reports even one step.
    auto ran = plans::run_plan_on(running, runner, ctx, "kt-vps", *prepared->plan, [&](nlohmann::json e) {
        if (!second) {
            auto busy = plans::run_plan_on(running, runner, ctx, "kt-vps", *prepared->plan, [](nlohmann::json) { ADD_FAILURE(); });
            second = busy ? "" : busy.error().text;
        }
        (void)e;
    });
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_EQ(second, "une installation ou une mise à jour est déjà en cours sur kt-vps : attends sa fin");
}

// The ssh -N children of `parent`.
std::vector<pid_t> forwards(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmd = test_support::slurp(e.path() / "cmdline");
        const std::string stat = test_support::slurp(e.path() / "stat");
        // In /proc/PID/stat the command name stands in parentheses and may itself hold spaces or a
        // closing one, so the search goes from the end. For "812 (ssh) S 790 ...", skipping ") "
        // leaves "S 790": state S, parent 790. A text with no parenthesis is passed over.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // Zombies do not count: they have ended and merely wait to be reaped by the parent.
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z' &&
            cmd.find("ExitOnForwardFailure=yes") != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The reviewer's removal: refused while this Mac's daemon hands a bot to the machine, then done
// with nothing of the machine left: no ssh, no runnable plan.
TEST_F(InstallLab, ARemovalWaitsForAHandOffThenLeavesNothing) {
    auto local = link_test::Daemon::start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", "ok", "--telegram",
                                                            R"({"handoffs":[{"agent":"a1","to":"kt-vps/a2"}]})"});
    // The app reads this Mac's daemon through a link, pointed at each stand-in in turn.
    const fs::path agents = home.path() / "agents-link";
    // The app gets the path of the link, so the test can swap the daemon behind it without
    // restarting the app.
    fs::create_directory_symlink(local->home, agents);
    App app(home.path(), agents);
    // This plan is shown and deliberately not run. When it is refused at the end, the removal is
    // the reason, not an earlier use.
    const auto shown = app.call("agents_machine_plan", {{"machine", "kt-vps"}, {"full", false}, {"installClaude", false}});
    ASSERT_TRUE(shown["ok"]["plan_id"].is_string()) << shown.dump();
    EXPECT_EQ(app.call("agents_machine_remove", {{"machine", "kt-vps"}})["err"],
              "un bot est en cours de déplacement vers kt-vps (depuis " + app::link::remote::machine_label("local") +
                  ") : termine-le avant de retirer cette machine");
    EXPECT_TRUE(machines::get(registry(), "kt-vps"));
    auto idle = link_test::Daemon::start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", "ok", "--telegram", R"({"handoffs":[]})"});
    // Removes the link itself, not the first daemon's home behind it. The new link leads to a
    // daemon with no hand-off under way.
    fs::remove(agents);
    fs::create_directory_symlink(idle->home, agents);
    const auto removed = app.call("agents_machine_remove", {{"machine", "kt-vps"}});
    EXPECT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_TRUE(forwards(app.pid()).empty());
    EXPECT_EQ(app.call("agents_machine_run_plan", {{"machine", "kt-vps"}, {"planId", shown["ok"]["plan_id"]}})["err"],
              "ce plan n'a pas été montré (ou a déjà servi) : relance la vérification");
    EXPECT_EQ(app.call("agents_machine_remove", {{"machine", "local"}})["err"], app::link::remote::machine_label("local") + " ne se retire pas");
}

// Offline, the official installer of a too old Claude Code fails: a required step stops the run.
TEST_F(InstallLab, AnOldClaudeIsReinstalledAndOfflineTheRunStops) {
    lab("claude", "2.1.100");
    auto prepared = plans::prepare_plan(runner, registry(), "kt-vps", {}, resources(), home.path() / "agents/bin");
    ASSERT_TRUE(prepared && prepared->plan) << (prepared ? prepared->report.dump() : prepared.error().text);
    // Two steps more than the 12 of a plan for a machine whose Claude is recent enough.
    ASSERT_EQ(prepared->plan->steps.size(), 14u);
    std::vector<nlohmann::json> events;
    auto ran = plans::run_plan_on(running, runner, ctx, "kt-vps", *prepared->plan, [&](nlohmann::json e) { events.push_back(e); });
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().text.starts_with("Installer claude pour kestrune (installateur officiel) : ssh kt-vps : la commande a échoué (code "))
        << ran.error();
    // The start and the failure of the first step, and nothing after it: the run stopped before
    // touching the daemon, as the last check confirms.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["status"], "failed");
    EXPECT_EQ(test_support::slurp(dir / "root/opt/kestrune/kestrune-dudove"), "#!/bin/sh\necho 2.8.100\n");
}

// The voice scripts' trash keeps its two newest entries and leaves what it does not recognise.
TEST_F(InstallLab, TheVoiceTrashKeepsItsTwoNewest) {
    // Four names have the form date-time-number, and the two newest of them stay:
    // 20260103-000000-3 and 20260104-000000-44. The one ending in x has the latest date but does
    // not fit the form, so it neither counts among the two nor is deleted. The same goes for
    // keep-me.
    inside("mkdir -p /opt/kestrune/whisper/.trash && cd /opt/kestrune/whisper/.trash && "
           "mkdir 20260101-000000-1 20260102-000000-2 20260103-000000-3 20260104-000000-44 keep-me 20260105-000000-x");
    // The rule is a shell function from the prelude, so the prelude goes first in the script and
    // the call after it. set -eu turns a failing command or an unset variable into a non-zero
    // code.
    auto out = ssh::run_remote_raw(runner, *machines::get(registry(), "kt-vps"),
                                   ssh::RemoteCmd::script("set -eu\n" + app::install::VOICE_PRELUDE + "trash_rule\n"), 60);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, 0) << out->stderr_text;
    EXPECT_EQ(inside("ls /opt/kestrune/whisper/.trash"), "20260103-000000-3\n20260104-000000-44\n20260105-000000-x\nkeep-me\n");
    EXPECT_NE(out->stderr_text.find("corbeille des vocaux : entrée inattendue laissée en place"), std::string::npos);
    inside("rm -rf /opt/kestrune/whisper");
}

} // namespace install_lab_tests

namespace install_lab_tests {

// A Claude session's agents_vps_install through the app's control point: the request is accepted
// at once in the owner's name and its plan runs on the machine.
TEST_F(InstallLab, AServerInstallAskedThroughTheControlPointRunsAtOnce) {
    test_support::spit(home.path() / ".kestrune/agents-switch.json", R"({"enabled":true})");
    App app(home.path(), std::nullopt, test_support::SessionServer::claude(home.path(), KESTRUNE_MCP_BIN));
    const auto term = app.call("spawn_terminal", test_support::SessionServer::terminal_args(home.path()));
    ASSERT_TRUE(term.contains("ok")) << term.dump();
    auto server = test_support::SessionServer::connect(home.path());
    // This call waits for the plan's outcome, so it runs on its own thread. The main thread has to
    // stay free to read the app's output meanwhile.
    auto asked = std::async(std::launch::async, [&] {
        return server.call("agents_vps_install", {{"machine", "kt-vps"}, {"install_claude", false}}, 300s);
    });
    // What a session asks in the owner's name runs at once: the window is told of it running,
    // then done, and has nothing to decide.
    std::vector<nlohmann::json> events;
    // Each round waits up to 25 ms for the reply, then makes a harmless call whose real use is to
    // collect the pending events. 2400 rounds make at least 60 s of waiting before the loop gives
    // up and get() blocks for the rest.
    for (int i = 0; i < 2400 && asked.wait_for(25ms) != std::future_status::ready; ++i)
        (void)app.call("agents_claude_requests", nlohmann::json::object(), &events);
    const std::string reply = asked.get();
    server.close();
    auto done = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(done.is_object() && done.contains("state")) << reply;
    EXPECT_EQ(done["state"], "done") << reply;
    EXPECT_EQ(done["result"]["state"], "online") << reply;
    EXPECT_EQ(done["machine"], "kt-vps");
    EXPECT_TRUE(done["summary"].get<std::string>().starts_with("Lancer le plan d'installation sur KT (kt-vps, ")) << reply;
    // One more call after the reply also picks up events written since the last round, so that the
    // final "done" is not missed.
    const auto listed = app.call("agents_claude_requests", nlohmann::json::object(), &events);
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["id"], done["id"]);
    std::size_t installs = 0;
    std::vector<std::string> announced;
    for (const auto& e : events) {
        installs += e["event"] == "agents_install";
        if (e["event"] == "agents_claude_request") announced.push_back(e["payload"].value("state", ""));
    }
    EXPECT_GT(installs, 0u);
    // Exactly these two states in this order: a request waiting for a decision would show up as an
    // extra entry.
    EXPECT_EQ(announced, (std::vector<std::string>{"running", "done"}));
    EXPECT_EQ(out_of(fmt::format("'{}' version", (dir / "root/opt/kestrune/kestrune-dudove").string())), "2.8.117\n");
}

} // namespace install_lab_tests
