// The analysis pass's texts against their golden files, the fitting of the audits, the reading
// of the answer and the recommendations kept.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "optimizer/analyze.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::optimizer;
using common::json::Json;
namespace fs = std::filesystem;

// Fixed time in milliseconds handed to finalize, so its result cannot depend on when the test
// runs.
constexpr std::int64_t ANALYZE_NOW = 1'700'000'000'000;

// OPTIMIZER_DATA_DIR must be defined by the build. The comparison is byte for byte, so a final
// newline added to a golden file by an editor is enough to fail a test.
std::string golden(const char* name) { return test_support::slurp(fs::path(OPTIMIZER_DATA_DIR) / name); }

TEST(Analyze, TheSystemPromptIsByteExact) {
    const std::string text = analyze::system_prompt();
    EXPECT_EQ(text, golden("system_prompt.txt"));
    // 24 newlines and none at the end make 25 lines. These two checks do not read the golden file,
    // so they still fail if the prompt and its golden file are changed together by mistake.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST(Analyze, TheUserMessageFramesTheAuditsAsData) {
    // The second audit carries an escaped quote and accented text, so the golden file also pins
    // how both are written into the message.
    const std::vector<Json> audits = {Json::parse(R"({"machine":"local","agents":[]})"),
                                      Json::parse(R"({"machine":"b\"x","agents":[{"role":"veille «é»","id":"mira"}]})")};
    EXPECT_EQ(analyze::user_message(audits), golden("user_message.txt"));
    EXPECT_TRUE(analyze::user_message({}).starts_with("## AUDIT\nVoici 0 audit(s)"));
}

TEST(Analyze, CleaningCollapsesAndCuts) {
    // The invisible characters go first and leave two spaces side by side, which collapse into
    // one; the ends are trimmed as well.
    EXPECT_EQ(analyze::clean(Json("  a \u0001\u200b b\n"), 10), "a b");
    // A zero-width space is removed without leaving a gap, so it does not count as whitespace
    // between words.
    EXPECT_EQ(analyze::clean(Json("a\u200bb"), 10), "ab");
    // Text with nothing visible in it gives nullopt, the same result as an empty string or a value
    // that is not a string.
    EXPECT_EQ(analyze::clean(Json(" \u200b \t"), 10), std::nullopt);
    EXPECT_EQ(analyze::clean(Json(""), 10), std::nullopt);
    EXPECT_EQ(analyze::clean(Json(5), 10), std::nullopt);
    // The limit counts characters and includes the ellipsis: 130 letters become 119 plus "…",
    // which makes 120 characters although "…" takes three bytes in UTF-8.
    EXPECT_EQ(analyze::clean(Json(std::string(130, 't')), 120), std::string(119, 't') + "…");
}

TEST(Analyze, TheAnswerIsFoundInProseFencesOrABareArray) {
    // An object holding a recommendations array wins over a bare array, even one that comes
    // earlier in the text, and braces that are not JSON are skipped. A bare array counts only when
    // it holds objects, so [1,2,3] and [] fail, while an empty list inside the object is a valid
    // answer with nothing to recommend.
    struct Case {
        const char* answer;
        const char* want; // compact list, or "!" for the parse failure
    } cases[] = {
        {"Voici.\n```json\n{\"recommendations\": []}\n```\nFin.", "[]"},
        {R"(Texte {pas du json} puis {"recommendations":[{"title":"a"}]} et [1])", R"([{"title":"a"}])"},
        {R"([{"title":"b"},{"title":"c"}])", R"([{"title":"b"},{"title":"c"}])"},
        {R"([{"title":"b"}] puis {"recommendations":[{"title":"o"}]})", R"([{"title":"o"}])"},
        {R"([1,2,3])", "!"},
        {R"([])", "!"},
        {R"({"recommendations":{"title":"x"}})", "!"},
        {"rien du tout", "!"},
    };
    for (const auto& c : cases) {
        auto got = analyze::parse_output(c.answer);
        if (std::string(c.want) == "!") {
            // The ASSERT ends the test before error() is read from a result that holds a value.
            ASSERT_FALSE(got) << c.answer;
            EXPECT_EQ(got.error(), common::Error::invalid("réponse de l'analyse illisible (pas de JSON de recommandations)"));
        } else {
            ASSERT_TRUE(got) << c.answer;
            EXPECT_EQ(common::json::compact(*got), c.want) << c.answer;
        }
    }
}

// Members in extra are added or replace the defaults. The stated risk is "none", so a higher risk
// in the output can only come from finalize.
Json rec(const std::string& title, const std::string& impact, Json extra = Json::object()) {
    Json r = {{"title", title}, {"finding", "constat"}, {"effect", "effet"}, {"impact", impact}, {"risk", "none"}};
    r.update(extra);
    return r;
}

// The agent and task that operations must name to be accepted. Being the only audit, it also
// supplies the machine when a recommendation gives none.
const Json AUDIT = Json::parse(R"({"machine":"local","agents":[{"id":"mira","lead":false,"tasks":[{"id":"t-1"}]}]})");

TEST(Analyze, RecommendationsAreCleanedValidatedSortedAndNumbered) {
    Json raw = Json::array({
        rec("basse", "low", {{"agent", "mira"}}),
        rec("  haute  ", "high",
            {{"op", {{"kind", "task_deliver"}, {"agent", "mira"}, {"task", "t-1"}, {"deliver", "none"}}}}),
        rec("hors catalogue", "HIGH", {{"agent", "mira"}, {"op", {{"kind", "delete_agent"}, {"agent", "mira"}}}}),
        rec("inconnu", "medium", {{"agent", "nova"}, {"machine", "ailleurs"}}),
        {{"title", "\u200b "}, {"finding", "x"}, {"effect", "y"}},
    });
    // Five go in and four come out: the last has a title made only of a zero-width space and a
    // blank, which cleans to nothing.
    const auto kept = analyze::finalize(raw, {AUDIT}, "o-0123456789ab", ANALYZE_NOW);
    ASSERT_EQ(kept.size(), 4u);
    // Second in the input, first here: ids are numbered after sorting. The operation validates, so
    // manual is false, and its risk rises from "none" to "medium" because it silences a task's
    // delivery.
    EXPECT_EQ(common::json::compact(kept[0]),
              R"({"agent":"mira","effect":"effet","finding":"constat","id":"o-0123456789ab-1","impact":"high","machine":"local","manual":false,)"
              R"("op":{"agent":"mira","deliver":"none","kind":"task_deliver","task":"t-1"},"risk":"medium","title":"haute"})");
    EXPECT_EQ(kept[1]["title"], "inconnu");
    // A machine that matches no audit becomes null and takes the agent with it, yet the
    // recommendation stays as manual advice.
    EXPECT_EQ(kept[1]["machine"], nullptr);
    EXPECT_EQ(kept[1]["agent"], nullptr);
    EXPECT_EQ(kept[1]["manual"], true);
    EXPECT_EQ(kept[2]["title"], "basse");
    EXPECT_EQ(kept[2]["machine"], "local"); // one audit: a recommendation without machine is its
    EXPECT_EQ(kept[3]["title"], "hors catalogue");
    // "HIGH" is not a known impact and falls to "low". It ranks after "basse", also low, because
    // equal impacts keep their input order.
    EXPECT_EQ(kept[3]["impact"], "low");
    EXPECT_EQ(kept[3]["manual"], true);
    // An operation outside the catalogue is dropped, but its recommendation survives with manual
    // set.
    EXPECT_EQ(kept[3]["op"], nullptr);
    EXPECT_EQ(kept[3]["id"], "o-0123456789ab-4");

    // Two audits: no machine named, none found.
    const auto two = analyze::finalize(Json::array({rec("x", "low", {{"agent", "mira"}})}),
                                       {AUDIT, Json{{"machine", "b"}}}, "o-0123456789ab", ANALYZE_NOW);
    EXPECT_EQ(two.at(0)["machine"], nullptr);
    // mira exists in the first audit, but an agent is not looked up without a machine.
    EXPECT_EQ(two.at(0)["agent"], nullptr);
}

TEST(Analyze, FifteenAreKeptHighFirstInTheirOrder) {
    Json raw = Json::array();
    // r0, r5, r10 and r15 are low, which leaves 16 high ones for 15 places. The cut comes after
    // the sort, so r19 is lost as well as the low ones.
    for (int i = 0; i < 20; ++i) raw.push_back(rec("r" + std::to_string(i), i % 5 == 0 ? "low" : "high"));
    const auto kept = analyze::finalize(raw, {AUDIT}, "o-0123456789ab", ANALYZE_NOW);
    ASSERT_EQ(kept.size(), 15u);
    // Walks the expected titles: multiples of five are skipped, giving r1 to r4, then r6, and so
    // on up to r18.
    int expected = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        while (expected % 5 == 0) ++expected;
        EXPECT_EQ(kept[i]["title"], "r" + std::to_string(expected++));
        EXPECT_EQ(kept[i]["id"], "o-0123456789ab-" + std::to_string(i + 1));
    }
}

// Only top_summaries has any bulk, at about 425 bytes an entry in compact form, so 1300 of them
// come to some 550,000 bytes.
Json agent_with(std::size_t summaries) {
    Json tops = Json::array();
    for (std::size_t i = 0; i < summaries; ++i) tops.push_back({{"count", 1}, {"summary", std::string(400, 's')}});
    return {{"id", "a"}, {"approvals", {{"by_day", Json::array()}, {"top_summaries", tops}}}, {"tasks", Json::array()}};
}

TEST(Analyze, FittingCutsTheLeastUsefulDetailFirst) {
    std::vector<Json> small = {Json{{"machine", "m"}, {"agents", Json::array({agent_with(1)})}}};
    EXPECT_EQ(analyze::fit(small, analyze::FIT_LIMIT), 0u);
    EXPECT_FALSE(small[0].contains("truncated"));

    std::vector<Json> big = {Json{{"machine", "m"}, {"agents", Json::array({agent_with(1300)})}}};
    ASSERT_GT(analyze::size(big), 500'000u);
    // The first level is enough: the summaries are emptied, the agent stays and the audit is
    // marked as truncated.
    EXPECT_EQ(analyze::fit(big, analyze::FIT_LIMIT), 1u);
    EXPECT_EQ(big[0]["truncated"], true);
    EXPECT_TRUE(big[0]["agents"][0]["approvals"]["top_summaries"].empty());

    // Nothing but whole agents can go: the largest audit loses its last ones, level 6 + removals.
    Json heavy = Json::array();
    for (int i = 0; i < 3; ++i) heavy.push_back({{"id", std::string(200'000, 'x')}});
    std::vector<Json> audits = {Json{{"agents", heavy}}, Json{{"agents", Json::array({{{"id", "b"}}})}}};
    // These agents hold nothing but an id, so levels 1 to 6 free nothing. Removing one of the
    // three brings about 600,000 bytes down to 400,000, hence 6 + 1.
    EXPECT_EQ(analyze::fit(audits, analyze::FIT_LIMIT), 7u);
    EXPECT_EQ(audits[0]["agents"].size(), 2u);
    EXPECT_EQ(audits.size(), 2u);
    std::vector<Json> none = {Json{{"blob", std::string(500'000, 'y')}}};
    // With no agents left to remove, the whole audit goes and counts as one removal. A caller must
    // therefore expect an empty list.
    EXPECT_EQ(analyze::fit(none, analyze::FIT_LIMIT), 7u);
    EXPECT_TRUE(none.empty());
}

} // namespace
