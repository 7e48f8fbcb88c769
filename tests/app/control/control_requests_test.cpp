// Owner requests: the book's rules, the asking tools, the decisions and the carrying out.
#include "control/control_requests.hpp"

#include <future>

#include <gtest/gtest.h>

#include "control_support.hpp"
#include "link/machines.hpp"
#include "link/ssh.hpp"
#include "log_capture.hpp"

namespace {

using namespace control_test;
namespace rq = app::control::control_requests;
namespace machines = app::link::machines;
using app::control::ControlRequest;

// Plans of two steps, one optional; runs that block until released when asked to.
class FakeInstaller final : public rq::Installer {
public:
    // Atomic because a run may sit on a std::async thread while the test thread polls `runs` or
    // reads a counter.
    std::atomic<int> prepared{0}, runs{0}, removed{0};
    std::optional<rq::RunOutcome::Failed> browser_failure;
    std::vector<std::string> problems;
    std::promise<void> release;
    // Initialised from `release`, so it must stay declared after it. A shared future lets more
    // than one run wait on the one gate, while `release` can be set only once per test.
    std::shared_future<void> gate = release.get_future().share();
    // A plain bool: a test sets it before it starts the thread that reads it.
    bool block = false;

    std::expected<Prepared, common::Error> prepare(app::link::ssh::Runner&, const app::link::remote::Ctx&, const std::string& machine,
                                                 std::optional<bool> full, bool, bool, bool voice, bool, const std::optional<fs::path>&) override {
        // Counted before anything else, so a count of zero proves that a refused request never got
        // as far as planning.
        ++prepared;
        Json view{{"machine", machine}, {"full", full.value_or(true)}, {"problems", problems}};
        // Problems yield a view without a plan; the asking tool turns that into its "plan
        // impossible" error, the texts joined with " ; ".
        if (!problems.empty()) return Prepared{view, std::nullopt};
        // The id follows from the machine, so "vps1" gives "plan-vps1". The bool in a step marks
        // it optional, and the last string is the command shown to the owner.
        rq::Plan plan{"plan-" + machine, {{"Copier dudove", false, "scp a b"}}, nullptr};
        if (voice) plan.steps.push_back({"Voix", true, "sh -c 'x y'"});
        return Prepared{view, plan};
    }
    std::expected<rq::RunOutcome, common::Error> run(app::link::ssh::Runner&, const app::link::remote::Ctx&, const std::string& machine,
                                                   const rq::Plan& plan, const std::function<void(const Json&)>& progress,
                                                   std::chrono::milliseconds) override {
        {
            // The lock covers only the claim of the machine. Held across the gate below, it would
            // make a second run for the same machine wait instead of failing at once as busy.
            std::lock_guard lock(mu);
            if (running.contains(machine))
                return std::unexpected(common::Error::busy("une installation ou une mise à jour est déjà en cours sur " + machine + " : attends sa fin"));
            running.insert(machine);
        }
        // Counted after the claim, so a run turned away as busy does not show up in `runs`.
        ++runs;
        // Reports step 0 and no other, and does so before the gate: a test can then look at a
        // half-done run, whose second step is still unknown.
        progress(Json{{"index", 0u}, {"total", plan.steps.size()}, {"label", plan.steps[0].label}, {"status", "done"},
                      {"error", nullptr}, {"machine", machine}, {"plan_id", plan.id}});
        if (block) gate.wait();
        // Taken again only now that the gate is passed; erasing the machine opens its slot to the
        // next run.
        std::lock_guard lock(mu);
        running.erase(machine);
        // A browser failure travels inside a successful outcome, so the request still ends as
        // "done" and carries the failure in its result.
        rq::RunOutcome out{Json{{"id", machine}, {"state", "online"}}, std::nullopt, std::nullopt, browser_failure};
        return out;
    }
    std::expected<void, common::Error> remove_machine(const app::link::remote::Ctx& ctx, rq::Requests& book,
                                                    const std::function<void(const Json&)>& emit,
                                                    const std::string& machine) override {
        ++removed;
        // The registry comes first: when the removal fails, the error goes back before any waiting
        // request is expired or announced.
        if (auto gone = machines::remove(ctx.machines_path, machine); !gone) return std::unexpected(std::move(gone.error()));
        // Expires what still waits for this machine. The removal being carried out is already
        // running, so it is not among them. Each expired request is emitted so that the window
        // learns of it.
        for (const auto& r : book.expire_machine(machine, std::chrono::steady_clock::now()))
            emit(Json::parse(r.to_json().dump()));
        return {};
    }

private:
    // Guards `running`, which holds the machines with a run in progress.
    std::mutex mu;
    std::set<std::string> running;
};

// Each test gets its own folder, registry, request book and fake installer. Tests change `deps`,
// `on` or the installer to steer a case, then go through the same asking and deciding functions as
// the app.
class Requests : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Built from `dir`, which therefore has to be declared first.
    fs::path registry = dir.path() / "agents-machines.json";
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    std::atomic<bool> on{true};
    // Guards `events`: emit is also called from the threads on which a test lets a decision run.
    std::mutex events_mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    Deps deps;

    void SetUp() override {
        deps = offline();
        // Reads `on` at each call, so a test can close the gate after a request was filed.
        deps.agents_mode_on = [this] { return on.load(); };
        // Replaces the failing link of offline() with paths in the temporary folder. A new context
        // is built per call, so each call starts with an empty Seen.
        deps.ctx = [this]() -> std::expected<app::link::remote::Ctx, common::Error> {
            return app::link::remote::Ctx{registry, dir.path() / "sync.json", dir.path() / "agents-home", nullptr,
                                          std::make_shared<app::link::remote::Seen>(), {}};
        };
        // Shared with the fixture, so flags set on `installer` after SetUp still reach the code
        // under test.
        deps.installer = installer;
        // The fake installer ignores the runner it is handed, so a plan run in these tests opens
        // no ssh connection.
        deps.runner = std::make_shared<app::link::ssh::RealRunner>(std::make_shared<app::link::ssh::Children>());
        deps.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(events_mu);
            events.emplace_back(std::string(name), payload);
        };
        deps.update_local = [] { return std::expected<Json, common::Error>(Json{{"loaded", true}}); };
        // The host "root@vps1" is registered under the id "vps1", the name the tests pass as
        // machine.
        ASSERT_TRUE(machines::add(registry, "root@vps1", "VPS 1", std::nullopt, 1));
    }

    // The session is the last parameter here but the middle field of ControlRequest; it defaults
    // to "term-1", and std::nullopt stands for a caller without one.
    ControlRequest req(std::string tool, Json args, std::optional<std::string> session = "term-1") {
        return ControlRequest{std::move(tool), std::move(session), std::move(args)};
    }
    // Files a request and leaves it waiting. Any tool name other than "agents_update" files a
    // machine removal, and a failed ask is reported and gives an empty id.
    std::string file(std::string tool = "agents_machine_remove", Json args = {{"machine", "vps1"}}) {
        auto asked = tool == "agents_update" ? rq::ask_update(deps, req(tool, args))
                                             : rq::ask_machine_remove(deps, req(tool, args));
        EXPECT_TRUE(asked) << (asked ? "" : asked.error().text);
        return asked ? (*asked)["request_id"].get<std::string>() : "";
    }
    // Takes events_mu itself, so it must not be called by a test that already holds that lock.
    std::size_t count(std::string_view name) {
        std::lock_guard lock(events_mu);
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
    }
    // Moves the deadline one second into the past instead of waiting for it. The request turns
    // "expired" when a later call into the book sweeps it.
    void overdue(const std::string& id) {
        auto book = deps.requests->locked(std::chrono::steady_clock::now());
        book->deadlines[id] = std::chrono::steady_clock::now() - 1s;
    }
};

// Filed, a request is announced by its decision: one run at once is never shown waiting for a click.
TEST_F(Requests, FilingAnswersWaitingAndLeavesTheAnnouncementToTheDecision) {
    // The space and the check mark are there to be dropped: the session is stored as "deuxmots".
    auto asked = rq::ask_machine_remove(deps, req("agents_machine_remove", {{"machine", "vps1"}}, "deux mots ✓"));
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ((*asked)["state"], "waiting");
    EXPECT_EQ((*asked)["message"], "En attente du clic du propriétaire dans l'onglet Agents");
    // A removal has no plan, hence no commands to show.
    EXPECT_EQ((*asked)["commands"], nullptr);
    const std::string id = (*asked)["request_id"];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ((*asked)["summary"], "Retirer la machine VPS 1 (root@vps1) de la liste (tunnel fermé ; rien n'est désinstallé sur le VPS)");
    auto status = rq::request_status(deps, {{"id", id}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["session"], "deuxmots");
    EXPECT_EQ((*status)["host"], "root@vps1");
    // 900000 ms: a request waits fifteen minutes for the owner.
    EXPECT_EQ((*status)["expires_ms"].get<std::int64_t>() - (*status)["created_ms"].get<std::int64_t>(), 900000);
    EXPECT_EQ(count("agents_claude_request"), 0u);
    EXPECT_EQ(rq::request_status(deps, {{"id", "0123456789abcdef"}}).error().text,
              "demande inconnue : l'app a été relancée ou l'id est faux (redemande si besoin)");
}

TEST_F(Requests, TwentyWaitCapCountsOnlyWaitingAndTheSweepRunsFirst) {
    // Nineteen here and one below make the twenty that fill the cap; the last is filed apart
    // because its id is needed.
    for (int i = 0; i < 19; ++i) file();
    const std::string twentieth = file();
    auto refused = rq::ask_machine_remove(deps, req("agents_machine_remove", {{"machine", "vps1"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "trop de demandes en attente (20) : attends que le propriétaire en traite");
    EXPECT_EQ(count("agents_claude_request"), 0u);
    overdue(twentieth);
    // Passes only if the overdue request is swept before the waiting ones are counted: twenty
    // become nineteen, and this one takes the free place.
    ASSERT_TRUE(rq::ask_machine_remove(deps, req("agents_machine_remove", {{"machine", "vps1"}})));
    EXPECT_EQ((*rq::request_status(deps, {{"id", twentieth}}))["state"], "expired");
    // Running out of time gives no reason, unlike an expiry caused by the machine's removal.
    EXPECT_FALSE((*rq::request_status(deps, {{"id", twentieth}})).contains("reason"));
}

TEST_F(Requests, OnlySettledRequestsAreTrimmedPastAHundred) {
    std::vector<std::string> ids;
    for (int i = 0; i < 101; ++i) {
        ids.push_back(file());
        // Requests 0 to 80 become overdue and 81 to 100 stay waiting. When the last one is filed
        // nineteen are waiting, so the cap of twenty never refuses one.
        if (i < 81) overdue(ids.back()); // keeps the waiting count under the cap
    }
    auto views = deps.requests->views(std::chrono::steady_clock::now());
    // 101 filed and 100 kept: exactly one was trimmed.
    EXPECT_EQ(views.size(), 100u);
    EXPECT_EQ(views.front()["id"], ids.back()); // the most recent first
    // The trimmed one is the oldest settled request, and the next oldest is still known.
    EXPECT_FALSE(rq::request_status(deps, {{"id", ids.front()}}));
    EXPECT_TRUE(rq::request_status(deps, {{"id", ids[1]}}));
}

TEST_F(Requests, ExpireMachineTouchesOnlyItsWaitingRequests) {
    const std::string waiting = file();
    const std::string running = file();
    {
        auto book = deps.requests->locked(std::chrono::steady_clock::now());
        // The state is set by hand, so the request counts as running without any action being
        // launched.
        book->find(running)->state = rq::ReqState::running;
    }
    // Waiting as well, but for another machine: it must survive the expiry of vps1.
    const std::string local = file("agents_update", {{"machine", "local"}});
    auto gone = deps.requests->expire_machine("vps1", std::chrono::steady_clock::now());
    // Three requests are in the book, and only the one that both waits and targets vps1 is
    // returned.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].id, waiting);
    EXPECT_EQ(gone[0].to_json()["reason"], "machine retirée");
    EXPECT_EQ((*rq::request_status(deps, {{"id", running}}))["state"], "running");
    EXPECT_EQ((*rq::request_status(deps, {{"id", local}}))["state"], "waiting");
    // A decision on an expired request names the reason when there is one; the overdue case below
    // gets the general wording.
    EXPECT_EQ(rq::decide(deps, waiting, true).error().text, "demande expirée (machine retirée) : rien n'a été lancé");
    overdue(local);
    // No status was read after the deadline passed: the decision notices it by itself and launches
    // nothing.
    EXPECT_EQ(rq::decide(deps, local, true).error().text, "demande expirée : rien n'a été lancé (Claude peut redemander)");
}

TEST_F(Requests, RefusingNeedsNoGateAndAcceptingDoesEvenForAnUnknownId) {
    const std::string id = file();
    on = false;
    // The gate is checked before the id is looked up, otherwise this would answer "demande
    // inconnue".
    EXPECT_NE(rq::decide(deps, "0000000000000000", true).error().text.find("Mode Agents fermé"), std::string::npos);
    EXPECT_NE(rq::decide(deps, id, true).error().text.find("Mode Agents fermé"), std::string::npos);
    // An acceptance stopped by the gate does not use up the request; it can still be decided.
    EXPECT_EQ((*rq::request_status(deps, {{"id", id}}))["state"], "waiting");
    // The gate is still closed here: refusing launches nothing, so it is let through.
    auto refused = rq::decide(deps, id, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["state"], "refused");
    EXPECT_EQ(installer->removed.load(), 0);
    // A decision is final, and even the same answer given twice is an error that names the state
    // reached.
    EXPECT_EQ(rq::decide(deps, id, false).error().text, "demande déjà décidée (refused) : rien n'est relancé");
    EXPECT_EQ(rq::decide(deps, "feedfeedfeedfeed", false).error().text, "demande inconnue (l'app a peut-être été relancée)");
}

TEST_F(Requests, ALocalUpdateRunsAtOnceAndIgnoresTheInstallOptions) {
    // For a remote machine the text "x" would be refused, since install_voice has to be a boolean.
    // A local update has no such option and does not look at it.
    auto done = rq::run_now(deps, req("agents_update", {{"machine", "local"}, {"install_voice", "x"}}),
                            rq::ask_update(deps, req("agents_update", {{"machine", "local"}, {"install_voice", "x"}})));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["state"], "done");
    EXPECT_EQ((*done)["machine"], "local");
    EXPECT_FALSE(done->contains("host"));
    EXPECT_EQ((*done)["result"], (Json{{"loaded", true}}));
    EXPECT_EQ((*done)["summary"], "Mettre l'dudove de " + app::link::remote::machine_label("local") + " à la version de l'app (2.8.117) : binaire de l'app, service relancé");
    {
        std::lock_guard lock(events_mu);
        std::vector<std::string> states;
        for (const auto& [name, payload] : events) states.push_back(payload["state"]);
        // The first event is "running": a request carried out at once never shows as waiting.
        EXPECT_EQ(states, (std::vector<std::string>{"running", "done"}));
    }
    deps.update_local = [] { return std::expected<Json, common::Error>(std::unexpected(common::Error::invalid("launchctl absent"))); };
    auto failed = rq::run_now(deps, req("agents_update", {{"machine", "local"}}), rq::ask_update(deps, req("agents_update", {{"machine", "local"}})));
    // run_now turns a failed action into an error prefixed with the tool's name, whereas decide
    // returns the request itself in state "failed".
    EXPECT_EQ(failed.error().text, "agents_update : launchctl absent");
}

TEST_F(Requests, APlanRunKeepsItsCommandsAndReportsAFailedBrowserPart) {
    installer->browser_failure = rq::RunOutcome::Failed{"Navigateur", "apt-get: réseau"};
    // A null install_voice is the same as leaving it out: it passes the type check and the voice
    // step stays in the plan.
    const ControlRequest r = req("agents_vps_install", {{"machine", "vps1"}, {"install_voice", nullptr}});
    auto done = rq::run_now(deps, r, rq::ask_vps_install(deps, r));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["state"], "done");
    // Each step gives a comment line with its label, then its command; an optional one gets "
    // (facultatif)" in the comment but not in step_labels.
    EXPECT_EQ((*done)["commands"], "# Copier dudove\nscp a b\n# Voix (facultatif)\nsh -c 'x y'");
    EXPECT_EQ((*done)["step_labels"], (Json{"Copier dudove", "Voix"}));
    EXPECT_EQ((*done)["plan_id"], "plan-vps1");
    EXPECT_EQ((*done)["full"], true);
    EXPECT_EQ((*done)["result"]["state"], "online");
    // The failed part is reported under the result, next to the machine's state, and leaves the
    // request "done".
    EXPECT_EQ((*done)["result"]["browser_failed"]["step"], "Navigateur");
    EXPECT_EQ((*done)["result"]["browser_failed"]["error"], "apt-get: réseau");
    EXPECT_TRUE((*done)["result"]["browser_failed"]["note"].get<std::string>().starts_with("Terminé, sauf le navigateur"));
    EXPECT_FALSE((*done)["result"].contains("voice_failed"));
    // The fake reports a single step, so one progress event is expected although the plan has two
    // steps.
    EXPECT_EQ(count("agents_install"), 1u);
}

TEST_F(Requests, APlanRunsStepsAreKeptWithItsRequestWhileItRuns) {
    // Set before the run starts, so the run is sure to stop at the gate after its first progress
    // report.
    installer->block = true;
    const ControlRequest r = req("agents_vps_install", {{"machine", "vps1"}, {"install_voice", nullptr}});
    auto asked = rq::ask_vps_install(deps, r);
    ASSERT_TRUE(asked) << asked.error();
    auto run = std::async(std::launch::async, [&] { return rq::run_now(deps, r, asked); });
    // The step as the book keeps it: label, status and error. The index becomes its position, and
    // the total, machine and plan id of the report are not repeated.
    const Json first = Json{{"error", nullptr}, {"label", "Copier dudove"}, {"status", "done"}};
    // A page that reloads mid-run reads the book: the step reported, the next one not known yet.
    for (int i = 0; i < 500 && count("agents_install") == 0; ++i) std::this_thread::sleep_for(10ms);
    const auto views = deps.requests->views(std::chrono::steady_clock::now());
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["state"], "running");
    // The list is as long as the plan, with null for a step not yet reported. Parsing the dump
    // gives the unordered Json type, so key order plays no part in the comparison.
    EXPECT_EQ(Json::parse(views[0]["steps"].dump()), (Json{first, nullptr}));
    // The gate has to open before get() below, which waits for the run to end.
    installer->release.set_value();
    auto done = run.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["steps"], (Json{first, nullptr}));
    // A request that runs no plan has no steps.
    auto removed = rq::decide(deps, file(), true);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(removed->contains("steps"));
}

TEST_F(Requests, AskingToolsCheckTheirArgumentsBeforeAnything) {
    // The cases are lambdas so that each ask runs inside the loop. Two of them show the cleaning
    // of input: "vps é 2" loses its spaces and the accented letter and is looked up as "vps2", and
    // an id of 65 letters is quoted back cut to 64.
    const std::pair<std::function<std::expected<Json, common::Error>()>, std::string> cases[] = {
        {[&] { return rq::ask_vps_install(deps, req("agents_vps_install", {{"machine", "local"}})); }, app::link::remote::machine_label("local") + " n'est pas un VPS"},
        {[&] { return rq::ask_machine_remove(deps, req("agents_machine_remove", Json::object())); }, "machine requis"},
        {[&] { return rq::ask_update(deps, req("agents_update", {{"machine", 3}})); }, "machine : texte attendu"},
        {[&] { return rq::ask_update(deps, req("agents_update", {{"machine", "vps1"}, {"install_voice", "true"}})); },
         "install_voice : true ou false attendu"},
        {[&] { return rq::ask_machine_remove(deps, req("agents_machine_remove", {{"machine", "vps é 2"}})); },
         "machine vps2 introuvable"},
        {[&] { return rq::ask_agent_delete(deps, req("agents_agent_delete", {{"id", "a/b"}})); },
         "identifiant d'agent invalide : a/b"},
        {[&] { return rq::ask_agent_delete(deps, req("agents_agent_delete", {{"id", std::string(65, 'a')}})); },
         "identifiant d'agent invalide : " + std::string(64, 'a')},
    };
    for (const auto& [ask, error] : cases) {
        auto got = ask();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, error);
    }
    // No case reached the installer: bad arguments are refused before a plan is prepared.
    EXPECT_EQ(installer->prepared.load(), 0);
    EXPECT_EQ(count("agents_claude_request"), 0u);
    // The arguments below are valid, so this time planning is reached and its problems decide.
    installer->problems = {"pas de sudo", "disque plein"};
    EXPECT_EQ(rq::ask_update(deps, req("agents_update", {{"machine", "vps1"}})).error().text,
              "plan impossible sur vps1 : pas de sudo ; disque plein");
}

TEST_F(Requests, AnAgentDeletionOnThisMacHasNoHostAndAnUnnamedSession) {
    // "local", an empty text, blanks and no machine at all must all mean this computer.
    for (Json machine : {Json("local"), Json(""), Json("   "), Json()}) {
        Json args{{"id", "Ab-1_z"}};
        // The null case leaves the key out, so it tests a missing argument and not an explicit
        // null.
        if (!machine.is_null()) args["machine"] = machine;
        auto asked = rq::ask_agent_delete(deps, req("agents_agent_delete", args, std::nullopt));
        ASSERT_TRUE(asked) << asked.error();
        auto r = *rq::request_status(deps, {{"id", (*asked)["request_id"]}});
        EXPECT_EQ(r["machine"], "local");
        // A local target has no ssh host, so the field is absent and not empty.
        EXPECT_FALSE(r.contains("host"));
        EXPECT_EQ(r["agent"], "Ab-1_z");
        EXPECT_EQ(r["session"], "session inconnue");
        EXPECT_EQ(r["summary"], "Supprimer l'agent Ab-1_z sur " + app::link::remote::machine_label("local") + " (dossier mis à la corbeille d'dudove, bot arrêté)");
    }
}

TEST_F(Requests, AServerChangedOrGoneSinceTheRequestIsNotTouched) {
    const ControlRequest r = req("agents_vps_install", {{"machine", "vps1"}});
    auto asked = rq::ask_vps_install(deps, r);
    ASSERT_TRUE(asked);
    // The owner edits the entry by hand: same id, another host.
    std::string text = test_support::slurp(registry);
    // "root@vps1" is nine characters long, and the new host has the same length. Were it not
    // found, replace() would throw, so the test cannot go on with an unchanged registry.
    text.replace(text.find("root@vps1"), 9, "root@vps9");
    test_support::spit(registry, text);
    // Makes sure the edit kept the id: the run must notice the new host behind the same name.
    ASSERT_EQ(machines::get(registry, "vps1")->ssh_host, "root@vps9");
    test_support::LogCapture logs;
    auto changed = rq::run_now(deps, r, asked);
    EXPECT_EQ(changed.error().text, "agents_vps_install : la machine vps1 a changé (hôte ou clé) depuis la demande : rien n'a été lancé");
    // The comparison with the registry comes before the installer is called, so nothing was
    // started on the new host.
    EXPECT_EQ(installer->runs.load(), 0);
    EXPECT_EQ(logs.count("demande refusée à l'exécution : la machine a changé d'hôte ou de clé depuis la demande"), 1u);
    // A new request records the host as it now stands; its run can then fail only because the
    // machine is gone.
    auto again = rq::ask_vps_install(deps, r);
    ASSERT_TRUE(again);
    // Removes the entry directly in the registry, without the installer's remove_machine, so the
    // request is not expired and the check at execution has to catch it.
    ASSERT_TRUE(machines::remove(registry, "vps1"));
    EXPECT_EQ(rq::run_now(deps, r, again).error().text, "agents_vps_install : la machine vps1 n'existe plus : rien n'a été lancé");
}

// A second acceptance while the first runs gets the run's outcome, as the first does: the session
// whose request the owner's page accepted first is told how it went, not that it was decided.
TEST_F(Requests, ASecondAcceptanceNeverRunsTheActionTwiceAndGetsItsOutcome) {
    test_support::LogCapture logs;
    installer->block = true;
    const ControlRequest r = req("agents_vps_install", {{"machine", "vps1"}});
    const std::string id = (*rq::ask_vps_install(deps, r))["request_id"];
    // A second request for the same machine, used below to meet the busy slot while the first is
    // held.
    const std::string other = (*rq::ask_vps_install(deps, r))["request_id"];
    auto first = std::async(std::launch::async, [&] { return rq::decide(deps, id, true); });
    // Waits up to two seconds until the first run has claimed the machine; before that, the
    // decisions below could overtake it.
    for (int i = 0; i < 400 && installer->runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Passes the id of the running request, as a session would whose request the owner accepted
    // first.
    auto joined = std::async(std::launch::async, [&] { return rq::run_now(deps, r, Json{{"request_id", id}}); });
    // The log line shows that the second caller is attached to the run, so the checks that follow
    // cannot come too early.
    ASSERT_TRUE(logs.wait_for("décision jointe à l'exécution en cours", 20s));
    // A refusal cannot stop what runs.
    EXPECT_EQ(rq::decide(deps, id, false).error().text, "demande déjà décidée (running) : rien n'est relancé");
    // Another plan for the same server meanwhile fails at once on the one-plan slot.
    auto second = rq::decide(deps, other, true);
    // A busy installer is a failed action and not a failed decision: decide returns a value whose
    // state is "failed".
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["state"], "failed");
    EXPECT_EQ((*second)["error"], "une installation ou une mise à jour est déjà en cours sur vps1 : attends sa fin");
    // A zero wait asks only whether the answer is there; with the gate shut it must not be.
    EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout) << "answered before the run ended";
    installer->release.set_value();
    const auto ran = first.get();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["state"], "done");
    const auto told = joined.get();
    ASSERT_TRUE(told) << told.error();
    EXPECT_EQ(*told, *ran);
    // Joining is possible only during the run; once it has ended, another acceptance is refused.
    EXPECT_EQ(rq::decide(deps, id, true).error().text, "demande déjà décidée (done) : rien n'est relancé");
    EXPECT_EQ(installer->runs.load(), 1);
}

// Joining a run that fails gives the session the failure, as its own run would.
TEST_F(Requests, AJoinedRunThatFailsIsTheSessionsFailure) {
    test_support::LogCapture logs;
    // A local update does not go through the fake installer, so this test needs a gate of its own.
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Captures the shared future by value, so the function keeps its own hold on the gate.
    deps.update_local = [gate] {
        gate.wait();
        return std::expected<Json, common::Error>(std::unexpected(common::Error::invalid("launchctl absent")));
    };
    const ControlRequest r = req("agents_update", {{"machine", "local"}});
    const std::string id = (*rq::ask_update(deps, r))["request_id"];
    auto first = std::async(std::launch::async, [&] { return rq::decide(deps, id, true); });
    // Waits for the first acceptance to reach execution; otherwise the session's call could become
    // the run itself and not join one.
    ASSERT_TRUE(logs.wait_for("demande acceptée par le propriétaire : exécution", 20s));
    auto joined = std::async(std::launch::async, [&] { return rq::run_now(deps, r, Json{{"request_id", id}}); });
    ASSERT_TRUE(logs.wait_for("décision jointe à l'exécution en cours", 20s));
    release.set_value();
    const auto ran = first.get();
    ASSERT_TRUE(ran) << ran.error();
    // The same failure reaches the two callers in two forms: the owner's decision gets the request
    // in state "failed", the session gets an error.
    EXPECT_EQ((*ran)["state"], "failed");
    EXPECT_EQ(joined.get().error().text, "agents_update : launchctl absent");
}

TEST_F(Requests, RemovingAServerExpiresItsOtherWaitingRequests) {
    // Left waiting while a second removal of the same machine is carried out.
    const std::string other = file();
    const ControlRequest r = req("agents_machine_remove", {{"machine", "vps1"}});
    auto done = rq::run_now(deps, r, rq::ask_machine_remove(deps, r));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["result"], (Json{{"removed", true}}));
    auto expired = *rq::request_status(deps, {{"id", other}});
    EXPECT_EQ(expired["state"], "expired");
    // The running removal expires the other one on the installer's side, so the reason is the
    // machine's removal and not the time limit.
    EXPECT_EQ(expired["reason"], "machine retirée");
    // Held for the whole search, since the events are read directly here and not through count().
    std::lock_guard lock(events_mu);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](auto& e) { return e.second["id"] == other && e.second["state"] == "expired"; }));
}

TEST_F(Requests, ARefusedImmediateAcceptanceLeavesTheRequestForTheOwner) {
    const ControlRequest r = req("agents_machine_remove", {{"machine", "vps1"}});
    auto asked = rq::ask_machine_remove(deps, r);
    // The switch is turned off between the request and its immediate run.
    deps.agents_mode_on = [] { return false; };
    auto now = rq::run_now(deps, r, asked);
    ASSERT_FALSE(now);
    EXPECT_NE(now.error().text.find("Mode Agents fermé"), std::string::npos);
    // The refused run does not consume the request: the owner can still accept it once the gate is
    // open.
    EXPECT_EQ((*rq::request_status(deps, {{"id", (*asked)["request_id"]}}))["state"], "waiting");
    // Then, and only then, it waits for the owner, and the window is told so.
    {
        std::lock_guard lock(events_mu);
        // A single event: filing was silent, and the announcement came when the immediate run was
        // refused.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].second["state"], "waiting");
    }
    // An answer without request_id cannot be matched to a request, so it is reported as an
    // upstream error and nothing is looked up.
    EXPECT_EQ(rq::run_now(deps, r, Json{{"x", 1}}).error(), common::Error::upstream("demande créée sans identifiant"));
}

} // namespace
