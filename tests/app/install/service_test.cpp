// This Mac's launchd service: the launchd operations against a scripted launchctl, and the
// status, diagnosis, start, repair and update above them.
#include "install/service.hpp"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "link_support.hpp"
#include "log_capture.hpp"
#include "session_server.hpp"
#include "temp_dir.hpp"

namespace service_tests {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::install::service;
using namespace std::chrono_literals;

// Eight tries are kept for the retry counts below, but with a 5 ms pause the refusals cost little.
// Two seconds are enough for a shell script to start and short enough to sit through the hanging
// kickstart.
const LaunchTiming FAST{.launchctl_limit = 2000ms, .install_limit = 2000ms, .version_limit = 2000ms, .bootstrap_tries = 8,
                        .bootstrap_pause = 5ms};
const ServiceTiming QUICK{.poll = 10ms, .status_limit = 500ms};

// The scripted launchctl with its state folder.
struct Scripted {
    test_support::TempDir state;
    Launchctl launchctl{FAKE_LAUNCHCTL_SH, 501, FAST};
    // The script finds its folder through this variable, so it must be set before the first
    // launchctl call. It holds for the whole process and isn't put back: the latest Scripted
    // decides the folder.
    Scripted() { ::setenv("LAUNCHCTL_STATE", state.path().c_str(), 1); }
    // The file name tells the script what to do: fail-bootstrap holds a number of refusals or the
    // word always, fail-bootstrap.err the error text, and hang-kickstart makes that operation
    // stall.
    void put(const std::string& name, std::string_view text) { test_support::spit(state.path() / name, text); }
    std::string calls() const { return test_support::slurp(state.path() / "calls"); }
};

TEST(Launchctl, FailuresCarryTheStatusAndTheTrimmedError) {
    Scripted s;
    EXPECT_EQ(s.launchctl.inspect().error().text,
              "launchctl print a échoué (exit status: 113) : Could not find service \"com.kestrune.dudove\" in domain for port");
    s.put("fail-bootout", "always");
    EXPECT_EQ(s.launchctl.bootout().error().text, "launchctl bootout a échoué (exit status: 5) : ");
    EXPECT_NE(s.calls().find("bootout gui/501/com.kestrune.dudove\n"), std::string::npos) << s.calls();
    // The hanging kickstart is cut off at its 2 s limit, then bootstrap is tried as a fallback and
    // refused each time. The 5 s bound leaves room for both, and the error names the two failures
    // in the order they happened, with the blanks around the .err text trimmed.
    s.put("hang-kickstart", "");
    s.put("fail-bootstrap", "always");
    s.put("fail-bootstrap.err", "  Bootstrap failed: 5: Input/output error \n");
    const auto started = std::chrono::steady_clock::now();
    auto kicked = s.launchctl.kickstart("/p.plist");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(kicked.error().text, "kickstart : launchctl kickstart ne répond pas (délai dépassé) ; bootstrap : launchctl bootstrap a "
                              "échoué (exit status: 5) : Bootstrap failed: 5: Input/output error");
}

TEST(Launchctl, BootstrapTriesEightTimes) {
    Scripted s;
    test_support::LogCapture logs;
    // Two refusals, then the third try is accepted, with one log line per refusal. The eight
    // refused tries further down add eight more, which makes the 10 counted there.
    s.put("fail-bootstrap", "2");
    EXPECT_TRUE(s.launchctl.bootstrap("/Users/o/Library/LaunchAgents/com.kestrune.dudove.plist"));
    EXPECT_EQ(logs.count("launchctl bootstrap refusé — nouvel essai"), 2u);
    EXPECT_NE(s.calls().find("bootstrap gui/501 /Users/o/Library/LaunchAgents/com.kestrune.dudove.plist"), std::string::npos);
    s.put("fail-bootstrap", "always");
    EXPECT_EQ(s.launchctl.bootstrap("/p").error().text, "launchctl bootstrap a échoué (exit status: 5) : ");
    EXPECT_EQ(logs.count("launchctl bootstrap refusé — nouvel essai"), 10u);
    s.put("fail-kickstart", "always");
    // With the marker gone bootstrap works again, so the refused kickstart still ends in success:
    // the fallback's result is what counts.
    fs::remove(s.state.path() / "fail-bootstrap");
    EXPECT_TRUE(s.launchctl.kickstart("/p"));
}

TEST(Launchctl, VersionReadsTheExecutablesOutput) {
    test_support::TempDir dir;
    Launchctl l{FAKE_LAUNCHCTL_SH, 501, FAST};
    const auto exe = dir.path() / "d";
    // The script prints the home it finds in KESTRUNE_AGENTS_HOME, which shows that version()
    // hands its second argument over through the environment. The final newline is kept in the
    // result, so a caller has to trim it.
    test_support::spit(exe, "#!/bin/sh\n[ \"$1\" = version ] && echo \"2.8.117 $KESTRUNE_AGENTS_HOME\"\n");
    ::chmod(exe.c_str(), 0755);
    EXPECT_EQ(l.version(exe, "/h").value(), "2.8.117 /h\n");
    // The bytes 0xFF 0xFE can't occur in UTF-8. Such output comes back as an empty string, not as
    // an error, and so can't match a version number. Rewriting the file keeps the executable mode
    // set above.
    test_support::spit(exe, "#!/bin/sh\nprintf '\\377\\376'\n");
    EXPECT_EQ(l.version(exe, "/h").value(), "");
    test_support::spit(exe, "#!/bin/sh\nexit 4\n");
    EXPECT_EQ(l.version(exe, "/h").error().text, exe.string() + " version a échoué (exit status: 4)");
    test_support::spit(exe, "#!/bin/sh\nkill -9 $$\n");
    EXPECT_EQ(l.version(exe, "/h").error().text, exe.string() + " version a échoué (signal: 9 (SIGKILL))");
    // A program that can't be started has neither status nor signal, so the message goes straight
    // to the cause.
    EXPECT_TRUE(l.version(dir.path() / "none", "/h").error().text.starts_with((dir.path() / "none").string() + " version : "));
}

// Puts an environment variable back as it was.
struct Restore {
    std::string name;
    std::optional<std::string> value;
    explicit Restore(std::string n) : name(std::move(n)) {
        // Copied into a string because the pointer from getenv may not survive a later setenv. An
        // unset variable stays nullopt, so the destructor removes it again instead of leaving it
        // empty.
        if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~Restore() {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(ServiceEnv, PathsComeFromTheHomeAndTheEnvironment) {
    Restore h("HOME"), a("KESTRUNE_AGENTS_HOME"), b("KESTRUNE_DUDOVE_BIN"), d("KESTRUNE_DUDOVE_DIR");
    test_support::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("KESTRUNE_AGENTS_HOME", (home.path() / "agents").c_str(), 1);
    ::setenv("KESTRUNE_DUDOVE_BIN", "", 1);
    ::unsetenv("KESTRUNE_DUDOVE_DIR");
    // KESTRUNE_DUDOVE_BIN is set but empty, which counts as not set. With no resource folder
    // passed and KESTRUNE_DUDOVE_DIR removed, nothing points to a carried executable.
    auto env = ServiceEnv::from_system_with(std::nullopt);
    EXPECT_EQ(env.plist, home.path() / "Library/LaunchAgents/com.kestrune.dudove.plist");
    EXPECT_EQ(env.crash_reports, home.path() / "Library/Logs/DiagnosticReports");
    EXPECT_FALSE(env.bin_override);
    EXPECT_FALSE(env.app_executable);
    fs::create_directories(home.path() / "res/dudove");
    test_support::spit(home.path() / "res/dudove/kestrune-dudove-aarch64-apple-darwin", "mac");
    EXPECT_EQ(ServiceEnv::from_system_with(home.path() / "res").app_executable,
              home.path() / "res/dudove/kestrune-dudove-aarch64-apple-darwin");
}

// An in-process launcher: each operation answers what the test set, and is counted.
class Fake final : public Launcher {
public:
    // A default std::expected of void is a success, so these four operations work until a test
    // says otherwise.
    std::expected<void, common::Error> kicked{}, installed{}, booted_out{}, loaded{};
    // By default the carried executable announces the version the app expects, and print fails as
    // for a service that isn't loaded, which gives no diagnosis.
    std::expected<std::string, common::Error> announced{"2.8.117\n"}, printed{std::unexpected(common::Error::io("absent"))};
    std::vector<std::string> calls;
    // Called inside install(), so a test can block at a moment when update_local holds the lock.
    std::function<void()> on_install;
    std::expected<void, common::Error> kickstart(const fs::path&) override { return note("kickstart"), kicked; }
    std::expected<void, common::Error> install(const fs::path& exe, const fs::path&) override {
        note("install " + exe.filename().string());
        if (on_install) on_install();
        return installed;
    }
    std::expected<std::string, common::Error> version(const fs::path&, const fs::path&) override { return note("version"), announced; }
    std::expected<std::string, common::Error> inspect() override { return note("inspect"), printed; }
    std::expected<void, common::Error> bootout() override { return note("bootout"), booted_out; }
    std::expected<void, common::Error> bootstrap(const fs::path&) override { return note("bootstrap"), loaded; }

private:
    void note(std::string what) { calls.push_back(std::move(what)); }
};

// Builds a Mac in a temporary folder: an agents home, a crash report folder and a carried
// executable, but no plist, so the service counts as not installed until a test calls installed().
// The calls under test share env, launcher and turn; changing a field between two calls changes
// the case.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        env.home = dir.path() / "agents";
        env.plist = dir.path() / "Library/LaunchAgents/com.kestrune.dudove.plist";
        env.crash_reports = dir.path() / "Reports";
        fs::create_directories(*env.crash_reports);
        fs::create_directories(env.home / "bin");
        test_support::spit(dir.path() / "carried", "new daemon");
        env.app_executable = dir.path() / "carried";
    }
    void installed() {
        fs::create_directories(env.plist.parent_path());
        test_support::spit(env.plist, "<plist><dict><key>ProgramArguments</key><array><string>/b/kestrune-dudove</string>"
                                      "<string>serve</string></array></dict></plist>");
    }
    ServiceStatus diagnosed(const std::string& print) {
        launcher.printed = print;
        // Filled by hand: installed is set and reachable keeps its default, which is what lets
        // probe_repair go on to ask launchctl. No plist or daemon is needed.
        ServiceStatus st;
        st.installed = true;
        probe_repair(env, launcher, st);
        return st;
    }
    test_support::TempDir dir;
    ServiceEnv env;
    Fake launcher;
    std::mutex turn;
};

TEST_F(Service, StatusHasTwelveKeysAndANotInstalledServiceIsNotDiagnosed) {
    auto st = status(env, QUICK);
    probe_repair(env, launcher, st);
    // For a service that isn't installed, launchctl is not even asked to inspect.
    EXPECT_TRUE(launcher.calls.empty());
    const auto j = st.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "binary", "reachable", "version", "agents", "pending", "error",
                                              "bundled", "update_available", "claude_version", "claude_ok", "repair"}));
    EXPECT_EQ(j["bundled"], true);
    EXPECT_EQ(j["reachable"], false);
    EXPECT_TRUE(j["error"].is_string());
}

TEST_F(Service, TheRealDaemonAnswersItsStatus) {
    auto daemon = link_test::Daemon::real();
    env.home = daemon->home;
    auto st = status(env, QUICK);
    ASSERT_TRUE(st.reachable) << st.error.value_or("");
    EXPECT_EQ(st.version, "2.8.117");
    EXPECT_FALSE(st.update_available);
    EXPECT_EQ(st.agents, 0u);
    env.bin_override = "/nowhere";
    EXPECT_FALSE(status(env, QUICK).update_available);
    installed();
    // For an unreachable service this print leads to LOOP_REPAIR, so the empty repair is owed to
    // st.reachable.
    launcher.printed = "state = spawn scheduled\nlast exit code = 78\n";
    probe_repair(env, launcher, st);
    EXPECT_FALSE(st.repair); // a daemon that answers is never diagnosed
}

TEST_F(Service, TheStatusReplyIsReadKeyByKey) {
    // In the first reply, cleaning removes the spaces of the claude version but keeps its
    // parentheses, and 2.8.116 is behind 2.8.117. In the second no field is usable: -1 and 2.5 are
    // no counts, yes is no boolean, and éé is cleaned down to nothing. Those fields are dropped
    // one by one while the service still counts as reachable.
    const std::pair<std::string, std::function<void(const ServiceStatus&)>> cases[] = {
        {R"J({"version":"2.8.116","agents":3,"pending":0,"claude_version":"2.1.300 (Claude Code)","claude_ok":true})J",
         [](const ServiceStatus& st) {
             EXPECT_EQ(st.claude_version, "2.1.300(ClaudeCode)");
             EXPECT_EQ(st.agents, 3u);
             EXPECT_EQ(st.pending, 0u);
             EXPECT_TRUE(st.update_available);
         }},
        {R"({"agents":-1,"pending":2.5,"claude_version":"  éé  ","claude_ok":"yes"})",
         [](const ServiceStatus& st) {
             EXPECT_FALSE(st.agents);
             EXPECT_FALSE(st.pending);
             EXPECT_FALSE(st.claude_version);
             EXPECT_FALSE(st.claude_ok);
             EXPECT_TRUE(st.update_available); // no version at all
         }},
    };
    for (const auto& [reply, check] : cases) {
        auto daemon = link_test::Daemon::start(FAKE_DUDOVE_BIN, {"--home", "{home}", "--mode", "ok", "--status", reply});
        env.home = daemon->home;
        const auto st = status(env, QUICK);
        ASSERT_TRUE(st.reachable) << st.error.value_or("");
        check(st);
    }
}

TEST_F(Service, TheDiagnosisReadsTheServicesOwnLevel) {
    const std::string head = "gui/501/com.kestrune.dudove = {\n";
    // A loop is recognised by the state spawn scheduled together with exit code 78; code 1 isn't
    // enough, while a leading + or text after the number changes nothing. The job block sits one
    // tab deeper, so its running state must not hide that of the service itself. Signing words
    // count for a waiting service but not for a running one.
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {head + "\tstate = spawn scheduled\n\tlast exit code = 78: EX_CONFIG\n}\n", LOOP_REPAIR},
        {head + "\tstate = spawn scheduled\n\tlast exit code = 1\n}\n", std::nullopt},
        {head + "\tjob = {\n\t\tstate = running\n\t}\n\tstate = spawn scheduled\n\tlast exit code = 78\n}\n", LOOP_REPAIR},
        {head + "\tstate = waiting\n\tproperties = Code Signature problem\n}\n", SIGNING_REPAIR},
        {head + "\tstate = running\n\tCODESIGNING refused\n}\n", std::nullopt},
        {"state = spawn scheduled\nlast exit code = +78\n", LOOP_REPAIR},
        {"", std::nullopt},
    };
    for (const auto& [print, want] : cases) {
        const auto st = diagnosed(print);
        EXPECT_EQ(st.repair, want ? std::optional<std::string>(*want) : std::nullopt) << print;
    }
}

TEST_F(Service, CrashReportsNewerThanTheExecutableCount) {
    test_support::spit(env.home / "bin/kestrune-dudove", "old");
    // Reports are dated around the executable's own modification time, so the result doesn't
    // depend on the clock. A negative age makes a report newer: -1h puts it one hour after the
    // executable.
    const auto now = fs::last_write_time(env.home / "bin/kestrune-dudove");
    auto report = [&](const std::string& name, std::string_view text, std::chrono::hours age) {
        test_support::spit(*env.crash_reports / name, text);
        fs::last_write_time(*env.crash_reports / name, now - age);
    };
    report("kestrune-dudove-2026-12-01.ips", "Launch Constraint Violation", 48h);
    report("other-2026.ips", "Launch Constraint Violation", -1h);
    // Exit code 1 gives no repair by itself, so one found with this print has to come from a
    // report. The first is older than the executable and the second belongs to another program;
    // the third, added below, meets both conditions.
    const std::string print = "state = spawn scheduled\nlast exit code = 1\n";
    EXPECT_FALSE(diagnosed(print).repair);
    report("kestrune-dudove-2026-12-19.ips", "{\"x\": \"Launch Constraint Violation\"}", -1h);
    EXPECT_EQ(diagnosed(print).repair, std::string(SIGNING_REPAIR));
}

TEST_F(Service, AnUpdateChecksTheCarriedExecutableFirst) {
    // A fixed executable is refused before the carried one is even asked for its version, hence
    // the empty call list.
    env.bin_override = "/b";
    EXPECT_EQ(update_local(turn, env, launcher, 50ms, QUICK).error(), common::Error::conflict("KESTRUNE_DUDOVE_BIN est fixé : mise à jour à faire à la main"));
    EXPECT_TRUE(launcher.calls.empty());
    env.bin_override.reset();
    launcher.announced = "2.8.116\n";
    EXPECT_EQ(update_local(turn, env, launcher, 50ms, QUICK).error().text,
              "le binaire d'dudove annonce la version « 2.8.116 » au lieu de 2.8.117 : binaire refusé");
    launcher.announced = std::unexpected(common::Error::io("x version a échoué (exit status: 1)"));
    EXPECT_EQ(update_local(turn, env, launcher, 50ms, QUICK).error().text,
              "binaire d'dudove de l'app inutilisable : x version a échoué (exit status: 1)");
    // Both refusals came before the copy, so a wrong or broken executable never reaches the home.
    EXPECT_FALSE(fs::exists(env.home / "bin/kestrune-dudove"));
    env.app_executable.reset();
    EXPECT_EQ(update_local(turn, env, launcher, 50ms, QUICK).error(), common::Error::not_found("binaire d'dudove absent de l'app"));
}

TEST_F(Service, AFailedCopyStillReloadsAndBothFailuresAreTold) {
    installed();
    fs::create_directories(env.home / "bin/kestrune-dudove/busy"); // a folder cannot be replaced by the copy
    // A refused bootout neither stops the update nor shows up in the message: the exact text near
    // the end of this test holds the bootstrap failure and nothing else.
    launcher.booted_out = std::unexpected(common::Error::io("déjà déchargé"));
    auto out = update_local(turn, env, launcher, 50ms, QUICK);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with("copie vers ")) << out.error();
    EXPECT_EQ(out.error().text.find("rechargement"), std::string::npos);
    // bootstrap follows even though the copy failed. bootout unloads the service, and without this
    // reload a failed update could leave the Mac with no daemon running.
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"version", "bootout", "bootstrap"}));
    launcher.loaded = std::unexpected(common::Error::io("launchctl bootstrap a échoué (exit status: 5) : "));
    out = update_local(turn, env, launcher, 50ms, QUICK);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with("copie vers ")) << out.error();
    EXPECT_TRUE(out.error().text.ends_with(" ; rechargement du service (bootstrap) : launchctl bootstrap a échoué (exit status: 5) : "))
        << out.error();
    // With the folder out of the way the copy succeeds and stays in place, although the call still
    // returns an error for the reload.
    fs::remove_all(env.home / "bin/kestrune-dudove");
    out = update_local(turn, env, launcher, 50ms, QUICK);
    EXPECT_EQ(out.error().text, "rechargement du service (bootstrap) : launchctl bootstrap a échoué (exit status: 5) : ");
    EXPECT_EQ(test_support::slurp(env.home / "bin/kestrune-dudove"), "new daemon");
}

TEST_F(Service, AnUpdateWithoutTheServiceInstallsIt) {
    auto out = update_local(turn, env, launcher, 30ms, QUICK);
    ASSERT_TRUE(out) << out.error();
    // Without a plist there is nothing to unload or reload, so the copy is handed to install()
    // once the version has passed.
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"version", "install kestrune-dudove"}));
    // Fake starts no daemon, so the service can't be reached. That doesn't fail the update: the
    // call succeeds and the status explains it in its error field.
    EXPECT_TRUE(out->error->starts_with("service installé mais injoignable (")) << *out->error;
    struct stat st {};
    ASSERT_EQ(::stat((env.home / "bin/kestrune-dudove").c_str(), &st), 0);
    // The fixture never marks the carried file as executable, so the mode has to be set by the
    // update; launchd couldn't run the copy otherwise.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Service, StartInstallsKickstartsOrStopsAtARepair) {
    env.app_executable.reset();
    EXPECT_EQ(ensure_serialized(turn, env, launcher, 30ms, QUICK).error().text,
              fmt::format("kestrune-dudove introuvable : copie le binaire dans {} (ou indique-le par KESTRUNE_DUDOVE_BIN)",
                          (env.home / "bin").string()));
    installed();
    launcher.calls.clear();
    auto st = ensure_serialized(turn, env, launcher, 30ms, QUICK);
    ASSERT_TRUE(st) << st.error();
    // inspect comes first because a service with a known repair must not simply be restarted. Its
    // default failure gives no diagnosis, so kickstart follows.
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"inspect", "kickstart"}));
    EXPECT_TRUE(st->error->starts_with("service relancé mais injoignable — réinstaller avec kestrune-dudove install-service (")) << *st->error;
    EXPECT_TRUE(st->error->ends_with(")"));
    launcher.printed = "state = spawn scheduled\nlast exit code = 78\n";
    launcher.calls.clear();
    st = ensure_serialized(turn, env, launcher, 30ms, QUICK);
    // A diagnosis ends the start before kickstart. The call still succeeds, with the advice in
    // place of the usual unreachable message.
    EXPECT_EQ(st->error, std::string(LOOP_REPAIR));
    EXPECT_EQ(launcher.calls, (std::vector<std::string>{"inspect"}));
    EXPECT_EQ(program_arguments(test_support::slurp(env.plist)), (std::vector<std::string>{"/b/kestrune-dudove", "serve"}));
}

TEST_F(Service, RepairNeedsTheServiceAndStartsWaitForIt) {
    EXPECT_EQ(repair(turn, env, launcher, 30ms, QUICK).error(), common::Error::not_found("service dudove pas installé sur ce Mac : « Démarrer » l'installe"));
    installed();
    launcher.loaded = std::unexpected(common::Error::io("non"));
    EXPECT_EQ(repair(turn, env, launcher, 30ms, QUICK).error().text, "rechargement du service (bootstrap) : non");
    // A start asked while an update holds the lock waits for it.
    fs::remove(env.plist);
    // inside tells the test that the update has reached install() and holds turn; release keeps it
    // there until the second call has been observed. The plist was removed so that the update
    // takes the install path, where the hook sits.
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    launcher.on_install = [&] {
        inside.set_value();
        released.wait();
        launcher.on_install = nullptr;
    };
    auto update = std::async(std::launch::async, [&] { return update_local(turn, env, launcher, 10ms, QUICK); });
    // Without this wait the start could take the lock first, and the order under test would be
    // left to chance.
    inside.get_future().wait();
    // Fake keeps its calls in a plain vector with no lock, so the second thread gets a launcher of
    // its own.
    Fake other;
    auto start = std::async(std::launch::async, [&] { return ensure_serialized(turn, env, other, 10ms, QUICK); });
    EXPECT_EQ(start.wait_for(100ms), std::future_status::timeout);
    // Has to come before either get(): the update waits for it, and the start waits for the
    // update. Futures from std::async also block in their destructors, so returning before this
    // point would hang the test.
    release.set_value();
    EXPECT_TRUE(update.get());
    EXPECT_TRUE(start.get());
}

// The reviewer's path: appcore with the scripted launchctl and a carried executable of its own.
TEST(ServiceCommands, StatusAndUpdateThroughTheApp) {
    test_support::TempDir dir;
    Scripted s;
    fs::create_directories(dir.path() / "carried");
    const fs::path carried = dir.path() / "carried/kestrune-dudove-aarch64-apple-darwin";
    test_support::spit(carried, "#!/bin/sh\necho 2.8.116\n");
    ::chmod(carried.c_str(), 0755);
    // Each call runs a fresh appcore process. env gives it the temporary home and the scripted
    // launchctl without touching this process, and the doubled braces are fmt's escape for a
    // literal empty JSON object.
    auto call = [&](const std::string& cmd) {
        const std::string line = fmt::format(
            "env HOME='{0}' KESTRUNE_AGENTS_HOME='{0}/agents' KESTRUNE_LAUNCHCTL='{1}' LAUNCHCTL_STATE='{2}' "
            "KESTRUNE_DUDOVE_DIR='{0}/carried' '{3}' call {4} '{{}}' 2>/dev/null",
            dir.path().string(), FAKE_LAUNCHCTL_SH, s.state.path().string(), APPCORE_BIN, cmd);
        std::string out;
        FILE* p = ::popen(line.c_str(), "r");
        char buf[8192];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        return out;
    };
    std::string out = call("agents_service_status");
    // The reply is the first line of the output. With exceptions off, bad text gives a discarded
    // value that the ASSERT reports along with the raw output. ordered_json keeps the keys as they
    // were sent, which the comparison below relies on.
    auto reply = nlohmann::ordered_json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("ok")) << out;
    const auto& first = reply["ok"];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "binary", "reachable", "version", "agents", "pending", "error",
                                              "bundled", "update_available", "claude_version", "claude_ok", "repair"}))
        << out;
    EXPECT_EQ(first["bundled"], true);

    out = call("agents_service_update");
    EXPECT_NE(out.find("le binaire d'dudove annonce la version « 2.8.116 » au lieu de 2.8.117 : binaire refusé"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir.path() / "agents/bin/kestrune-dudove"));

    // The version now passes, so the update gets as far as the copy and the reload. The bare plist
    // is enough for the service to count as installed, and the non-empty folder blocks the copy.
    test_support::spit(carried, "#!/bin/sh\necho 2.8.117\n");
    fs::create_directories(dir.path() / "Library/LaunchAgents");
    test_support::spit(dir.path() / "Library/LaunchAgents/com.kestrune.dudove.plist", "<plist/>");
    fs::create_directories(dir.path() / "agents/bin/kestrune-dudove/in-the-way");
    s.put("fail-bootstrap", "always");
    s.put("fail-bootstrap.err", "Bootstrap failed: 5: Input/output error");
    out = call("agents_service_update");
    EXPECT_NE(out.find("copie vers "), std::string::npos) << out;
    EXPECT_NE(out.find(" ; rechargement du service (bootstrap) : launchctl bootstrap a échoué (exit status: 5) : Bootstrap failed: 5: "
                       "Input/output error"),
              std::string::npos)
        << out;
}

// What the page may offer for this machine's service: start, repair and update only where the
// app drives launchd, and a Mac named as one.
TEST(ServiceCommands, ThisMachineSaysWhetherLaunchdIsThere) {
    test_support::TempDir dir;
    auto call = [&](const std::string& launchctl) {
        const std::string line = fmt::format("env HOME='{0}' KESTRUNE_AGENTS_HOME='{0}/agents' KESTRUNE_LAUNCHCTL='{1}' '{2}' call "
                                             "agents_this_machine '{{}}' 2>/dev/null",
                                             dir.path().string(), launchctl, APPCORE_BIN);
        std::string out;
        FILE* p = ::popen(line.c_str(), "r");
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        // An error reply has no ok key and becomes null, which matches none of the expected
        // objects.
        return nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false).value("ok", nlohmann::json());
    };
#ifdef __APPLE__
    // mac follows the platform of the build, while launchd follows the launchctl path: with the
    // scripted one it is true on another system too.
    const bool mac = true;
#else
    const bool mac = false;
#endif
    EXPECT_EQ(call(FAKE_LAUNCHCTL_SH), (nlohmann::json{{"mac", mac}, {"launchd", true}}));
    EXPECT_EQ(call((dir.path() / "no-launchctl").string()), (nlohmann::json{{"mac", mac}, {"launchd", false}}));
    // A file that exists isn't enough: an empty one that can't be run counts as no launchctl, just
    // like the missing path.
    const fs::path plain = dir.path() / "not-a-program";
    test_support::spit(plain, "");
    EXPECT_EQ(call(plain.string()), (nlohmann::json{{"mac", mac}, {"launchd", false}}));
}

} // namespace service_tests

namespace service_tests {

// A session's agents_update of this Mac through the app's control point: accepted at once in the
// owner's name, this Mac's daemon updated with the carried executable.
TEST(ServiceCommands, ASessionsLocalUpdateThroughTheControlPointEndsDone) {
    test_support::TempDir dir;
    Scripted s;
    fs::create_directories(dir.path() / "carried");
    const fs::path carried = dir.path() / "carried/kestrune-dudove-aarch64-apple-darwin";
    // Prints the expected version whatever its arguments, so the check before the copy passes.
    test_support::spit(carried, "#!/bin/sh\necho 2.8.117\n");
    ::chmod(carried.c_str(), 0755);
    fs::create_directories(dir.path() / ".kestrune");
    test_support::spit(dir.path() / ".kestrune/agents-switch.json", R"({"enabled":true})");
    common::process::Spec app{.program = APPCORE_BIN};
    app.env = {{"HOME", dir.path().string()}, {"KESTRUNE_AGENTS_HOME", (dir.path() / "agents").string()},
               {"KESTRUNE_LAUNCHCTL", FAKE_LAUNCHCTL_SH}, {"LAUNCHCTL_STATE", s.state.path().string()},
               {"KESTRUNE_DUDOVE_DIR", (dir.path() / "carried").string()}};
    // stdin stays a pipe because it carries the commands and, once closed, ends the app.
    app.in = common::process::Stdio::Pipe;
    app.out = app.err = common::process::Stdio::Null;
    app.env["KESTRUNE_CLAUDE_BIN"] = test_support::SessionServer::claude(dir.path(), KESTRUNE_MCP_BIN).string();
    auto core = common::process::spawn(app);
    ASSERT_TRUE(core) << core.error();
    const std::string term = nlohmann::json{{"id", 1}, {"cmd", "spawn_terminal"}, {"args", test_support::SessionServer::terminal_args(dir.path())}}.dump() + "\n";
    ASSERT_TRUE(common::file::write_all(core->stdin_pipe().get(), term));
    auto server = test_support::SessionServer::connect(dir.path());
    const std::string out = server.call("agents_update", {{"machine", "local"}}, 60s);
    server.close();
    auto done = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(done.is_object() && done.contains("state")) << out;
    EXPECT_EQ(done["state"], "done") << out;
    EXPECT_EQ(done["machine"], "local");
    EXPECT_TRUE(done["result"].contains("installed")) << out;
    // Comparing the bytes shows that the carried script really was copied, and not merely that the
    // update was reported as done.
    EXPECT_EQ(test_support::slurp(dir.path() / "agents/bin/kestrune-dudove"), "#!/bin/sh\necho 2.8.117\n");
    // Closing the pipe has to come before wait(), since the app runs on while its input is open.
    core->stdin_pipe().reset();
    EXPECT_EQ(core->wait(), 0);
}

} // namespace service_tests
