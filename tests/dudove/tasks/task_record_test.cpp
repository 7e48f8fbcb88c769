// Task records: the checks of a creation, the canonical text the owner approves, the approval
// text, and the JSON forms.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"
#include "tasks/preview.hpp"
#include "tasks/task.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using tasks::NewTask;
using tasks::Task;

// A task that passes validation as it stands, so a test case changes just the field it is about.
// The three empty initialisers are model, skill and deliver. Left empty, they come out as null,
// null and "group" in the canonical text.
NewTask daily_task(std::string title, std::string prompt = "p") {
    return NewTask{std::move(title), std::move(prompt), cadence::Cadence{cadence::DailyAt{8, 30}}, {}, {}, {}};
}

// Counts copies of s, not bytes: repeat("é", 120) is 240 bytes of UTF-8, so the length cases below
// would fail if the limits were measured in bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

class TaskRecord : public store_test::HomeFixture {};

TEST_F(TaskRecord, ValidationTable) {
    // The attached skill must exist in the home. With this folder and its SKILL.md, "veille" is
    // accepted while "absent" is refused. The temporary stream closes at the end of its statement,
    // so the file is complete before validate looks for it.
    std::filesystem::create_directories(home_.root / "skills" / "veille");
    std::ofstream(home_.root / "skills" / "veille" / "SKILL.md") << "---\nname: veille\n---\n";
    struct Case {
        const char* what;
        NewTask task;
        // No value means the task must be accepted; otherwise this is the exact error text.
        std::optional<std::string> want;
    };
    // Edits its own copy and returns it, which lets a row of the table change one field within the
    // initialiser.
    auto with = [](NewTask t, auto edit) {
        edit(t);
        return t;
    };
    // Title length is measured after trimming, so 2 + 120 + 2 characters pass, and a no-break
    // space counts as blank. The control character check sees the raw title, since a final line
    // feed is refused although trimming would drop it. The prompt is measured untrimmed: 8000
    // letters and one space make 8001 and fail, yet a prompt of nothing but white space fails too.
    // The selector that belongs to an emoji is accepted, whereas U+E0100 is not.
    const Case cases[] = {
        {"padded title", daily_task("  Veille  "), std::nullopt},
        {"blank title", daily_task(" \u00A0 "), "title : 1 à 120 caractères"},
        {"120 characters", daily_task(repeat("é", 120)), std::nullopt},
        {"121 characters", daily_task(repeat("é", 121)), "title : 1 à 120 caractères"},
        {"120 characters and spaces", daily_task("  " + repeat("a", 120) + "  "), std::nullopt},
        {"line feed at the end", daily_task("Veille\n"), "title : ni retour à la ligne ni caractère de contrôle"},
        {"DEL", daily_task("Vei\x7Flle"), "title : ni retour à la ligne ni caractère de contrôle"},
        {"C1 control", daily_task("Vei\u0085lle"), "title : ni retour à la ligne ni caractère de contrôle"},
        {"zero-width space", daily_task("Vei\u200Blle"), "title : caractère invisible ou de direction refusé (U+200B)"},
        {"line separator", daily_task("Vei\u2028lle"), "title : caractère invisible ou de direction refusé (U+2028)"},
        {"right-to-left override", daily_task("\u202Eelliev"),
         "title : caractère invisible ou de direction refusé (U+202E)"},
        {"variation selector", daily_task("a\U000E0100"), "title : caractère invisible ou de direction refusé (U+E0100)"},
        {"emoji with its selector", daily_task("⚠️ alerte"), std::nullopt},
        {"8000 characters", daily_task("t", repeat("é", 8000)), std::nullopt},
        {"8001 characters", daily_task("t", repeat("é", 8001)), "prompt : 1 à 8000 caractères"},
        {"8000 characters and a space", daily_task("t", repeat("a", 8000) + " "), "prompt : 1 à 8000 caractères"},
        {"blank prompt", daily_task("t", " \n\t"), "prompt : 1 à 8000 caractères"},
        {"cadence", with(daily_task("t"), [](NewTask& t) { t.cadence = cadence::Cadence{cadence::Interval{59}}; }),
         "interval : 60 secondes au moins"},
        {"model", with(daily_task("t"), [](NewTask& t) { t.model = "-x"; }),
         "model invalide: \"-x\" (1–80 caractères [A-Za-z0-9._:-], sans « - » initial)"},
        {"good model", with(daily_task("t"), [](NewTask& t) { t.model = "claude-sonnet-4.5"; }), std::nullopt},
        {"missing skill", with(daily_task("t"), [](NewTask& t) { t.skill = "absent"; }),
         "skill attaché : skill absent introuvable"},
        {"skill", with(daily_task("t"), [](NewTask& t) { t.skill = "veille"; }), std::nullopt},
        // The title is checked first, then the prompt.
        {"order", with(daily_task("", ""), [](NewTask& t) { t.model = "-x"; }), "title : 1 à 120 caractères"},
    };
    for (const Case& c : cases) {
        auto r = tasks::validate(home_, c.task);
        if (c.want) {
            // Stops the test here on an unexpected success, because the next line reads the error.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text, *c.want) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

// The refusal must also leave one log entry with the code point, as the character itself would not
// be visible in a log.
TEST_F(TaskRecord, InvisibleTitleCharacterIsLoggedWithItsCode) {
    test_support::LogCapture logs;
    ASSERT_FALSE(tasks::validate(home_, daily_task("a\u2060b")));
    EXPECT_EQ(logs.count("titre de tâche refusé : caractère invisible code=\"U+2060\""), 1u) << logs.text();
}

// Pins the exact bytes behind an approval: keys sorted at both levels, no spaces, absent options
// written as null. A change to any of these gives another digest for the same task.
TEST(TaskCanonical, BytesAndDigest) {
    const NewTask t = daily_task("  Veille  ");
    // The title keeps its padding here; trimming is not part of the canonical form.
    EXPECT_EQ(t.canonical(), R"({"cadence":{"hour":8,"kind":"daily_at","minute":30},"deliver":"group","model":null,)"
                             R"("prompt":"p","skill":null,"title":"  Veille  "})");
    EXPECT_EQ(t.canonical_sha(), "2e1f788974c342f1f3fdb43d4360990f876f6b784fd2f9d01b01c5b504b709b8");

    NewTask e{"T", "a\"b\\c\td\x01" "e\x1F" "f\x7F" "é🙂\b\f\n\r", cadence::Cadence{cadence::Cron{"0 9 * * 1-5"}},
              "claude-x", "veille", tasks::Deliver::Private};
    EXPECT_EQ(e.canonical(), "{\"cadence\":{\"expr\":\"0 9 * * 1-5\",\"kind\":\"cron\"},\"deliver\":\"private\","
                             "\"model\":\"claude-x\",\"prompt\":\"a\\\"b\\\\c\\td\\u0001e\\u001ff\x7F"
                             "é🙂\\b\\f\\n\\r\",\"skill\":\"veille\",\"title\":\"T\"}");
    EXPECT_EQ(e.canonical_sha(), "dcfa2ea6670bb42665cd93290f012ef7827b1d73398ccca9a4918b69cb309658");
}

// The second input has another key order, explicit defaults, and keys that a new task does not
// carry, such as id, paused and the x inside the cadence. Reading drops the unknown keys and fills
// in defaults before the canonical text is built, so neither form affects the digest.
TEST(TaskCanonical, SameTaskSameDigestWhateverTheInputForm) {
    auto a = NewTask::from_json(Json::parse(
        R"({"title":"T","prompt":"p","cadence":{"kind":"interval","every_seconds":3600}})"));
    auto b = NewTask::from_json(Json::parse(
        R"({"extra":1,"deliver":"group","model":null,"cadence":{"every_seconds":3600,"x":0,"kind":"interval"},
            "prompt":"p","id":"t-000000000000","paused":true,"title":"T"})"));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->canonical(), b->canonical());
    EXPECT_EQ(a->canonical_sha(), b->canonical_sha());
    // A default is spelled out in the canonical text even when the input left it out, as the first
    // input did.
    EXPECT_NE(a->canonical().find("\"deliver\":\"group\""), std::string::npos);
}

// Reading checks presence, type and known variants, and names the field at fault. A fault inside
// the cadence gets the outer field as a prefix.
TEST(TaskCanonical, NewTaskReadErrors) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {R"({"prompt":"p","cadence":{"kind":"once","at_ms":1}})", "missing field `title`"},
        {R"({"title":5,"prompt":"p","cadence":{"kind":"once","at_ms":1}})",
         "invalid type for field `title`: expected a string"},
        {R"({"title":"t","prompt":"p"})", "missing field `cadence`"},
        {R"({"title":"t","prompt":"p","cadence":{"kind":"weekly"}})",
         "field `cadence`: unknown variant `weekly` for field `kind`, expected one of `once`, `interval`, `daily_at`, "
         "`cron`"},
        {R"({"title":"t","prompt":"p","cadence":{"kind":"once","at_ms":1},"deliver":"telegram"})",
         "unknown variant \"telegram\" for field `deliver`, expected one of `group`, `private`, `none`"},
        {R"({"title":"t","prompt":"p","cadence":{"kind":"once","at_ms":1},"model":3})",
         "invalid type for field `model`: expected a string"},
    };
    for (const Case& c : cases) {
        auto r = NewTask::from_json(Json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.want) << c.text;
    }
}

// The digest is shown in eight groups of eight hex digits. It is the one BytesAndDigest expects
// for the same task, which ties what the owner reads to the canonical text, padding of the title
// included.
TEST(TaskPreview, ApprovalTextAndGrant) {
    auto p = tasks::shared_preview(Json::parse(
        R"({"title":"  Veille  ","prompt":"p","cadence":{"kind":"daily_at","hour":8,"minute":30}})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->text, "tâche planifiée (consigne PERSISTANTE que l'agent se donne) — SHA-256 2e1f7889 74c342f1 "
                       "f3fdb43d 4360990f 876f6b78 4fd2f9d0 1b01c5b5 04b709b8 :\ntitre :   Veille  \n"
                       "cadence : chaque jour à 08:30\nmodèle : celui de l'agent\nskill : aucun\nlivraison : Group\n"
                       "prompt :\np");
    EXPECT_EQ(p->target, "task");
    EXPECT_EQ(p->base_sha, "");
    // The same digest without the spaces of the displayed text.
    EXPECT_EQ(p->sha, "2e1f788974c342f1f3fdb43d4360990f876f6b784fd2f9d01b01c5b504b709b8");

    // shared_preview receives just the JSON and no home, so skill "s" is displayed without any
    // check that it is installed.
    auto q = tasks::shared_preview(Json::parse(
        R"({"title":"T","prompt":"p","cadence":{"kind":"interval","every_seconds":90},"model":"m1","skill":"s",
            "deliver":"private"})"));
    ASSERT_TRUE(q);
    EXPECT_NE(q->text.find("\ncadence : toutes les 90 s\nmodèle : m1\nskill : s\nlivraison : Private\n"),
              std::string::npos)
        << q->text;

    // Input that cannot be read gives no preview; the error is itself worded for the approval,
    // with the reader's message at the end.
    auto bad = tasks::shared_preview(Json::parse(R"({"prompt":"p","cadence":{"kind":"once","at_ms":1}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "tâche planifiée — ⚠️ sera refusée : missing field `title`");
}

// Stored records keep a fixed order with id first, unlike the sorted canonical text. Unset times
// and status are written as null.
TEST(TaskJson, KeyOrderDefaultsAndOwnerTime) {
    Task t;
    t.id = "t-0123456789ab";
    t.title = "T";
    t.prompt = "p";
    t.cadence = cadence::Cadence{cadence::Once{5}};
    t.created_ms = 7;
    EXPECT_EQ(t.to_compact(), R"({"id":"t-0123456789ab","title":"T","prompt":"p","cadence":{"kind":"once","at_ms":5},)"
                              R"("model":null,"skill":null,"deliver":"group","paused":false,"created_ms":7,)"
                              R"("created_by":"app","next_run_ms":null,"last_run_ms":null,"last_status":null})");
    auto back = Task::parse(t.to_pretty());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);

    // owner_time is written when true, as the last key, and left out when false, so its absence
    // reads back as false.
    t.owner_time = true;
    EXPECT_TRUE(t.to_compact().ends_with(R"("last_status":null,"owner_time":true})"));
    EXPECT_EQ(*Task::parse(t.to_compact()), t);

    // Fields with a default may be missing. An unknown key is accepted on reading but lost at the
    // next write.
    auto minimal = Task::parse(
        R"({"id":"t-1","title":"T","prompt":"p","cadence":{"kind":"once","at_ms":5},"created_ms":1,"junk":[1]})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->created_by, "app");
    EXPECT_EQ(minimal->deliver, tasks::Deliver::Group);
    EXPECT_FALSE(minimal->paused);
    EXPECT_FALSE(minimal->owner_time);
    EXPECT_EQ(minimal->to_compact().find("junk"), std::string::npos);

    // created_ms has no default, unlike created_by, so a record without it is refused.
    auto no_created = Task::parse(R"({"id":"t-1","title":"T","prompt":"p","cadence":{"kind":"once","at_ms":5}})");
    ASSERT_FALSE(no_created);
    EXPECT_EQ(no_created.error().text, "missing field `created_ms`");
    // The repeated key is reported even though required fields are missing as well; neither value
    // of id silently wins.
    auto twice = Task::parse(R"({"id":"t-1","id":"t-2"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().text.find("duplicate field `id`"), std::string::npos) << twice.error();
}

TEST(TaskDue, DisplayForm) {
    // The extra parentheses are needed because the preprocessor does not group by braces: the
    // comma before 12 would otherwise split the macro argument.
    EXPECT_EQ((tasks::Due{tasks::Due::Kind::Run, 12}.display()), "Run { due_ms: 12 }");
    EXPECT_EQ((tasks::Due{tasks::Due::Kind::Skip, -3}.display()), "Skip { due_ms: -3 }");
}

// These texts are what last_status holds in the file. Changing one would make run_status_named
// return nothing for records already written with the old text.
TEST(TaskRecordTest, RunStatusesReadAsTheRecordWritesThem) {
    using tasks::RunStatus;
    const std::pair<RunStatus, std::string_view> table[] = {
        {RunStatus::running, "en cours"},
        {RunStatus::ok, "ok"},
        {RunStatus::failed, "erreur"},
        {RunStatus::put_off, "reportée (limite d'abonnement)"},
        {RunStatus::skipped_late, "sautée (plus de 6 h de retard)"},
        {RunStatus::skipped_quota, "sautée (garde-fou quota plus de 6 h)"},
        {RunStatus::interrupted, "interrompue"},
    };
    for (const auto& [status, text] : table) {
        EXPECT_EQ(tasks::name(status), text);
        EXPECT_EQ(tasks::run_status_named(text), status) << text;
    }
    // The match is exact: case and a trailing space count, and a bare "sautée" is no status, since
    // two statuses begin with it.
    for (std::string_view other : {"", "En cours", "ok ", "sautée", "done"})
        EXPECT_EQ(tasks::run_status_named(other), std::nullopt) << other;
}

} // namespace
