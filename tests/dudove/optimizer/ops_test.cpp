// The operation catalogue: what strict and relaxed validation accept, the normalised form, the
// risk floor and the machine's view read from an audit.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "optimizer/ops.hpp"

namespace {

using namespace dudove::optimizer;
using common::json::Json;

// Fixed time for validate. The "once" cadences in the table are set later than this, so they are
// not in the past.
constexpr std::int64_t OPS_NOW = 1'700'000'000'000;

// mira is a plain agent with two usable tasks and lumo a lead. zed's lead is a string and not a
// boolean, so zed is no lead, and entries without an id are ignored.
ops::World world() {
    return ops::World::from_audit(Json::parse(R"({"agents":[
        {"id":"mira","lead":false,"tasks":[{"id":"t-1"},{"id":"t-2"},{"title":"sans id"}]},
        {"id":"lumo","lead":true,"tasks":[]},
        {"id":"zed","lead":"yes"},
        {"name":"sans id"}]})"));
}

// Relaxed mode lets through four things strict mode refuses: removing a pattern outside the
// catalogue, a well-formed model outside the catalogue, runs closer than five minutes and a "once"
// cadence. It still refuses what is malformed, such as the model "-x" or an interval of 10
// seconds.
TEST(Ops, ValidationTable) {
    const auto w = world();
    // Some rows have two faults and so pin the order of the checks. An agent of 7 is reported
    // before the missing text, and the unknown task t-9 before a paused that is not a boolean. For
    // team_link, a lead as the agent is refused first: lumo to lumo fails because lumo is a lead,
    // mira to mira because mira is not one.
    struct Case {
        const char* op;
        // The five-minute rule applies in strict mode only. 299 seconds is refused and 300
        // accepted; a cron that fires each minute is refused and one that fires every fifth minute
        // accepted.
        bool strict;
        // Text is trimmed before its length is checked, so blanks alone count as 0 characters and
        // are refused. Tabs and newlines inside the text are kept, but a carriage return or a
        // zero-width space is refused, not removed.
        const char* want; // the normalised operation, or "!" and the refusal
    } cases[] = {
        {R"([1])", true, "!opération : objet attendu"},
        {R"({"agent":"mira"})", true, "!kind manquant"},
        {R"({"kind":"delete_agent","agent":"mira"})", true, "!genre d'opération hors catalogue"},
        {R"({"kind":"free_pattern_remove","agent":"mira","pattern":"mcp__kestrune-agent__peer_send"})", true,
         "!genre d'opération hors catalogue"},
        {R"({"kind":"free_pattern_remove","agent":"mira","pattern":"mcp__kestrune-agent__peer_send"})", false,
         R"({"agent":"mira","kind":"free_pattern_remove","pattern":"mcp__kestrune-agent__peer_send"})"},
        {R"({"kind":"message","agent":7})", true, "!agent manquant"},
        {R"({"kind":"message","agent":"nova","text":"x"})", true, "!agent inconnu sur cette machine"},
        {R"({"kind":"agent_pause","agent":"mira","paused":true,"why":"x"})", true, "!champ inconnu"},
        {R"({"kind":"message","agent":"mira"})", true, "!text : texte attendu"},
        {R"({"kind":"message","agent":"mira","text":"  \n "})", true, "!text : 1 à 1500 caractères"},
        {R"({"kind":"message","agent":"mira","text":"a\rb"})", true, "!text : caractère invisible ou de contrôle"},
        {R"({"kind":"message","agent":"mira","text":"a\u200bb"})", true, "!text : caractère invisible ou de contrôle"},
        {R"({"text":"  mot\t\n ","agent":"mira","kind":"message"})", true,
         R"({"agent":"mira","kind":"message","text":"mot"})"},
        {R"({"kind":"message","agent":"mira","text":"a\tb\nc"})", true, R"({"agent":"mira","kind":"message","text":"a\tb\nc"})"},
        {R"({"kind":"agent_pause","agent":"mira","paused":"oui"})", true, "!paused : vrai ou faux attendu"},
        {R"({"kind":"agent_model","agent":"mira"})", true, "!model manquant"},
        {R"({"kind":"agent_model","agent":"mira","model":"claude-opus-4-1"})", true, "!model hors catalogue"},
        {R"({"kind":"agent_model","agent":"mira","model":"claude-opus-4-1"})", false,
         R"({"agent":"mira","kind":"agent_model","model":"claude-opus-4-1"})"},
        {R"({"kind":"agent_model","agent":"mira","model":"-x"})", false, "!model invalide"},
        {R"({"kind":"agent_model","agent":"mira","model":"claude-fable-5-2"})", true,
         R"({"agent":"mira","kind":"agent_model","model":"claude-fable-5-2"})"},
        {R"({"kind":"team_link","agent":"lumo","lead":"lumo"})", true, "!un sous-chef n'est membre d'aucune équipe"},
        {R"({"kind":"team_link","agent":"mira","lead":"mira"})", true, "!lead : identifiant d'un sous-chef de cette machine"},
        {R"({"kind":"team_link","agent":"mira","lead":"zed"})", true, "!lead : identifiant d'un sous-chef de cette machine"},
        {R"({"kind":"team_link","agent":"mira","lead":"lumo"})", true, R"({"agent":"mira","kind":"team_link","lead":"lumo"})"},
        {R"({"kind":"free_pattern_add","agent":"mira","pattern":"Bash"})", true, "!pattern hors liste blanche"},
        {R"({"kind":"task_deliver","agent":"mira","task":"t-1","deliver":"mail"})", true, "!deliver : group, private ou none"},
        {R"({"kind":"task_deliver","agent":"mira","deliver":"none"})", true, "!task manquante"},
        {R"({"kind":"task_pause","agent":"lumo","task":"t-1","paused":true})", true, "!tâche inconnue pour cet agent"},
        {R"({"kind":"task_pause","agent":"mira","task":"t-9","paused":"x"})", true, "!tâche inconnue pour cet agent"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1"})", true, "!cadence illisible"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"interval","every_seconds":10}})", false,
         "!cadence invalide"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"interval","every_seconds":299}})", true,
         "!cadence trop rapprochée (5 min au moins)"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"interval","every_seconds":299}})", false,
         R"({"agent":"mira","cadence":{"every_seconds":299,"kind":"interval"},"kind":"task_cadence","task":"t-1"})"},
        {R"({"task":"t-1","cadence":{"every_seconds":300,"kind":"interval"},"agent":"mira","kind":"task_cadence"})", true,
         R"({"agent":"mira","cadence":{"every_seconds":300,"kind":"interval"},"kind":"task_cadence","task":"t-1"})"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"cron","expr":"* * * * *"}})", true,
         "!cadence trop rapprochée (5 min au moins)"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"cron","expr":"*/5 * * * *"}})", true,
         R"({"agent":"mira","cadence":{"expr":"*/5 * * * *","kind":"cron"},"kind":"task_cadence","task":"t-1"})"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"cron","expr":"* * * * *"}})", false,
         R"({"agent":"mira","cadence":{"expr":"* * * * *","kind":"cron"},"kind":"task_cadence","task":"t-1"})"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-2","cadence":{"kind":"daily_at","hour":7,"minute":5}})", true,
         R"({"agent":"mira","cadence":{"hour":7,"kind":"daily_at","minute":5},"kind":"task_cadence","task":"t-2"})"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"once","at_ms":1800000000000}})", true,
         "!cadence « une fois » jamais recommandée"},
        {R"({"kind":"task_cadence","agent":"mira","task":"t-1","cadence":{"kind":"once","at_ms":1800000000000}})", false,
         R"({"agent":"mira","cadence":{"at_ms":1800000000000,"kind":"once"},"kind":"task_cadence","task":"t-1"})"},
    };
    for (const auto& c : cases) {
        auto got = ops::validate(Json::parse(c.op), w, c.strict, OPS_NOW);
        // Turns both outcomes into one string, so a single comparison covers them and a wrong
        // refusal shows its text in the failure message.
        const std::string text = got ? common::json::compact(*got) : "!" + got.error().text;
        if (!got) {
            // Whatever the reason, a refusal has the kind invalid.
            EXPECT_EQ(got.error().kind, common::ErrorKind::invalid) << c.op;
        }
        // The mode is printed because several operations appear twice in the table, once for each
        // mode.
        EXPECT_EQ(text, c.want) << c.op << (c.strict ? " strict" : " relaxed");
    }
}

TEST(Ops, MessageLengthCountsCharacters) {
    const auto w = world();
    std::string text;
    // "é" takes two bytes in UTF-8, so this text is 3000 bytes long and would fail if the limit
    // counted bytes.
    for (int i = 0; i < 1500; ++i) text += "é";
    EXPECT_TRUE(ops::validate(Json{{"kind", "message"}, {"agent", "mira"}, {"text", text}}, w, true, OPS_NOW));
    // One character more, 1501, is over the limit.
    EXPECT_EQ(ops::validate(Json{{"kind", "message"}, {"agent", "mira"}, {"text", text + "é"}}, w, true, OPS_NOW).error(),
              common::Error::invalid("text : 1 à 1500 caractères"));
}

TEST(Ops, TheRiskNeverFallsBelowTheKindsFloor) {
    // Columns are the stated risk, the operation and the expected risk. The floor can depend on a
    // field as well as on the kind: task_deliver is raised to "medium" for "none" but stays at
    // "none" for "group". A stated "high" comes back as "medium", an empty one takes the floor,
    // and a null operation leaves the stated risk as it is.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"none", R"({"kind":"task_deliver","deliver":"none"})", "medium"},
        {"none", R"({"kind":"task_deliver","deliver":"group"})", "none"},
        {"high", R"({"kind":"task_cadence"})", "medium"},
        {"none", R"({"kind":"message"})", "low"},
        {"low", R"({"kind":"agent_pause"})", "medium"},
        {"none", R"({"kind":"free_pattern_remove"})", "none"},
        {"low", R"(null)", "low"},
        {"", R"({"kind":"agent_model"})", "medium"},
    };
    for (const auto& [stated, op, want] : cases) EXPECT_EQ(ops::floor_risk(stated, Json::parse(op)), want) << op;
}

TEST(Ops, TheWorldOfAnAuditKeepsItsFirst500AgentsAndReadsLeadsAsBooleans) {
    const auto w = world();
    // Four entries in the audit, three agents: the one with only a name has no id to be stored
    // under.
    EXPECT_EQ(w.agents.size(), 3u);
    // The task without an id is left out, and no operation can name it.
    EXPECT_EQ(w.agents.at("mira").tasks, (std::set<std::string, std::less<>>{"t-1", "t-2"}));
    EXPECT_TRUE(w.agents.at("lumo").lead);
    EXPECT_FALSE(w.agents.at("zed").lead);
    Json many = {{"agents", Json::array()}};
    // The ids all differ, so the count of 500 comes from the limit and not from duplicates merging
    // in the map.
    for (int i = 0; i < 600; ++i) many["agents"].push_back({{"id", "a" + std::to_string(i)}});
    EXPECT_EQ(ops::World::from_audit(many).agents.size(), 500u);
    // An agents member of the wrong type gives an empty world and not an error, and in an empty
    // world no agent is known.
    EXPECT_TRUE(ops::World::from_audit(Json::parse(R"({"agents":{}})")).agents.empty());
}

} // namespace
