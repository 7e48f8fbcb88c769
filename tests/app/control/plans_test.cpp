// The plan report: what blocks, what the memory picks, whether a plan comes back; and a run that
// refuses a machine changed since its plan was shown.
#include "install/plans.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/machines.hpp"
#include "control/plan_installer.hpp"
#include "install/install_state.hpp"
#include "relay/relay_state.hpp"
#include "link_support.hpp"
#include "temp_dir.hpp"

namespace plans_tests {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::control;
using namespace app::install;

// Answers the probe with fixed lines and counts every run.
class ProbeRunner final : public ssh::Runner {
public:
    std::string lines;
    // Lets a test prove that a refusal came before anything was run on the machine, by comparing
    // the count before and after.
    int runs = 0;
    std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        ++runs;
        return ssh::Output{lines, "", 0};
    }
};

// The probe's answer for a machine with nothing in the way, one key=value per line. It says
// nothing of the daemon or of the memory: tests append "dudove=yes" or a mem_kb line to choose
// those cases, so it must keep its final line break.
const std::string READY = "uname=Linux x86_64\nuid=0\nroot=yes\ndisk_kb=5000000\ntmp_kb=900000\nhome=/home/kestrune\n"
                          "claude=/home/kestrune/.local/bin/claude\nclaude_version=2.1.328\nsystemd=yes\ncurl=yes\nbwrap=yes\n"
                          "socat=yes\nos_id=debian\nbwrap_run=yes\nglibc=glibc 2.36\n";

// Registers one machine, kt, and fills a resource folder with the one daemon binary a plan for
// x86_64 Linux needs. Tests then vary the probe's lines or take the binary away.
class Prepare : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machines::add(registry, "kt", "KT", std::nullopt, 1));
        fs::create_directories(res / "dudove");
        // A bare ELF header, 64 bytes long, in place of a real daemon: enough to be recognised as
        // a program for the right machine.
        std::string elf(64, '\0');
        // The literal is in two pieces because E is a hexadecimal digit: written as one, the
        // escape would take it in.
        elf.replace(0, 4, "\x7f" "ELF");
        // In an ELF header, byte 4 set to 2 means 64-bit, byte 5 set to 1 little-endian, and 62 at
        // byte 18 is the number of x86-64.
        elf[4] = 2, elf[5] = 1, elf[18] = 62;
        test_support::spit(res / "dudove/kestrune-dudove-x86_64-unknown-linux-gnu", elf);
    }
    // Sets what the machine will answer, then prepares the plan for real against the temporary
    // registry and resources.
    std::expected<plans::Prepared, common::Error> prepare(const std::string& lines, plans::PrepareOptions o = {}) {
        runner.lines = lines;
        return plans::prepare_plan(runner, registry, "kt", o, res, dir.path() / "bin");
    }
    test_support::TempDir dir;
    fs::path registry = dir.path() / "agents-machines.json";
    fs::path res = dir.path() / "res";
    ProbeRunner runner;
    plans::RunningPlans running;
};

TEST_F(Prepare, AReadyMachineGetsAPlanAndAnUpdate) {
    auto p = prepare(READY + "dudove=yes\n");
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->plan);
    // The list must be present and empty, not null or absent.
    EXPECT_EQ(p->report["problems"], nlohmann::json::array());
    EXPECT_EQ(p->report["full"], false);
    EXPECT_EQ(p->report["step_labels"].size(), 12u);
    EXPECT_EQ(p->report["steps"][0]["optional"], false);
    EXPECT_EQ(p->report["previous_binary"], "/opt/kestrune/kestrune-dudove.prev");
    EXPECT_EQ(p->report["browser"]["version"], "156.0.8078.4");
    EXPECT_EQ(p->report["voice"]["faster_whisper"]["disk_mb"], 1600);
    // The folder's name ends in 32 characters that the test does not pin down, so its length is
    // checked instead of its text.
    EXPECT_EQ(p->plan->upload_dir.size(), std::string("/tmp/kestrune-dudove-").size() + 32);
    // Without the daemon the probe asks for a full install.
    p = prepare(READY, {.install_claude = true});
    // The options do not ask for a full install. The missing "dudove=yes" line alone turns the
    // update into one.
    EXPECT_EQ(p->report["full"], true);
}

TEST_F(Prepare, ProblemsGiveNoPlan) {
    // Blocking problems are not an error: the call succeeds with a report that lists them, no plan
    // and empty step lists. Here the uname line is readable and the other checks find nothing,
    // which gives at least four problems.
    auto p = prepare("uname=Linux x86_64\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->plan);
    EXPECT_EQ(p->report["steps"], nlohmann::json::array());
    EXPECT_EQ(p->report["step_labels"], nlohmann::json::array());
    EXPECT_GE(p->report["problems"].size(), 4u);
    // Now the machine is ready but the app lacks the binary to send, which blocks just as well and
    // is listed last.
    fs::remove(res / "dudove/kestrune-dudove-x86_64-unknown-linux-gnu");
    p = prepare(READY + "dudove=yes\n");
    EXPECT_FALSE(p->plan);
    EXPECT_EQ(p->report["problems"].back(),
              "binaire d'dudove pour x86_64-unknown-linux-gnu absent de l'app (attendu : kestrune-dudove-x86_64-unknown-linux-gnu)");
    // Without a uname line there is nothing to report on, so this is an error, as is a machine the
    // registry does not know.
    EXPECT_EQ(prepare("nothing").error(), common::Error::unreadable("vérifications illisibles (aucune ligne uname)"));
    EXPECT_EQ(plans::prepare_plan(runner, registry, "nope", {}, res, dir.path()).error(), common::Error::not_found("machine nope introuvable"));
}

TEST_F(Prepare, TheModelFollowsTheMemory) {
    // Amounts are in KiB: 2097152 is 2 GiB and gets the base model, 4194304 is 4 GiB and gets the
    // small one, 524288 is 512 MiB and gets none, told as null. A probe silent about memory falls
    // back to base.
    const std::pair<std::string, nlohmann::json> cases[] = {
        {"mem_kb=2097152\n", "ggml-base.bin"}, {"mem_kb=4194304\n", "ggml-small.bin"}, {"mem_kb=524288\n", nullptr}, {"", "ggml-base.bin"}};
    for (const auto& [line, want] : cases) EXPECT_EQ(prepare(READY + line)->report["voice"]["model_file"], want) << line;
}

// A ready probe, then the model digest read for a repair.
class RepairRunner final : public ssh::Runner {
public:
    std::vector<std::string> commands;
    std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>& args,
                                                std::chrono::milliseconds) override {
        // The last argument is the remote command, which is enough to tell the probe from the
        // digest read.
        commands.push_back(args.back());
        if (args.back().starts_with("sha256sum")) return ssh::Output{std::string(64, '0') + "  model.bin\n", "", 0};
        // Everything for voice messages is in place by this answer, so the digest is what decides
        // whether the model is downloaded again.
        return ssh::Output{READY + "dudove=yes\nffmpeg=yes\nwhisper=yes\nwhisper_run=yes\nmem_kb=2097152\n"
                                   "voice_model_name=ggml-base.bin\nvoice_model_bytes=147951465\n",
                           "", 0};
    }
};

TEST_F(Prepare, ARepairReadsTheModelsDigestAgain) {
    RepairRunner repair;
    // A repair is a full install of a machine that already has the daemon, with voice asked for.
    // This combination brings the second command, which reads the digest.
    auto p = plans::prepare_plan(repair, registry, "kt", {.full = true, .install_voice = true}, res, dir.path() / "bin");
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(repair.commands.size(), 2u);
    EXPECT_EQ(repair.commands[1], "sha256sum /opt/kestrune/whisper/models/model.bin");
    // The digest the runner gave is not the one expected, so the model counts as damaged although
    // its name and size were reported. The plan then includes its download, as the label below
    // confirms.
    EXPECT_EQ(p->report["probe"]["voice_model_sha_ok"], false);
    EXPECT_EQ(p->report["voice"]["model"], true);
    std::vector<std::string> labels = p->report["step_labels"];
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Vocaux : télécharger le modèle de reconnaissance vocale (français)"), labels.end());
}

TEST_F(Prepare, ARunRefusesAMachineChangedSinceItsPlan) {
    auto p = prepare(READY + "dudove=yes\n");
    ASSERT_TRUE(p && p->plan);
    // The count after the preparation is the baseline: neither refused run may add to it.
    const int probes = runner.runs;
    // The tunnels get no forwarder, so this test relies on both runs being refused before a tunnel
    // is needed.
    remote::Ctx ctx{registry, dir.path() / "sync.json", dir.path() / "home",
                    std::make_shared<Tunnels>(std::make_shared<ProbeRunner>(), nullptr), std::make_shared<remote::Seen>(), {}};
    ASSERT_TRUE(machines::remove(registry, "kt"));
    ASSERT_TRUE(machines::add(registry, "kt", "KT", std::nullopt, 2)); // same id, same host: still the machine
    ASSERT_TRUE(machines::remove(registry, "kt"));
    // The callback fails the test if called: a refused run must not announce a step.
    auto ran = plans::run_plan_on(running, runner, ctx, "kt", *p->plan, [](nlohmann::json) { ADD_FAILURE(); });
    EXPECT_EQ(ran.error(), common::Error::not_found("machine kt introuvable"));
    // The machine is found again under the id kt, but its host is now root@kt where the plan was
    // made for kt. That gives a conflict, not a missing machine: steps prepared for one login must
    // not run under another.
    ASSERT_TRUE(machines::add(registry, "root@kt", "KT", std::nullopt, 3));
    auto other = *p->plan;
    ran = plans::run_plan_on(running, runner, ctx, "kt", other, [](nlohmann::json) { ADD_FAILURE(); });
    EXPECT_EQ(ran.error(), common::Error::conflict("la machine kt a changé depuis la vérification : relance la vérification"));
    EXPECT_EQ(runner.runs, probes);
    // A refused run must not leave the machine marked as busy, or later runs would be held up.
    EXPECT_FALSE(plans::plan_running(running, "kt"));
}

// The control point's owner requests see the same plan, its lines as the owner reads them.
TEST_F(Prepare, TheControlPointsInstallerShowsThePlanItRuns) {
    remote::Ctx ctx{registry, dir.path() / "sync.json", dir.path() / "home",
                    std::make_shared<Tunnels>(std::make_shared<ProbeRunner>(), nullptr), std::make_shared<remote::Seen>(), {}};
    runner.lines = READY + "dudove=yes\n";
    // The installer gets its own fresh relay and install states, so no plan shown in another test
    // can be known to it.
    plan_installer::PlanInstaller installer{std::make_shared<app::relay::RelayState>(), std::make_shared<app::install::InstallState>()};
    ::setenv("KESTRUNE_AGENTS_HOME", (dir.path() / "agents").c_str(), 1);
    // The environment variable is set around this call alone, so that other tests in the same
    // process do not inherit the folder.
    auto prepared = installer.prepare(runner, ctx, "kt", std::nullopt, false, false, false, false, res);
    ::unsetenv("KESTRUNE_AGENTS_HOME");
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->plan);
    EXPECT_EQ(prepared->view["full"], false);
    // The same twelve steps as in the report of an update, this time with the label and the
    // command line the owner reads.
    ASSERT_EQ(prepared->plan->steps.size(), 12u);
    EXPECT_EQ(prepared->plan->steps[0].label, "Vérifier que le bac à sable (bwrap) démarre pour kestrune");
    EXPECT_TRUE(prepared->plan->steps[0].display.starts_with("ssh -o BatchMode=yes"));
    EXPECT_EQ(prepared->plan->id.size(), 64u);
    // Carries the right id and the right steps but a null third field. That is not enough to run:
    // it is refused like a plan that was never shown.
    control_requests::Plan unopened{prepared->plan->id, prepared->plan->steps, nullptr};
    EXPECT_EQ(installer.run(runner, ctx, "kt", unopened, [](const nlohmann::json&) {}, std::chrono::milliseconds(10)).error(),
              common::Error::conflict("ce plan n'a pas été montré (ou a déjà servi) : relance la vérification"));
}

// After a run the daemon is read every pause until it answers or the wait is over.
TEST(RunWait, TheRunWaitsForTheDaemonToComeBack) {
    using namespace std::chrono_literals;
    test_support::TempDir dir;
    const fs::path registry = dir.path() / "agents-machines.json";
    ASSERT_TRUE(machines::add(registry, "kt", "KT", std::nullopt, 1));
    auto daemon = link_test::Daemon::real();
    auto info = std::make_shared<link_test::InfoRunner>();
    // Atomic because the information may be read from another thread than the test's.
    std::atomic<int> reads{0};
    // Reads one to three give text that is no daemon information, the fourth gives the real one.
    info->info = [&]() -> std::string { return ++reads > 3 ? daemon->info_json() : "pas encore"; };
    // With a failure memory of zero a failed read is not remembered, so each pause leads to a new
    // read. A longer memory would answer from the last failure and the count of four below would
    // not hold.
    remote::Ctx ctx{registry, dir.path() / "sync.json", dir.path() / "home",
                    std::make_shared<Tunnels>(info, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s,
                                                           .failure_memory = 0ms}),
                    std::make_shared<remote::Seen>(), {}};
    // No steps: the run goes straight to waiting for the daemon, which is what is measured here.
    const app::install::Plan empty{"id", {}, "/u", "kt", std::nullopt};
    ProbeRunner runner;
    plans::RunningPlans running;
    auto back = plans::run_plan_on(running, runner, ctx, "kt", empty, [](nlohmann::json) {}, {.wait = 5s, .pause = 20ms});
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->first.reachable) << back->first.error.value_or("");
    // The wait stops at the first good answer: three failures, one success and no read after it.
    EXPECT_EQ(reads.load(), 4);

    // The daemon was reached a moment ago, yet the second run must find out anew and not lean on
    // that.
    info->info = [] { return std::string("pas encore"); };
    const auto started = std::chrono::steady_clock::now();
    auto never = plans::run_plan_on(running, runner, ctx, "kt", empty, [](nlohmann::json) {}, {.wait = 200ms, .pause = 20ms});
    // A daemon that does not come back is not a failed run: the steps were done, and the returned
    // status says it is out of reach and why.
    ASSERT_TRUE(never);
    EXPECT_FALSE(never->first.reachable);
    EXPECT_EQ(never->first.error, "dudove.json du VPS illisible");
    // The whole wait is used up before giving up, so a slow restart gets its full time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

// Answers every step, and fails the one whose last argument is "casse".
class StepRunner final : public ssh::Runner {
public:
    std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>& args,
                                                std::chrono::milliseconds) override {
        // The failing step exits with 1 and a text on its error output. The others exit with 0 and
        // print nothing.
        return ssh::Output{"", args.back() == "casse" ? "cassé" : "", args.back() == "casse" ? 1 : 0};
    }
};

// What a page loaded during a run, or after it, finds of it: each step as it stands, then how
// the run ended; every run that begins or ends is told.
TEST(RunView, APageLoadedDuringOrAfterARunFindsItsStepsAndItsEnd) {
    using namespace std::chrono_literals;
    test_support::TempDir dir;
    const fs::path registry = dir.path() / "agents-machines.json";
    ASSERT_TRUE(machines::add(registry, "kt", "KT", std::nullopt, 1));
    auto info = std::make_shared<link_test::InfoRunner>();
    info->info = [] { return std::string("pas encore"); };
    remote::Ctx ctx{registry, dir.path() / "sync.json", dir.path() / "home",
                    std::make_shared<Tunnels>(info, std::make_shared<link_test::LoopForwarder>(),
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s,
                                                           .failure_memory = 0ms}),
                    std::make_shared<remote::Seen>(), {}};
    plans::RunningPlans running;
    std::vector<nlohmann::ordered_json> told;
    // Turned into JSON at once: the run goes on changing its view, and each record must show it as
    // it stood when told.
    running.told = [&](const plans::RunView& v) { told.push_back(v.to_json()); };
    StepRunner runner;
    // A machine that never had a run has no view at all, which differs from a view of a finished
    // run.
    EXPECT_FALSE(plans::plan_run(running, "kt"));

    struct Case {
        std::string last; // the second step's last argument
        bool fails;
        std::string second;
        bool full; // what a page reloaded mid-run shows as its type
    };
    // Both cases share the same RunningPlans, so the second also shows that a new run takes the
    // place of the finished one before it.
    for (const Case& c : {Case{"casse", true, "failed", true}, Case{"true", false, "done", false}}) {
        SCOPED_TRACE(c.last);
        told.clear();
        const app::install::Plan plan{"plan-" + c.last,
                                      {{{}, "Étape A", "ssh", {"kt", "true"}}, {{}, "Étape B", "ssh", {"kt", c.last}, 60, false}},
                                      "/u", "kt", std::nullopt, c.full};
        std::optional<plans::RunView> during;
        auto ran = plans::run_plan_on(running, runner, ctx, "kt", plan, [&](nlohmann::json e) {
            // The view is read from inside the run's own callback, at the moment the first step is
            // done and the second has begun. After the call returns that state can no longer be
            // seen.
            if (e["index"] == 1 && e["status"] == "running") during = plans::plan_run(running, "kt");
        }, {.wait = 0ms, .pause = 20ms});
        // Without this event the checks below would read an empty optional.
        ASSERT_TRUE(during);
        EXPECT_TRUE(during->running);
        EXPECT_EQ(during->plan_id, plan.id);
        ASSERT_EQ(during->steps.size(), 2u);
        EXPECT_EQ(during->steps[0].status, "done");
        EXPECT_EQ(during->steps[1].status, "running");
        // The line shown for a step ends with its last argument, so the page displays the command
        // being run.
        EXPECT_TRUE(during->steps[1].line.ends_with(c.last)) << during->steps[1].line;

        // The view outlives the run, with its final step states, while plan_running further down
        // already says no.
        auto after = plans::plan_run(running, "kt");
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->running);
        EXPECT_EQ(after->steps[1].status, c.second);
        EXPECT_EQ(!ran, c.fails);
        // A failed step leaves the run's error text in the view. A run that went through leaves
        // the daemon's status instead, here an unreadable one since nothing answers and the wait
        // is zero.
        if (c.fails) EXPECT_EQ(after->failure, ran.error().text);
        else EXPECT_EQ(after->after->error, "dudove.json du VPS illisible");
        EXPECT_FALSE(plans::plan_running(running, "kt"));
        // One record for the start and one for the end, however many steps there are: progress
        // between them goes to the callback.
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0]["running"], true);
        EXPECT_EQ(told[0]["full"], c.full);
        EXPECT_EQ(told[1]["full"], c.full);
        // At the first record no step has begun, so even the second one is listed, as waiting.
        EXPECT_EQ(told[0]["steps"][1]["status"], "waiting");
        EXPECT_EQ(told[1]["running"], false);
        EXPECT_EQ(told[1]["machine"], "kt");
        EXPECT_EQ(told[1]["steps"][1]["status"], c.second);
    }
}

} // namespace plans_tests
