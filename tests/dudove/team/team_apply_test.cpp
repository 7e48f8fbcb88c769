// The owner's answer on a lead's action card: the member's setting changed and journaled, or the
// action dropped; the lead told in its points inbox either way.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "chief/board.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "skills/library.hpp"
#include "skills/skill_usage.hpp"
#include "store/memory.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team/apply.hpp"
#include "team/journal.hpp"

namespace {

using namespace dudove;
using chief::actions::Board;
using chief::actions::Decided;
using common::json::Json;
namespace fs = std::filesystem;

// Fixed decision time for the file. Posted actions are stamped one second earlier and every answer
// is given at this value, so an entry's ms can be compared exactly.
constexpr std::int64_t NOW = 1'700'000'000'000;

// Each test starts from a home with one lead, Lea, and one member, Bob. The usual path is post()
// to put an action on the lead's board, answer() to decide and settle it, then a look at what is
// left: outs() for the board, journal() for the entries, told() for the lead's inbox and changes
// for the hooks that fired.
class TeamApply : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal failure in the base set-up ends only that function, so without this check the
        // agents would be created in a home that was never prepared.
        if (HasFatalFailure()) return;
        lead = make("Lea", [](store::AgentConfig& c) { c.lead = true; });
        // The lead comes first because the member's record stores the lead's id as its team.
        member = make("Bob", [&](store::AgentConfig& c) { c.team = lead; });
    }

    // Returns the id, not the record. The fixed role and soul given here are the "before" values
    // that later tests expect in the journal, and shape runs as a second step to set what creation
    // does not take.
    std::string make(const std::string& name, const std::function<void(store::AgentConfig&)>& shape) {
        auto made = store::create(home_, {name, "rôle", std::nullopt, std::string("âme d'origine")});
        EXPECT_TRUE(made) << made.error().text;
        EXPECT_TRUE(store::update(home_, made->id, shape));
        return made->id;
    }
    // Reads the store again at each call, so a test sees what settle changed and settle receives
    // the lead as it stands now, not as it was at set-up.
    store::AgentConfig record(const std::string& id) const { return *store::get(home_, id); }

    // An action of the lead on `member`, waiting for the owner on card "c1".
    void post(const std::string& kind, const Json& args, const std::string& text, const std::string& to = "",
              const std::optional<std::string>& base_sha = std::nullopt) {
        // The action is unanswered: accept is null and decided_ms is 0 until decide_on fills them.
        // An empty `to` stands for the member; creations pass the wanted name instead.
        Json entry = {{"id", "a1"},      {"kind", kind},   {"machine", nullptr}, {"to", to.empty() ? member : to},
                      {"text", text},    {"args", args},   {"at_ms", NOW - 1000},
                      {"gate", {{"card", "c1"}, {"why", "réglage sensible d'un agent"}, {"accept", nullptr},
                                {"decided_ms", 0}, {"tg", {{"chat_id", 111}, {"message_id", 9}, {"html", "carte"}}}}}};
        // The key is left out, not set to null, when there is no base. For a skill, its absence
        // means the owner accepted a new one.
        if (base_sha) entry["gate"]["base_sha"] = *base_sha;
        const fs::path path = board().path(home_);
        fs::create_directories(path.parent_path());
        // The board is overwritten with an array of one, so a later post discards what an earlier
        // one left and outs() speaks of the latest action alone. The temporary stream closes at
        // the end of the statement, which puts the text on disk before anything reads it.
        std::ofstream(path) << Json::array({entry}).dump();
    }
    void post_edit(const std::string& champ, const std::string& value) {
        post("agent_edit", {{"agent", member}, {"champ", champ}}, value);
    }
    Board board() const { return Board::of_lead(lead); }

    // The owner's answer as the buttons carry it: recorded on the board, then settled.
    std::expected<team::apply::Settled, common::Error> answer(bool yes) {
        // Must come before settle, which refuses with "action sans accord du propriétaire" an
        // action whose acceptance the board does not hold.
        EXPECT_EQ(chief::actions::decide_on(board(), home_, "c1", yes, NOW), Decided::Done);
        team::apply::Hooks hooks;
        // Hooks leave a readable trace such as "bob/nom" for an edit or the new id followed by
        // "/créé" for a creation, so a test can check both that one fired and for whom.
        hooks.changed = [&](const std::string& who, std::string_view champ) {
            changes.push_back(who + "/" + std::string(champ));
        };
        hooks.created = [&](const std::string& who) { changes.push_back(who + "/créé"); };
        return team::apply::settle(home_, record(lead), "c1", yes, NOW, by, hooks);
    }
    // Texts in the inbox's own order, so back() is the latest. The sender is checked on the way,
    // as these messages must come from the app and not from an agent.
    std::vector<std::string> told() const {
        std::vector<std::string> out;
        const auto inbox = team::inbox::load(home_, lead);
        for (const auto& p : inbox->items) {
            EXPECT_EQ(p.from, "dudove");
            out.push_back(p.text);
        }
        return out;
    }
    // What remains on the board: an accepted action stays there with its marks, a refused one is
    // gone.
    std::vector<chief::mail::Out> outs() const { return *chief::mail::read_outs(board().path(home_)); }
    std::vector<team::journal::Entry> journal() const { return *team::journal::load(home_, lead); }

    std::string lead, member;
    std::vector<std::string> changes;
    std::optional<std::string> by; // who answered, when not the owner in person
};

TEST_F(TeamApply, AnAcceptedEditChangesTheMemberJournalsItAndMarksTheActionDelivered) {
    struct Case {
        std::string champ;
        std::string value;
        // A function and not a value, since it has to be read after the action is settled.
        std::function<std::string()> now_holds;
        // The setting's value before the edit. For "modele" it is filled in at run time; for
        // "effort" nullopt is the real expectation, as no effort was set.
        std::optional<std::string> before;
    };
    const std::vector<Case> cases = {
        {"nom", "Robert", [this] { return record(member).name; }, "Bob"},
        {"consignes", "Relis tout", [this] { return record(member).role; }, "rôle"},
        {"modele", "claude-opus-4-1", [this] { return record(member).model; }, std::nullopt},
        {"effort", "high", [this] { return record(member).effort.value_or("<none>"); }, std::nullopt},
        {"ame", "nouvelle âme", [this] {
             // The fallback differs from every expected soul, so a missing file fails the
             // comparison with a clear text.
             return common::file::read(home_.agent_dir(member) / "SOUL.md").value_or("<absent>");
         }, "âme d'origine"},
        {"memoire", "un fait", [this] { return *team::journal::memory_text(home_, member); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.champ);
        // The fixture's list outlives one round of the loop; without this the check for exactly
        // one hook call would fail from the second case on.
        changes.clear();
        // The fixture creates Bob without naming a model, so what the store gave him is read just
        // before the edit instead of being written into the case.
        const std::string model_before = record(member).model;
        post_edit(c.champ, c.value);
        auto settled = answer(true);
        ASSERT_TRUE(settled) << settled.error().text;
        EXPECT_TRUE(settled->applied);
        EXPECT_EQ(settled->kind, "agent_edit");
        EXPECT_EQ(c.now_holds(), c.value);

        const auto entry = journal().back();
        // For an edit, the settled value is the id of its journal entry; for a creation it is the
        // new agent's id.
        EXPECT_EQ(entry.id, settled->value);
        EXPECT_EQ(entry.id.size(), 12u);
        EXPECT_EQ(entry.agent, member);
        EXPECT_EQ(entry.champ, c.champ);
        EXPECT_EQ(entry.via, "tap");
        EXPECT_EQ(entry.after, c.value);
        EXPECT_EQ(entry.before, c.champ == "modele" ? std::optional(model_before) : c.before);
        EXPECT_EQ(entry.ms, NOW);
        // The entry is written as pending before the change, and the mark has to be cleared once
        // the change is made. Left set, it would be examined again at the next start.
        EXPECT_FALSE(entry.pending);
        EXPECT_EQ(changes, std::vector<std::string>{member + "/" + c.champ});

        const auto left = outs();
        ASSERT_EQ(left.size(), 1u);
        // Both marks are needed: taken keeps the action from being applied twice, delivered says
        // that it went through.
        EXPECT_TRUE(left[0].taken && left[0].delivered);
    }
    // All cases run in one home, so the entries pile up, one for each accepted edit.
    EXPECT_EQ(journal().size(), cases.size());
    EXPECT_TRUE(told().empty()); // an applied change is the lead's own to see
}

// The lead hears a change made all the same as applied, from the outcome and not from its words.
// A kill between an entry and its change: the next start keeps the entry of a change that was
// made and withdraws that of one never made; entries already settled are left as they are.
TEST_F(TeamApply, TheStartSettlesTheEntriesAKillLeftPending) {
    // Writes an entry straight to the journal, without settle, to reproduce the state on disk at
    // the moment of a kill. The empty id returned on failure matches no real entry.
    auto entry = [&](std::string champ, std::string after, bool pending) {
        team::journal::Entry e;
        e.ms = NOW;
        e.agent = member;
        e.agent_name = "Bob";
        e.champ = std::move(champ);
        e.after = std::move(after);
        e.via = "tap";
        e.pending = pending;
        auto id = team::journal::record(home_, lead, std::move(e));
        EXPECT_TRUE(id);
        return id.value_or("");
    };
    const std::string made = entry("nom", "Robert", true);
    // Makes the change that the first entry announces, so its "after" agrees with the record. The
    // soul announced by the next entry is deliberately not written.
    ASSERT_TRUE(store::update(home_, member, [](store::AgentConfig& c) { c.name = "Robert"; }));
    const std::string never = entry("ame", "jamais écrite", true);
    const std::string settled = entry("consignes", "changées depuis", false);

    // Two is the number of pending entries dealt with, whether kept or withdrawn. The name matches
    // "Robert", so that entry stays and loses its mark; the soul is still "âme d'origine", so that
    // entry goes. The third says "changées depuis" while the role is "rôle", yet it stays: an
    // entry not pending is not compared.
    EXPECT_EQ(team::journal::settle_pending(home_), 2u);
    std::vector<std::pair<std::string, bool>> left;
    for (const auto& e : journal()) left.emplace_back(e.id, e.pending);
    EXPECT_EQ(left, (std::vector<std::pair<std::string, bool>>{{made, false}, {settled, false}}));
    // Withdrawing an entry must not carry out the change it announced.
    EXPECT_EQ(common::file::read(home_.agent_dir(member) / "SOUL.md").value_or(""), "âme d'origine");
    // A second run finds nothing pending, so repeating it at each start does no harm.
    EXPECT_EQ(team::journal::settle_pending(home_), 0u);
}

// A creation cannot be journaled ahead as an edit is, because its entry holds the id the new agent
// receives. A failed journal write therefore comes after the fact, and the result is an error that
// still says the change was made.
TEST_F(TeamApply, AChangeMadeButNotJournaledIsToldAsApplied) {
    post("agent_create", {{"nom", "Neo"}, {"role", "testeur"}}, "", "Neo");
    // The member is made before its entry can be: its journal's temporary file cannot be opened.
    std::filesystem::create_directories(team::dir(home_, lead) / "journal.json.tmp" / "x");
    auto settled = answer(true);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind, common::ErrorKind::io);
    EXPECT_TRUE(settled.error().text.starts_with("appliqué, mais agent créé non journalisé : ")) << settled.error().text;
    ASSERT_EQ(told().size(), 1u);
    // The lead must read "acceptée et appliquée" although settle returned an error; told
    // otherwise, it could ask for the same agent again.
    EXPECT_NE(told()[0].find(") acceptée et appliquée : appliqué, mais agent créé non journalisé : "),
              std::string::npos)
        << told()[0];
}

// An edit's entry is written before the edit: an entry that cannot be written leaves the member as
// it was, so that no change escapes the owner's eye and undo (a crash between the two included).
TEST_F(TeamApply, AnEditWhoseEntryCannotBeWrittenIsNotMade) {
    const fs::path soul = home_.agent_dir(member) / "SOUL.md";
    struct Case {
        std::string champ, value;
        std::function<std::string()> now;
    };
    const std::vector<Case> cases{
        {"nom", "Robert", [&] { return record(member).name; }},
        {"consignes", "relis tout", [&] { return record(member).role; }},
        {"ame", "une autre âme", [&] { return common::file::read(soul).value_or(""); }},
        {"memoire", "un souvenir", [&] { return *team::journal::memory_text(home_, member); }},
    };
    // A directory stands where the journal's temporary file should go, and the "x" inside keeps it
    // from being removed as an empty one. Writing fails while reading the journal still works,
    // which separates this case from an unreadable journal.
    std::filesystem::create_directories(team::dir(home_, lead) / "journal.json.tmp" / "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.champ);
        // Read afresh for each case, since what matters is that the value does not move, whatever
        // it was.
        const std::string before = c.now();
        post_edit(c.champ, c.value);
        auto settled = answer(true);
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().kind, common::ErrorKind::io);
        EXPECT_TRUE(settled.error().text.starts_with("journal de l'équipe non écrit : rien n'a été fait ("))
            << settled.error().text;
        EXPECT_EQ(c.now(), before);
        // The list is not cleared in this loop: one hook call in any round would make every later
        // round fail too.
        EXPECT_TRUE(changes.empty());
        ASSERT_FALSE(told().empty());
        // Messages add up over the rounds, so the one for this case is the last.
        EXPECT_NE(told().back().find(") acceptée mais non appliquée : journal de l'équipe non écrit"), std::string::npos)
            << told().back();
    }
    EXPECT_TRUE(journal().empty());
}

// A refusal is a success for settle: it returns a value with applied false, not an error. The
// error path is kept for an accepted action that could not be carried out.
TEST_F(TeamApply, ARefusalDropsTheActionAndTellsTheLead) {
    post_edit("nom", "Robert");
    auto settled = answer(false);
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_FALSE(settled->applied);
    // The refused action leaves the board altogether, unlike an accepted one, which stays there
    // marked as taken.
    EXPECT_TRUE(outs().empty());
    EXPECT_EQ(record(member).name, "Bob");
    EXPECT_EQ(told(), std::vector<std::string>{"action a1 (changer « nom » de l'agent « " + member +
                                               " ») refusée par le propriétaire : rien n'a été fait"});
    EXPECT_TRUE(journal().empty());
}

TEST_F(TeamApply, WhatCannotBeAppliedIsAnsweredAndToldAndTheMemberStaysAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // An empty text means that only the kind is compared, for messages worded by another
        // layer.
        common::Error expected;
    };
    const std::vector<Case> cases = {
        {"the member left the team",
         [this] {
             // The order matters: the action is posted while Bob is still in the team and he
             // leaves afterwards, which shows that membership is checked when the action is
             // settled and not just when it is asked.
             post_edit("nom", "Robert");
             ASSERT_TRUE(store::update(home_, member, [](store::AgentConfig& c) { c.team.reset(); }));
         },
         common::Error::conflict("« bob » n'est plus dans ton équipe : rien n'a été fait")},
        {"a value the record refuses", [this] { post_edit("nom", ""); }, common::Error::invalid("")},
        {"a field no team may change", [this] { post_edit("chief", "true"); },
         common::Error::invalid("champ « chief » : pas un champ d'équipe")},
        {"a reserved name for a new agent",
         [this] {
             post("agent_create", {{"nom", "app"}, {"role", nullptr}, {"modele", nullptr}}, "", "app");
         },
         common::Error::invalid("")},
        {"a blank name for a new agent",
         [this] {
             // Two spaces, not an empty string: a name made of blanks must count as having no
             // characters.
             post("agent_create", {{"nom", "  "}}, "", "x");
         },
         common::Error::invalid("name : 1 à 80 caractères")},
        {"an unreadable journal",
         [this] {
             post_edit("nom", "Robert");
             // Cut-off JSON, which cannot be parsed at all.
             std::ofstream(team::dir(home_, lead) / "journal.json") << "[{";
         },
         common::Error::io("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the inbox and the journal of the previous case, so that exactly one message is
        // expected below and a broken journal cannot leak into another case.
        fs::remove_all(team::dir(home_, lead));
        // Puts Bob back in the team, which the first case made him leave.
        ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& m) { m.team = lead; }));
        c.arrange();
        auto settled = answer(true);
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().kind, c.expected.kind) << settled.error().text;
        if (!c.expected.text.empty()) {
            EXPECT_EQ(settled.error().text, c.expected.text);
        }
        EXPECT_EQ(record(member).name, "Bob");
        ASSERT_EQ(told().size(), 1u);
        EXPECT_TRUE(told()[0].starts_with("action a1 (")) << told()[0];
        // The lead reads word for word the error given to the owner's side, so the two accounts
        // cannot differ.
        EXPECT_TRUE(told()[0].ends_with(") acceptée mais non appliquée : " + settled.error().text)) << told()[0];
        EXPECT_TRUE(changes.empty());
        // Taken for delivery once: a second settle cannot apply it.
        const auto left = outs();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].taken);
    }
    // The unreadable journal belongs to the last case, so it is still on disk here. It must keep
    // its bytes: writing a fresh journal over it would lose the entries it held.
    EXPECT_TRUE(common::file::read(team::dir(home_, lead) / "journal.json").value_or("").starts_with("[{"));
}

TEST_F(TeamApply, AnUnreadableJournalNamesItselfInTheRefusal) {
    post_edit("nom", "Robert");
    // Valid JSON of the wrong shape, an object where a list is expected. It must be refused like
    // broken text, not read as an empty journal.
    std::ofstream(team::dir(home_, lead) / "journal.json") << "{}";
    auto settled = answer(true);
    ASSERT_FALSE(settled);
    EXPECT_TRUE(settled.error().text.starts_with("journal de l'équipe illisible : rien n'a été fait (journal de " + lead +
                                                 " illisible : "))
        << settled.error().text;
}

TEST_F(TeamApply, AnActionNotYetAcceptedOnTheBoardIsNotTakenAndAnUnknownCardIsRefused) {
    // answer() is not used here because it would record the acceptance; the board still holds
    // accept as null when settle is told yes.
    post_edit("nom", "Robert");
    // Settling without the board's record of the accord.
    auto settled = team::apply::settle(home_, record(lead), "c1", true, NOW, std::nullopt, {});
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), (common::Error::forbidden("action sans accord du propriétaire")));
    EXPECT_EQ(told(), std::vector<std::string>{"action a1 (changer « nom » de l'agent « " + member +
                                               " ») acceptée mais non appliquée : action sans accord du propriétaire"});
    EXPECT_EQ(record(member).name, "Bob");
    // No action carries the card "zz", so there is nothing to take from the board and nothing to
    // describe to the lead.
    EXPECT_EQ(team::apply::settle(home_, record(lead), "zz", true, NOW, std::nullopt, {}).error(),
              (common::Error::not_found("action inconnue")));
}

TEST_F(TeamApply, TheCardOfAnAgentNoLongerLeadIsClosedWithoutEffect) {
    post_edit("nom", "Robert");
    ASSERT_EQ(chief::actions::decide_on(board(), home_, "c1", true, NOW), Decided::Done);
    // The role is lost between the owner's answer and its settling, so a valid acceptance is on
    // the board and only the lead's fresh record can stop the change.
    ASSERT_TRUE(store::update(home_, lead, [](store::AgentConfig& c) { c.lead = false; }));
    auto settled = team::apply::settle(home_, record(lead), "c1", true, NOW, std::nullopt, {});
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(),
              (common::Error::conflict("cet agent n'est plus sous-chef : carte fermée, rien n'a été fait")));
    // The action is removed here, not left as taken: the card is closed for good.
    EXPECT_TRUE(outs().empty());
    EXPECT_EQ(record(member).name, "Bob");

    post_edit("nom", "Robert");
    // Closing a stale card drops the action and hands back the Telegram message that showed it,
    // chat 111 and message 9 with its text, as post() stored them under "tg". The second call
    // finds no action and so returns nothing.
    EXPECT_EQ(team::apply::close_stale_card(home_, record(lead), "c1"), (chief::actions::TgCard{111, 9, "carte"}));
    EXPECT_TRUE(outs().empty());
    EXPECT_EQ(team::apply::close_stale_card(home_, record(lead), "c1"), std::nullopt);
}

// The acceptance holds for one version of the skill. The hash stored with the action must match
// the skill on disk, and no hash means that no such skill may exist yet.
TEST_F(TeamApply, ASharedSkillIsWrittenOnlyWhileItIsTheVersionTheOwnerAccepted) {
    const auto text = [](std::string_view body) { return "---\nname: revue\ndescription: Relire\n---\n" + std::string(body); };
    const auto skills_args = Json{{"agent", member}, {"champ", "skills"}, {"skill", "revue"}};
    // A new skill: checked as absent.
    post("agent_edit", skills_args, text("v1\n"));
    auto created = answer(true);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(skills::read(home_, "revue"), text("v1\n"));
    auto entry = journal().back();
    EXPECT_EQ(entry.skill, "revue");
    // No earlier text for a new skill, which is not the same as an empty one.
    EXPECT_EQ(entry.before, std::nullopt);
    EXPECT_EQ(entry.after, text("v1\n"));

    // The version the owner accepted is the one replaced.
    post("agent_edit", skills_args, text("v2\n"), "", skills::sha256_hex(text("v1\n")));
    // The hash given is that of v1, which is what the disk holds at this point, so v2 may replace
    // it.
    auto replaced = answer(true);
    ASSERT_TRUE(replaced) << replaced.error().text;
    EXPECT_EQ(skills::read(home_, "revue"), text("v2\n"));
    EXPECT_EQ(journal().back().before, text("v1\n"));

    // Changed since, or there already when it was to be new: nothing is written.
    for (const auto& base : {std::optional<std::string>(skills::sha256_hex(text("v1\n"))), std::optional<std::string>()}) {
        // Removes only the inbox, so a single message is expected in each round while the journal
        // keeps its two entries for the count at the end.
        fs::remove(team::dir(home_, lead) / "inbox.json");
        post("agent_edit", skills_args, text("v3\n"), "", base);
        auto refused = answer(true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (common::Error::conflict("le skill a changé depuis l'accord : rien n'a été fait")));
        EXPECT_EQ(skills::read(home_, "revue"), text("v2\n"));
        // The action's description depends on the hash sent with it, not on the disk: without one
        // it reads as a new skill even though "revue" exists.
        const std::string replaces = base ? " — remplace un skill existant" : "";
        EXPECT_EQ(told(), std::vector<std::string>{"action a1 (écrire le skill commun « revue »" + replaces +
                                                   ") acceptée mais non appliquée : le skill a changé depuis l'accord : "
                                                   "rien n'a été fait"});
    }
    // Two writes, two entries; neither refusal left one behind.
    EXPECT_EQ(journal().size(), 2u);
}

TEST_F(TeamApply, AnAcceptedCreationMakesAMemberOfTheTeam) {
    post("agent_create", {{"modele", "claude-sonnet-4-5"}, {"nom", "Neo"}, {"role", "testeur"}}, "âme de Neo", "Neo");
    auto settled = answer(true);
    ASSERT_TRUE(settled) << settled.error().text;
    // Taken from the result because the caller does not choose the id; the checks below find the
    // record, the soul and the hook call through it.
    const std::string id = settled->value;
    auto made = store::get(home_, id);
    ASSERT_TRUE(made) << id;
    EXPECT_EQ(made->name, "Neo");
    EXPECT_EQ(made->role, "testeur");
    EXPECT_EQ(made->model, "claude-sonnet-4-5");
    EXPECT_EQ(made->team, lead);
    EXPECT_EQ(common::file::read(home_.agent_dir(id) / "SOUL.md").value_or(""), "âme de Neo");
    EXPECT_EQ(changes, std::vector<std::string>{id + "/créé"});
    const auto entry = journal().back();
    EXPECT_EQ(entry.champ, "agent_create");
    // A creation has no value to go back to: "before" is absent and "after" holds the new agent's
    // id.
    EXPECT_EQ(entry.after, id);
    EXPECT_EQ(entry.before, std::nullopt);
    EXPECT_EQ(entry.via, "tap");
}

TEST_F(TeamApply, ACreationIsRefusedOnceTheTeamIsFull) {
    // Starts at 1 because Bob is already a member: 29 more bring the team to the limit of 30 that
    // the message names.
    for (std::size_t i = 1; i < team::MAX_MEMBERS; ++i)
        make("Membre " + std::to_string(i), [&](store::AgentConfig& c) { c.team = lead; });
    post("agent_create", {{"nom", "Neo"}}, "", "Neo");
    auto settled = answer(true);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), (common::Error::conflict("équipe complète : 30 membres au plus")));
    EXPECT_TRUE(changes.empty());
}

// `by` travels from the fixture through settle to the entry. It stays empty when the owner answers
// in person, so a decision taken by a session can be told apart later.
TEST_F(TeamApply, AnOwnerDecisionOfASessionIsNotedOnTheJournalEntry) {
    post_edit("nom", "Robert");
    by = "session";
    auto settled = answer(true);
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_EQ(journal().back().by, "session");
}

// An action as the lead's route builds it, not yet on any board.
chief::mail::Out edit_of(const std::string& member, const std::string& champ, const std::string& text,
                         const std::optional<std::string>& skill = std::nullopt) {
    chief::mail::Out a;
    a.id = "a9";
    a.kind = "agent_edit";
    a.to = member;
    a.text = text;
    // The skill key is present and null when no skill is meant, whereas post_edit leaves it out.
    a.args = Json{{"agent", member}, {"champ", champ}, {"skill", skill ? Json(*skill) : Json(nullptr)}};
    return a;
}

// gate() sorts an action before any card exists. No reason in the result means that the lead may
// go ahead; a reason means that the owner is asked. The second field is the hash of the skill
// version the decision was based on.
TEST_F(TeamApply, TheGateLetsTheLeadChangeItsOwnTeamsThingsAndSendsTheRestToTheOwner) {
    const auto text = [](std::string_view name) { return "---\nname: " + std::string(name) + "\ndescription: d\n---\nv\n"; };
    // Accepts every write, so that the two skills can be put in place without a check of their
    // own.
    const auto any = [](std::string_view, std::string_view) -> std::expected<void, common::Error> { return {}; };
    // Usage tracking is started before the skills are written, and both writes are given a time
    // one second ahead of the clock, so they fall after its start.
    ASSERT_TRUE(skill_usage::tracked_since(home_));
    // The author makes the difference between the two skills: the lead wrote this one, while the
    // next has no agent as author and needs the owner's word.
    ASSERT_TRUE(skills::apply(home_, "mien", skills::WriteOp::full(text("mien")), lead, any, home::now_ms() + 1000));
    ASSERT_TRUE(skills::apply(home_, "commun", skills::WriteOp::full(text("commun")), std::nullopt, any,
                              home::now_ms() + 1000));
    // Hashes of the texts on disk. The proposed edits add "w\n" to them, so a gate that hashed the
    // proposal instead would fail here.
    const std::string mine = skills::sha256_hex(text("mien")), shared = skills::sha256_hex(text("commun"));
    chief::mail::Out create;
    create.kind = "agent_create";
    create.args = Json{{"nom", "Neo"}};
    struct Case {
        const char* name;
        chief::mail::Out action;
        team::apply::Gated expected;
    };
    const std::vector<Case> cases = {
        {"a role", edit_of(member, "consignes", "relis"), {}},
        {"a name", edit_of(member, "nom", "Robert"), {"réglage sensible d'un agent", std::nullopt}},
        {"a model", edit_of(member, "modele", "claude-opus-4-1"), {"réglage sensible d'un agent", std::nullopt}},
        {"a creation", create, {"création d'un agent", std::nullopt}},
        {"a new skill", edit_of(member, "skills", text("neuf"), "neuf"), {}},
        {"a skill of the team alone", edit_of(member, "skills", text("mien") + "w\n", "mien"), {std::nullopt, mine}},
        {"a skill the app made", edit_of(member, "skills", text("commun") + "w\n", "commun"),
         {std::string(team::apply::SHARED_SKILL), shared}},
    };
    for (const auto& c : cases) {
        auto gated = team::apply::gate(home_, lead, c.action);
        ASSERT_TRUE(gated) << c.name << ": " << gated.error().text;
        EXPECT_EQ(*gated, c.expected) << c.name;
    }
    // A skill text without front matter is an error at once; the owner is not asked about
    // something that could not be written.
    auto bad = team::apply::gate(home_, lead, edit_of(member, "skills", "pas de front matter", "neuf"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, common::ErrorKind::invalid);
}

// Follows the day's counter of free edits through a refused edit, the cap and a failed journal
// write, where the unit must end up unspent unless something changed.
TEST_F(TeamApply, FreeEditsStopAtTwentyADayAndOnlyWhatWasChangedIsPaid) {
    const auto day = "2026-03-01";
    const auto free_edit = [&](const std::string& champ, const std::string& text) {
        // Calls apply_free directly, without gate(), so even a name gets as far as the record's
        // own check.
        return team::apply::apply_free(home_, record(lead), edit_of(member, champ, text), std::nullopt, day, NOW, {});
    };
    const auto count = [&] { return team::journal::load_count(home_, lead, team::journal::FREE_EDITS)->count; };
    // Refused by the record: nothing changed, nothing paid.
    auto refused = free_edit("nom", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, common::ErrorKind::invalid);
    EXPECT_EQ(count(), 0u);
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(free_edit("consignes", "rédige " + std::to_string(i))) << i;
    auto capped = free_edit("consignes", "encore");
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), (common::Error::too_many(std::string(team::journal::FREE_EDITS_REFUSAL))));
    // The twenty-first edit left the role set by the twentieth.
    EXPECT_EQ(record(member).role, "rédige 20");
    const auto entries = journal();
    EXPECT_EQ(entries.size(), 20u);
    EXPECT_TRUE(std::ranges::all_of(entries, [](const auto& e) { return e.via == "libre"; }));

    // An entry that cannot be written: nothing is changed, and the unit comes back.
    team::journal::give_back(home_, lead, day, team::journal::FREE_EDITS);
    fs::create_directories(team::dir(home_, lead) / "journal.json.tmp" / "x");
    auto unjournaled = free_edit("consignes", "malgré tout");
    ASSERT_FALSE(unjournaled);
    EXPECT_EQ(record(member).role, "rédige 20");
    EXPECT_EQ(count(), 19u);
}

// The first entry for an agent and setting holds the value from before any change, so it is
// protected from trimming. Only later changes of the same setting may go, oldest first.
TEST(TeamJournal, TrimmingKeepsTheFirstChangeOfEverySetting) {
    const auto entry = [](std::string agent, std::string champ, std::string id) {
        team::journal::Entry e;
        e.id = std::move(id);
        e.agent = std::move(agent);
        e.champ = std::move(champ);
        e.after = "x";
        e.via = "tap";
        return e;
    };
    // The oldest is the first change of its setting; the second entry is a later change of it.
    std::vector<team::journal::Entry> entries;
    entries.push_back(entry("bob", "nom", "first"));
    entries.push_back(entry("bob", "nom", "second"));
    // With the two entries for bob this makes 200, each "m" agent having a first change of its
    // own.
    for (int i = 0; i < 198; ++i) entries.push_back(entry("m" + std::to_string(i), "nom", "p" + std::to_string(i)));
    // The push would make 201. Going from the oldest, "first" is protected and "second" is not, so
    // "second" goes and "p0" moves up to index 1.
    team::journal::push(entries, entry("bob", "nom", "new"));
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries[0].id, "first");
    EXPECT_EQ(entries[1].id, "p0");
    EXPECT_EQ(entries.back().id, "new");

    // Every entry protected: nothing goes, and a new setting grows the journal.
    std::vector<team::journal::Entry> all;
    // 201 different settings, one change each, so nothing can be dropped and the length may exceed
    // 200.
    for (int i = 0; i < 201; ++i) all.push_back(entry("m" + std::to_string(i), "nom", "p" + std::to_string(i)));
    team::journal::push(all, entry("z", "nom", "zz"));
    EXPECT_EQ(all.size(), 202u);
    // A setting already journaled is itself the oldest unprotected entry.
    team::journal::push(all, entry("z", "nom", "again"));
    EXPECT_EQ(all.size(), 202u);
    EXPECT_EQ(all.back().id, "zz");
}

} // namespace
