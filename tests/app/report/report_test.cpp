// The report card: every refusal names its field and limit, merges keep what they are not given,
// and the file is the exact bytes the app's report watcher reads.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "report/report.hpp"
#include "temp_dir.hpp"

namespace {

using app::report::Json;
using namespace app::report;
namespace fs = std::filesystem;

// Counts copies, not bytes: "é" takes two bytes in UTF-8, so 201 copies make 402 bytes but 201
// characters, which is what the length limits are tested against.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The text must be valid JSON, because the parse result is dereferenced unchecked. Raw text is
// used where a case needs a null or a nested shape that is awkward to write as an initializer
// list.
Json args(std::string_view text) { return *common::json::parse(text); }

struct Refusal {
    const char* name;
    Json args;
    std::string message;
};

// Each case breaks one thing and compares the whole message, so a reworded text, a shifted index
// or a changed limit fails here.
TEST(ReportChecks, EachRefusalNamesItsFieldAndLimit) {
    const Json ok = {{"headline", "h"}, {"status", "working"}};
    // Copies the smallest accepted card and replaces or adds one key. The refusal can then come
    // only from that key, and the cases do not affect one another.
    auto with = [&](const char* key, Json v) {
        Json a = ok;
        a[key] = std::move(v);
        return a;
    };
    // List limits are tested one past the maximum (13 for 12, 9 for 8). Item errors carry a
    // zero-based index: in ["a", ""] the second entry is the blank one, so the message names
    // next[1].
    const std::vector<Refusal> cases = {
        {"not an object", Json::array(), "le rapport doit être un objet JSON"},
        {"empty", Json::object(), "headline: requis"},
        {"no status", {{"headline", "h"}}, "status: requis"},
        {"blank headline", with("headline", "   "), "headline: ne peut pas être vide"},
        {"numeric headline", with("headline", 3), "headline: doit être une chaîne"},
        {"201 accented", with("headline", repeat("é", 201)), "headline: 201 caractères, max 200"},
        {"Working", with("status", "Working"), "status: 'Working' invalide (attendu working|waiting|blocked|done)"},
        {" working", with("status", " working"), "status: ' working' invalide (attendu working|waiting|blocked|done)"},
        {"numeric status", with("status", 1), "status: doit être une chaîne"},
        {"progress string", with("progress", "50"), "progress: doit être un nombre"},
        {"progress 100.5", with("progress", 100.5), "progress: 100.5 hors bornes [0,100]"},
        {"progress 150", with("progress", 150), "progress: 150 hors bornes [0,100]"},
        {"progress -1", with("progress", -1), "progress: -1 hors bornes [0,100]"},
        {"next string", with("next", "x"), "next: doit être une liste"},
        {"13 next", with("next", Json(std::vector<std::string>(13, "n"))), "next: 13 entrées, max 12"},
        {"next item", with("next", Json::array({"a", ""})), "next[1]: ne peut pas être vide"},
        {"9 actions", with("actions", Json(std::vector<Json>(9, {{"label", "l"}, {"prompt", "p"}}))),
         "actions: 9 entrées, max 8"},
        {"action prompt", with("actions", Json::array({{{"label", "l"}}})), "actions[0].prompt: requis"},
        {"action long prompt", with("actions", Json::array({{{"label", "l"}, {"prompt", repeat("p", 4001)}}})),
         "actions[0].prompt: 4001 caractères, max 4000"},
        {"metric label null", with("metrics", args(R"([{"label":null,"value":"v"}])")),
         "metrics[0].label: doit être une chaîne"},
        {"metric no value", with("metrics", args(R"([{"label":"l"}])")), "metrics[0].value: requis"},
        {"metric not object", with("metrics", args(R"([{"label":"l","value":"v"},3])")), "metrics[1]: doit être un objet"},
        {"metric delta 21", with("metrics", Json::array({{{"label", "l"}, {"value", "v"}, {"delta", repeat("d", 21)}}})),
         "metrics[0].delta: 21 caractères, max 20"},
        {"tone Good", with("metrics", args(R"([{"label":"l","value":"v","tone":"Good"}])")),
         "metrics[0].tone: 'Good' invalide (attendu neutral|good|warn|bad|accent)"},
        {"blocker tone", with("blockers", args(R"([{"text":"t","tone":5}])")), "blockers[0].tone: doit être une chaîne"},
        {"blocker text", with("blockers", args(R"([{"tone":"bad"}])")), "blockers[0].text: requis"},
        {"widget empty type", with("widgets", args(R"([{"type":" "}])")), "widgets[0].type: requis (chaîne non vide)"},
        {"widget numeric type", with("widgets", args(R"([{"type":3}])")), "widgets[0].type: requis (chaîne non vide)"},
        {"widget no keys", with("widgets", args(R"([{}])")), "widgets[0].type: requis (chaîne non vide)"},
        {"13 widgets", with("widgets", Json(std::vector<Json>(13, {{"type", "stat"}}))), "widgets: 13 entrées, max 12"},
    };
    for (const auto& c : cases) {
        // With no earlier card and no merge, nothing can fill in a missing key, so an absent
        // headline or status has to be refused.
        auto r = validate_and_merge(c.args, std::nullopt, false);
        // The assertion must stop the test here, since reading error() from an accepted result is
        // not valid. The message check below it only records a failure, so the remaining cases
        // still run.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
}

TEST(ReportChecks, AcceptedValuesAreTrimmedAndRounded) {
    auto r = validate_and_merge(args(R"({"headline":"  Build  ","status":"done","progress":99.5,
        "metrics":[{"label":" l ","value":"v","delta":"  ","tone":"good"}],
        "widgets":[{"z":1,"type":" stat ","a":{"y":2,"b":3}}]})"),
                                std::nullopt, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->headline, "Build");
    // 99.5 is rounded up to 100 after passing the range check. The check sees the unrounded
    // number, which is why 100.5 is refused above with its fraction still in the message.
    EXPECT_EQ(r->progress, 100);
    EXPECT_EQ(r->metrics.at(0).label, "l");
    EXPECT_EQ(r->metrics.at(0).delta, std::nullopt); // a blank delta is dropped
    EXPECT_EQ(r->widgets.at(0)["type"], " stat ");   // kept as given
    // Halves go up: 0.5 gives 1 and 2.5 gives 3. Rounding halves to the nearest even number would
    // give 0 and 2, so these two pairs tell the methods apart.
    for (auto [p, want] : std::vector<std::pair<double, int>>{{0.4, 0}, {0.5, 1}, {100, 100}, {2.5, 3}}) {
        auto q = validate_and_merge(Json{{"headline", "h"}, {"status", "done"}, {"progress", p}}, std::nullopt, false);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->progress, want) << p;
    }
    // The limit is inclusive and counts characters: 200 accented letters are 400 bytes and still
    // pass.
    EXPECT_TRUE(validate_and_merge(Json{{"headline", repeat("é", 200)}, {"status", "done"}}, std::nullopt, false));
}

TEST(ReportChecks, TermIds) {
    // Surrounding blanks are trimmed before the characters are checked, otherwise the spaces would
    // be refused as characters outside the permitted set.
    EXPECT_EQ(sanitize_term_id("  t-1_a "), "t-1_a");
    EXPECT_EQ(sanitize_term_id("").error(), "term_id: vide");
    EXPECT_EQ(sanitize_term_id("a.b").error(), "term_id: caractères non autorisés (alphanumérique, '-', '_' seulement)");
    // This id breaks two rules, with 3 + 126 = 129 characters as well as dots and a slash. The
    // expected message shows that length is checked before the character set.
    EXPECT_EQ(sanitize_term_id("../" + repeat("a", 126)).error(), "term_id: 129 caractères, max 128");
    EXPECT_TRUE(sanitize_term_id(repeat("a", 128)));
}

// The reports folder is only named here, never created, so storing a card has to make it, and a
// test can prove that nothing was written by checking that the folder is absent.
class ReportFile : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "reports"; }
    Result<StoredReport> store(std::string_view term, const Json& a, bool merge,
                               std::optional<std::string> project = std::nullopt) {
        // The fixed time 1234 ends up as reported_ms, which keeps the stored bytes the same on
        // every run.
        return store_report_in(dir(), term, a, merge, project, std::nullopt, 1234);
    }
};

// The id " t1 " is trimmed before it becomes the file name t1.json, and the stored progress is the
// rounded 100 rather than 99.5.
TEST_F(ReportFile, TheFileHoldsTheExactBytes) {
    auto s = store(" t1 ", args(R"({"headline":"Été","status":"working","progress":99.5,
        "metrics":[{"label":"l","value":"v","tone":"good"}],"widgets":[{"z":1,"type":"stat","a":"\"q\""}]})"),
                   false, "p1");
    ASSERT_TRUE(s) << s.error();
    // Card keys keep a fixed order and empty lists are written out, while the metric's absent
    // delta is left out. Widget keys come out sorted: z, type, a were given and a, type, z are
    // written. Accented letters stay as UTF-8 instead of becoming escapes, and no newline ends the
    // file.
    EXPECT_EQ(slurp(dir() / "t1.json"), R"({
  "headline": "Été",
  "status": "working",
  "progress": 100,
  "metrics": [
    {
      "label": "l",
      "value": "v",
      "tone": "good"
    }
  ],
  "blockers": [],
  "next": [],
  "actions": [],
  "widgets": [
    {
      "a": "\"q\"",
      "type": "stat",
      "z": 1
    }
  ],
  "reported_ms": 1234,
  "project_id": "p1"
})");
    // The temporary name must be gone once the store succeeds, leaving just the finished card in
    // place.
    EXPECT_FALSE(fs::exists(dir() / "t1.json.tmp"));
    // Reading the file back must give a value equal to the one returned, so nothing is lost or
    // altered on the way to disk.
    EXPECT_EQ(parse_stored(slurp(dir() / "t1.json")), *s);
}

// Both the arguments and the id are checked before the folder is made, so a refused call leaves no
// trace on disk, not even an empty directory.
TEST_F(ReportFile, ARefusalWritesNothing) {
    EXPECT_EQ(store("t1", Json::object(), false).error(), "headline: requis");
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(store("t.1", Json{{"headline", "h"}, {"status", "done"}}, false).error(),
              "term_id: caractères non autorisés (alphanumérique, '-', '_' seulement)");
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ReportFile, MergeKeepsWhatItIsNotGiven) {
    // A merge with nothing stored has no headline to keep, and the message says so, unlike the
    // plain "headline: requis" of a call without merge.
    EXPECT_EQ(store("t1", Json{{"progress", 5}}, true).error(), "headline: requis (aucun rapport précédent à fusionner)");
    // Merge with no earlier card is accepted when the required keys are present, so a first report
    // can use the same call as later ones.
    ASSERT_TRUE(store("t1", args(R"({"headline":"h","status":"working","progress":40,"next":["a","b"],
        "metrics":[{"label":"l","value":"v"}]})"),
                      true, "p1"));
    // A null counts as not given, so progress stays 40, while an empty list is a real value and
    // clears the metrics. Lists are replaced and not appended to: ["a","b"] followed by ["c"]
    // leaves ["c"]. The extra "merge" key in the arguments is not refused.
    auto m = store("t1", args(R"({"progress":null,"metrics":[],"next":["c"],"merge":true})"), true);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->card.headline, "h");
    EXPECT_EQ(m->card.progress, 40);
    EXPECT_TRUE(m->card.metrics.empty());
    EXPECT_EQ(m->card.next, std::vector<std::string>{"c"});
    EXPECT_EQ(m->project_id, "p1"); // kept from the stored card
    // Without merge every omitted key is cleared, the project id with them.
    auto full = store("t1", Json{{"headline", "h2"}, {"status", "done"}}, false);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->card.progress, std::nullopt);
    EXPECT_EQ(full->project_id, std::nullopt);
    // A cleared progress is left out of the file altogether and is not written as null.
    EXPECT_EQ(slurp(dir() / "t1.json").find("progress"), std::string::npos);
}

// A card that cannot be read back must not block its terminal: it is treated as absent, and the
// next complete report replaces it.
TEST_F(ReportFile, ADamagedCardCountsAsNone) {
    fs::create_directories(dir());
    const std::string good = R"({"headline":"h","status":"done","reported_ms":1})";
    // The damage ranges from a cut-off file to valid JSON that breaks a card rule: a repeated key,
    // a negative time, a progress above 100, a metric without its value, and a list that is a
    // string.
    for (const std::string& damaged : std::vector<std::string>{"{", R"({"headline":"h","headline":"h","status":"done","reported_ms":1})",
                                      R"({"headline":"h","status":"done","reported_ms":-1})",
                                      R"({"headline":"h","status":"done","reported_ms":1,"progress":300})",
                                      R"({"headline":"h","status":"done","reported_ms":1,"metrics":[{"label":"l"}]})",
                                      R"({"headline":"h","status":"done","reported_ms":1,"next":"x"})"}) {
        EXPECT_EQ(parse_stored(damaged), std::nullopt) << damaged;
        spit(dir() / "t1.json", damaged);
        // Headline and status could be picked out of several of these files, yet a merge takes
        // nothing from them and fails just as it does with no file.
        EXPECT_EQ(store("t1", Json{{"progress", 5}}, true).error(), "headline: requis (aucun rapport précédent à fusionner)");
        ASSERT_TRUE(store("t1", Json{{"headline", "h"}, {"status", "done"}}, true)) << damaged;
        EXPECT_TRUE(parse_stored(slurp(dir() / "t1.json")));
    }
    // The same card without the damage is accepted, which shows that the refusals above come from
    // the damage and not from the basic shape.
    EXPECT_TRUE(parse_stored(good));
}

TEST_F(ReportFile, AFolderThatCannotBeMadeIsNamed) {
    // A regular file stands where a parent directory is needed, so creating the folder fails
    // whatever rights the test runs with.
    spit(dir_ / "file", "x");
    auto r = store_report_in(dir_ / "file" / "reports", "t1", Json{{"headline", "h"}, {"status", "done"}}, false,
                             std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(r);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // system's reason after the colon is left open because its wording varies.
    EXPECT_EQ(r.error().rfind("mkdir " + (dir_ / "file" / "reports").string() + ": ", 0), 0u) << r.error();
}

} // namespace
