// The task routes through the real route table, on a daemon whose machine zone is UTC.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "tasks/store.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using common::json::Ordered;
using std::chrono::milliseconds;
using test_support::slurp;

using test_support::NOW;
// Milliseconds in a day. Subtracting NOW % DAY drops the time of day and leaves the last midnight,
// so adding DAY gives the next one. This arithmetic holds for UTC, where days since the epoch all
// have the same length, which is why the tests pin the zone.
constexpr std::int64_t DAY = 86'400'000;
// 2023-11-15 00:00 UTC.
constexpr std::int64_t TOMORROW = NOW - NOW % DAY + DAY;

// Sets the process's zone for the life of the object.
class ScopedTz {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment. tzset then makes the C library read the new zone.
    ScopedTz(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
        ::tzset();
    }
    // A variable that was absent is removed again rather than set to an empty string, which would
    // be a different state for code that reads it.
    ~ScopedTz() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
        ::tzset();
    }

private:
    // Borrowed, not copied: the destructor still reads it, so the name must outlive the object.
    // The callers pass literals. The value needs no such care, since setenv copies it.
    const char* name_;
    // Empty when the variable did not exist before.
    std::optional<std::string> old_;
};

// A version 2 TZif file with no transitions and a fixed footer rule.
std::string fixed_tzif(std::string_view footer, std::int32_t offset) {
    // TZif integers are big-endian, so the high byte goes out first: 18000 is 0x4650 and is
    // written as 00 00 46 50.
    auto be = [](std::string& out, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // One header with its data: magic and version, 15 reserved bytes, then six counts, of which
    // the last two announce one local time type and four abbreviation characters. The type is the
    // offset followed by two zero bytes, for no daylight saving and abbreviation index 0. The
    // length 4 given for "ABC" takes in its terminating zero.
    auto block = [&] {
        std::string out = "TZif2";
        out.append(15, '\0');
        for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be(out, count);
        be(out, static_cast<std::uint32_t>(offset));
        out.append(2, '\0');
        out.append("ABC", 4);
        return out;
    };
    // Version 2 repeats the data with 64-bit times after the 32-bit block. With no transitions and
    // no leap seconds there is no time to store, so both blocks have the same bytes. The footer
    // must stand between two newlines.
    return block() + block() + "\n" + std::string(footer) + "\n";
}

class ApiTasks : public store_test::HomeFixture {
protected:
    // The context is fully set up before the daemon receives it. Its clock is a plain pointer to
    // this fixture's member, so the fixture must outlive the daemon's use of it. The checker is
    // replaced by a fixed answer, and the one-hour durations are far longer than a test lasts.
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = *store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt});
        beta = *store::create(home_, {"Beta", "aide", std::nullopt, std::nullopt});
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/bin/false", "/bin/true");
        ctx->clock = &clock;
        ctx->checker = [](const std::filesystem::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
    }
    // The daemon is released while the home still exists, before the base fixture takes its own
    // things down.
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    // Goes straight into the guarded route table in the same process, without a socket.
    api::Reply call(std::string method, std::string url, const std::string& body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), body});
    }
    api::Reply post(const std::string& agent, const Json& body) {
        return call("POST", "/agents/" + agent + "/tasks", body.dump());
    }
    // An hourly interval is the default cadence because it is valid whatever the clock says.
    static Json task_body(std::string title = "T", Json cadence = {{"kind", "interval"}, {"every_seconds", 3600}}) {
        return Json{{"title", std::move(title)}, {"prompt", "p"}, {"cadence", std::move(cadence)}};
    }
    // Records an ask and grants it at once, under a fresh id, so that several grants can stand
    // side by side. The grant is tied to the agent and to the content hash, and the creation route
    // compares both.
    void grant(const std::string& agent, const std::string& sha) {
        const std::string id = common::uuid::v4();
        daemon->ctx()->approvals->note_shared_ask(id, {agent, "task", "", sha, NOW});
        daemon->ctx()->approvals->grant_shared(id);
    }
    // Gives an empty string when the reply carries no error.
    static std::string error_of(const api::Reply& r) { return r.body.value("error", ""); }

    // Declared first, so it is destroyed last: the zone is put back after the daemon member is
    // gone.
    ScopedTz utc{"TZ", "UTC"};
    // Moves only when a test advances it, which lets the expected run times be exact.
    common::ManualClock clock{NOW};
    store::AgentConfig alpha, beta;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiTasks, AppCreationStoresThePrettyFile) {
    auto r = call("POST", "/agents/alpha/tasks",
                  R"({"title":"  Veille  ","prompt":"p","cadence":{"kind":"daily_at","hour":8,"minute":30}})");
    ASSERT_EQ(r.status, 201) << r.body.dump();
    EXPECT_EQ(r.body["title"], "Veille");
    EXPECT_EQ(r.body["created_by"], "app");
    EXPECT_EQ(r.body["created_ms"], NOW);
    // NOW is 22:13 UTC, already past 08:30, so the first run falls on the next day: midnight plus
    // 30,600,000 ms.
    EXPECT_EQ(r.body["next_run_ms"], TOMORROW + 8 * 3'600'000 + 30 * 60'000);
    EXPECT_EQ(r.body["deliver"], "group");
    EXPECT_FALSE(r.body.contains("owner_time"));

    const auto file = home_.agent_dir("alpha") / "tasks.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = slurp(file);
    EXPECT_FALSE(text.ends_with("\n"));
    Ordered stored = Ordered::parse(text);
    ASSERT_EQ(stored.size(), 1u);
    // Rendering the parsed file again must give the same bytes, which fixes both layout and key
    // order. The ordered JSON type is needed here, since a sorting one would lose the order
    // checked below.
    EXPECT_EQ(common::json::pretty(stored), text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "prompt", "cadence", "model", "skill", "deliver", "paused",
                                              "created_ms", "created_by", "next_run_ms", "last_run_ms", "last_status"}));
    EXPECT_EQ(stored[0]["cadence"].dump(), R"({"kind":"daily_at","hour":8,"minute":30})");
    EXPECT_EQ(stored[0], r.body);

    auto listed = call("GET", "/agents/alpha/tasks");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, stored);
    // A known agent without tasks gives an empty list, while an unknown agent gives 404.
    EXPECT_EQ(call("GET", "/agents/beta/tasks").body, Ordered::array());
    EXPECT_EQ(call("GET", "/agents/nobody/tasks").status, 404);
}

TEST_F(ApiTasks, CreationRefusals) {
    struct Case {
        const char* what;
        Json body;
        int status;
        std::string error;
    };
    // The values sit just beyond the limits: 61 seconds past is refused where 59 seconds is
    // accepted further down, and 31,622,401 seconds is one more than 366 days.
    const Case cases[] = {
        {"once 61 s past", task_body("T", {{"kind", "once"}, {"at_ms", NOW - 61'000}}), 422, "once : date passée"},
        {"invisible title", task_body("Vei\u200Blle"), 422, "title : caractère invisible ou de direction refusé (U+200B)"},
        {"title of another type", Json{{"title", 5}, {"prompt", "p"}, {"cadence", {{"kind", "once"}, {"at_ms", NOW}}}},
         422, "tâche invalide : invalid type for field `title`: expected a string"},
        {"missing cadence", Json{{"title", "t"}, {"prompt", "p"}}, 422, "tâche invalide : missing field `cadence`"},
        {"long interval", task_body("T", {{"kind", "interval"}, {"every_seconds", 31'622'401}}), 422,
         "interval : un an au plus"},
    };
    for (const Case& c : cases) {
        auto r = post("alpha", c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(error_of(r), c.error) << c.what;
    }
    // None of the refused requests left a task behind.
    EXPECT_EQ(slurp(home_.agent_dir("alpha") / "tasks.json"), "");
    EXPECT_EQ(post("nobody", task_body()).status, 404);

    EXPECT_EQ(post("alpha", task_body("T", {{"kind", "once"}, {"at_ms", NOW - 59'000}})).status, 201);
    // The warning sign is followed by an invisible variation selector, which must pass although
    // the zero-width space above is refused.
    EXPECT_EQ(post("alpha", task_body("⚠️ alerte")).status, 201);
    // Two tasks were accepted just above, so counting from 2 to 49 adds 48 and reaches the limit
    // of 50. The next one must fail.
    for (int i = 2; i < 50; ++i) ASSERT_EQ(post("alpha", task_body()).status, 201);
    auto full = post("alpha", task_body());
    EXPECT_EQ(full.status, 422);
    EXPECT_EQ(error_of(full), "50 tâches au plus par agent");
}

TEST_F(ApiTasks, AnAgentCreatesOnlyItsOwnTasksWithTheOwnersValidation) {
    Json own = task_body("Veille");
    own["author"] = "alpha";
    // Computed from the same body that is posted later, so the grant matches what the route
    // hashes.
    const std::string sha = tasks::NewTask::from_json(own)->canonical_sha();

    for (const char* author : {"beta", "app"}) {
        grant(author, sha); // a validation elsewhere does not matter: the author check comes first
        Json body = own;
        body["author"] = author;
        auto r = post("alpha", body);
        EXPECT_EQ(r.status, 403) << author;
        EXPECT_EQ(error_of(r), "un agent ne crée que ses propres tâches") << author;
    }
    // The same hash has been granted to beta and to app, yet alpha is refused: a grant counts for
    // its own agent alone.
    auto none = post("alpha", own);
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(error_of(none), "aucune validation humaine pour cette écriture — refusée");

    // One grant pays for one creation. The identical second post finds nothing left and gets the
    // same refusal as before any grant.
    grant("alpha", sha);
    test_support::LogCapture logs;
    auto ok = post("alpha", own);
    ASSERT_EQ(ok.status, 201) << ok.body.dump();
    EXPECT_EQ(ok.body["created_by"], "alpha");
    auto again = post("alpha", own);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(error_of(again), "aucune validation humaine pour cette écriture — refusée");

    // Here a grant for alpha does exist, but for another title, so the hashes differ and the error
    // speaks of changed content instead of a missing validation.
    grant("alpha", tasks::NewTask::from_json(task_body("Autre"))->canonical_sha());
    auto changed = post("alpha", own);
    EXPECT_EQ(changed.status, 403);
    EXPECT_EQ(error_of(changed),
              "le contenu ou le fichier de base a changé depuis la validation humaine — écriture refusée (redemande)");
    EXPECT_EQ(tasks::list(home_, "alpha")->size(), 1u);

    // The owner is told, in the agent's conversation while no bot runs.
    EXPECT_EQ(logs.count("tâche planifiée par l'agent — avis d'information au propriétaire agent=\"alpha\" task=\"" +
                         ok.body["id"].get<std::string>() + "\" sent=false"),
              1u)
        << logs.text();
    const auto messages = events::read_all(home_.agent_dir("alpha"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["text"], "ℹ️ Alpha a planifié Veille (toutes les 1 h)");

    // The app's creations are silent.
    ASSERT_EQ(post("alpha", task_body()).status, 201);
    EXPECT_EQ(events::read_all(home_.agent_dir("alpha")).size(), messages.size());
}

TEST_F(ApiTasks, ChangesAndDeletion) {
    auto created = post("alpha", task_body("T", {{"kind", "daily_at"}, {"hour", 8}, {"minute", 30}}));
    ASSERT_EQ(created.status, 201);
    const std::string id = created.body["id"];
    const std::string url = "/agents/alpha/tasks/" + id;
    // Moves to 22:13 on 17 November, well after the stored first run of 15 November at 08:30.
    clock.advance_ms(3 * DAY);

    // The id in the body is ignored. The run time stays as it was, even though it is now in the
    // past, because the cadence was not touched.
    auto titled = call("PATCH", url, R"({"title":"Nouveau","id":"t-ffffffffffff"})");
    ASSERT_EQ(titled.status, 200) << titled.body.dump();
    EXPECT_EQ(titled.body["title"], "Nouveau");
    EXPECT_EQ(titled.body["id"], id);
    EXPECT_EQ(titled.body["next_run_ms"], created.body["next_run_ms"]);

    // A new cadence is computed again from the current clock, not from the old run time.
    auto moved = call("PATCH", url, R"({"cadence":{"kind":"daily_at","hour":23,"minute":0}})");
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body["next_run_ms"], TOMORROW + 2 * DAY + 23 * 3'600'000); // 23:00 the same day

    auto bad = call("PATCH", url, R"({"deliver":"partout"})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_TRUE(error_of(bad).starts_with("champ invalide : ")) << error_of(bad);
    auto missing = call("PATCH", "/agents/alpha/tasks/t-000000000000", R"({"title":"x"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "tâche t-000000000000 introuvable");
    EXPECT_EQ(call("PATCH", "/agents/nobody/tasks/" + id, "{}").status, 404);

    auto deleted = call("DELETE", url);
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, Ordered::parse(R"({"deleted":")" + id + "\"}"));
    EXPECT_TRUE(tasks::list(home_, "alpha").value().empty());
    // The trash keeps the task as one compact line in its last valid state, which also shows that
    // the refused patch changed nothing.
    EXPECT_EQ(slurp(home_.trash_dir() / "tasks-alpha.jsonl"), common::json::compact(moved.body) + "\n");
    auto twice = call("DELETE", url);
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(error_of(twice), "tâche " + id + " introuvable");
}

TEST_F(ApiTasks, OwnerTimeTasksChangeInTheOwnersZone) {
    const auto zones = dir_ / "zones";
    std::filesystem::create_directories(zones / "Test");
    // The POSIX footer counts hours west of UTC as positive, so -5 means five hours east, in
    // agreement with the 18,000 seconds in the data.
    std::ofstream(zones / "Test" / "Plus5", std::ios::binary) << fixed_tzif("<+05>-5", 18'000);
    // Makes the C library look up zone names in the temporary directory, so Test/Plus5 resolves
    // without the system's zone files.
    ScopedTz tzdir("TZDIR", zones.c_str());
    std::ofstream(home_.root / "settings.json") << R"({"owner_tz":"Test/Plus5"})";

    const clock::Local local{};
    const tasks::NewTask daily{"T", "p", cadence::Cadence{cadence::DailyAt{8, 0}}, {}, {}, {}};
    // The two tasks differ only in the last argument, which selects the owner's zone or the
    // machine's. The same patch must then give run times five hours apart.
    const auto owner = tasks::create_with(home_, "alpha", daily, "app", NOW, local, true).value();
    const auto machine = tasks::create_with(home_, "alpha", daily, "app", NOW, local, false).value();
    const std::string patch = R"({"cadence":{"kind":"daily_at","hour":9,"minute":0}})";

    // 22:13 UTC is 03:13 the next day at UTC+5: 09:00 there is 04:00 UTC.
    auto o = call("PATCH", "/agents/alpha/tasks/" + owner.id, patch);
    ASSERT_EQ(o.status, 200) << o.body.dump();
    EXPECT_EQ(o.body["next_run_ms"], TOMORROW + 4 * 3'600'000);
    EXPECT_EQ(o.body["owner_time"], true);
    auto m = call("PATCH", "/agents/alpha/tasks/" + machine.id, patch);
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.body["next_run_ms"], TOMORROW + 9 * 3'600'000);
}

} // namespace
