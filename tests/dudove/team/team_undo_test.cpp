// A lead's journal: undoing a change only while nobody touched the setting since, and the two
// daily counters that cap what a lead does alone.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "skills/library.hpp"
#include "store/memory.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team/journal.hpp"

namespace team_journal_test {

using namespace dudove;
using common::Error;
namespace journal = team::journal;
namespace fs = std::filesystem;

// A fixed time in milliseconds that the tests pass in themselves, so stamps such as NOW + 5 can be
// compared exactly instead of within a margin.
constexpr std::int64_t NOW = 1'700'000'000'000;

// Gives each test one stored agent and a lead known just by its id: the journal calls take that id
// as it is, and no agent is created for it here. Entries go in through add(), which leaves the
// setting itself untouched, so a test changes the setting in a separate step.
class TeamUndo : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the store would be used on a home that was not set up.
        if (HasFatalFailure()) return;
        auto made = store::create(home_, {"Bob", "rôle", std::nullopt, std::string("âme")});
        ASSERT_TRUE(made) << made.error().text;
        // The store picks the id, so the tests go through this field and not through a literal.
        member = made->id;
    }
    // Reads the configuration from the store on each call, so a check sees what is stored at that
    // moment. It dereferences the result directly and needs the agent to exist.
    store::AgentConfig record() const { return *store::get(home_, member); }

    // Journals a change as if it had just been made, without making it. For the undo to be
    // accepted, the setting must hold `after` by other means. A null `before` means the setting
    // was unset, which is not the same as an empty text.
    std::string add(std::string champ, std::optional<std::string> before, std::string after,
                    std::optional<std::string> skill = std::nullopt) {
        journal::Entry e;
        e.ms = NOW;
        e.agent = member;
        e.agent_name = "Bob";
        e.champ = std::move(champ);
        e.skill = std::move(skill);
        e.before = std::move(before);
        e.after = std::move(after);
        e.via = "libre";
        auto id = journal::record(home_, lead, std::move(e));
        // ASSERT cannot be used in a function that returns a value, so a failure is reported here
        // and the test goes on with an empty id.
        EXPECT_TRUE(id) << id.error().text;
        return id.value_or("");
    }
    // The journal in the order it was written, oldest first, while journal::list gives the newest
    // first.
    std::vector<journal::Entry> entries() const { return *journal::load(home_, lead); }
    // A skill check that accepts any text, since the content rules are not what these tests are
    // about.
    static skills::Check any() {
        return [](std::string_view, std::string_view) -> std::expected<void, Error> { return {}; };
    }
    // Only the body varies, so two texts made here differ exactly when their bodies do, and
    // comparing whole texts tells v1 from v2.
    static std::string skill_text(std::string_view body) {
        return "---\nname: notes\ndescription: d\n---\n" + std::string(body) + "\n";
    }

    std::string lead = "lea";
    std::string member;
};

TEST_F(TeamUndo, AnUndoPutsTheSettingBackAndJournalsItselfOnce) {
    // `set` writes a value straight to where the setting lives, past the journal. `holds` reads it
    // back as an optional, so that an unset effort can be told from an empty one.
    struct Case {
        std::string champ;
        std::optional<std::string> before;
        std::string after;
        std::function<void(const std::string&)> set;
        std::function<std::optional<std::string>()> holds;
    };
    const auto soul = [this] { return home_.agent_dir(member) / "SOUL.md"; };
    // One row per kind of setting, as they are stored in different places: name, role and effort
    // in the agent's configuration, the soul in its own file, the memory through its own store.
    const std::vector<Case> cases = {
        {"nom", "Bob", "Robert", [&](const std::string& v) { ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& c) { c.name = v; })); },
         [&] { return std::optional(record().name); }},
        {"consignes", "rôle", "Relis tout", [&](const std::string& v) { ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& c) { c.role = v; })); },
         [&] { return std::optional(record().role); }},
        {"effort", std::nullopt, "high", [&](const std::string& v) { ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& c) { c.effort = v; })); },
         [&] { return record().effort; }},
        {"ame", "âme", "nouvelle âme", [&](const std::string& v) { ASSERT_TRUE(home::write_private(soul(), v)); },
         [&] { return common::file::read(soul()).value_or("<absent>"); }},
        {"memoire", "", "un fait", [&](const std::string& v) { ASSERT_TRUE(memory::replace_all_if(home_.agent_dir(member), memory::Target::Memory, v)); },
         [&] { return std::optional(*journal::memory_text(home_, member)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.champ);
        // Each case starts with an empty journal. Without this, entries of the case before would
        // shift all[0] and all[1] and break the count of two.
        fs::remove_all(team::dir(home_, lead));
        // The undo compares the current value with the entry's `after`, so the setting has to hold
        // it before the undo is asked for.
        c.set(c.after);
        const std::string id = add(c.champ, c.before, c.after);

        auto undone = journal::undo(home_, lead, id, NOW + 5, std::nullopt);
        ASSERT_TRUE(undone) << undone.error().text;
        EXPECT_EQ(undone->undone_ms, NOW + 5);
        // For effort `before` is null, so this also shows that the undo unsets the value and does
        // not store an empty text in its place.
        EXPECT_EQ(c.holds(), c.before);
        const auto all = entries();
        ASSERT_EQ(all.size(), 2u);
        // What undo returns is the original entry with its new stamp, equal to the one now in the
        // file.
        EXPECT_EQ(all[0], *undone);
        EXPECT_EQ(all[1].via, "annulation");
        // The undo's own entry swaps the two values. For effort that gives before "high" and after
        // "", because `after` is a plain string and cannot say "unset".
        EXPECT_EQ(all[1].before, c.after);
        EXPECT_EQ(all[1].after, c.before.value_or(""));
        EXPECT_EQ(all[1].ms, NOW + 5);
        EXPECT_EQ(all[1].by, std::nullopt);

        // Both refusals leave the journal at two entries: the first entry is already stamped, and
        // the second is itself an undo.
        EXPECT_EQ(journal::undo(home_, lead, id, NOW + 6, std::nullopt).error(), Error::conflict("déjà annulée"));
        EXPECT_EQ(journal::undo(home_, lead, all[1].id, NOW + 6, std::nullopt).error(),
                  Error::conflict("une annulation ne s'annule pas"));
        EXPECT_EQ(entries().size(), 2u);
    }
}

// Writers read their clock before the journal's lock: one that read it earlier may write later.
// The journal's order is the order of the writes, and its times never go back along it.
TEST_F(TeamUndo, TheJournalsTimesNeverGoBackWhateverOrderTheWritersReadTheirClockIn) {
    // The second and fourth clocks are behind the one written just before them. The journal raises
    // such a time to that of the previous entry: 4 becomes 10, and 11 becomes 12.
    const std::vector<std::int64_t> read_at = {NOW + 10, NOW + 4, NOW + 12, NOW + 11, NOW + 30};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < read_at.size(); ++i) {
        journal::Entry e;
        e.ms = read_at[i];
        e.agent = member;
        e.agent_name = "Bob";
        e.champ = "nom";
        e.before = "Bob";
        e.after = "Bob " + std::to_string(i);
        e.via = "libre";
        auto id = journal::record(home_, lead, std::move(e));
        ASSERT_TRUE(id) << id.error().text;
        ids.push_back(*id);
    }
    // The entries above were journaled without touching the name. It must now be the last entry's
    // "Bob 4", or the undo would be refused as changed since.
    ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& c) { c.name = "Bob 4"; }));
    ASSERT_TRUE(journal::undo(home_, lead, ids.back(), NOW + 20, std::nullopt));
    std::vector<std::string> order;
    std::vector<std::int64_t> times;
    for (const auto& e : entries()) {
        order.push_back(e.id);
        times.push_back(e.ms);
    }
    ASSERT_EQ(order.size(), 6u);
    // The sixth entry is the undo's own, and its id is not in the list, so it is left out of the
    // comparison.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.end() - 1), ids);
    // The undo asked for at NOW + 20 comes after an entry at NOW + 30, so it is stored with NOW +
    // 30 as well.
    EXPECT_EQ(times, (std::vector<std::int64_t>{NOW + 10, NOW + 10, NOW + 12, NOW + 12, NOW + 30, NOW + 30}));
}

TEST_F(TeamUndo, ASettingChangedSinceIsLeftAndNothingIsJournaled) {
    ASSERT_TRUE(store::update(home_, member, [](store::AgentConfig& c) { c.name = "Robert"; }));
    const std::string id = add("nom", "Bob", "Robert");
    // The name is now neither the entry's `before` nor its `after`. Going back to "Bob" would wipe
    // out this later change, so the undo refuses.
    ASSERT_TRUE(store::update(home_, member, [](store::AgentConfig& c) { c.name = "Roberto"; }));
    EXPECT_EQ(journal::undo(home_, lead, id, NOW, std::nullopt).error(), journal::changed());
    EXPECT_EQ(journal::changed(), Error::conflict("changé depuis : rien n'est annulé"));
    EXPECT_EQ(record().name, "Roberto");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].undone_ms, std::nullopt);
    // An effort unset since counts as changed too.
    const std::string effort = add("effort", "low", "high");
    // The entry says "high" but the agent never had an effort set, and a missing value does not
    // match a recorded one.
    EXPECT_EQ(journal::undo(home_, lead, effort, NOW, std::nullopt).error(), journal::changed());
}

TEST_F(TeamUndo, EntriesThatCannotBeUndoneSayWhy) {
    const std::string permission = add("permission", std::nullopt, "allow — Bash — git status");
    const std::string created = add("agent_create", std::nullopt, "zoe");
    const std::string other = add("couleur", std::nullopt, "bleu");
    // A skills entry without the skill's name, as the fourth argument is left out: there is
    // nothing to look up in the library.
    const std::string nameless = add("skills", std::nullopt, "x");
    struct Case {
        std::string id;
        Error expected;
    };
    const std::vector<Case> cases = {
        {permission, Error::conflict("une décision de permission du sous-chef ne s'annule pas : elle est déjà appliquée")},
        {created, Error::conflict("création d'un agent : supprime l'agent depuis l'app")},
        {other, Error::invalid("champ « couleur » : rien à annuler")},
        {nameless, Error::io("entrée de skill sans nom")},
        {"000000000000", Error::not_found("entrée inconnue")},
    };
    // Naming who asks for the undo changes none of the refusals, and the four entries stay the
    // only ones.
    for (const auto& c : cases) EXPECT_EQ(journal::undo(home_, lead, c.id, NOW, "session").error(), c.expected) << c.id;
    EXPECT_EQ(entries().size(), 4u);
}

TEST_F(TeamUndo, AnUnreadableJournalIsNeverRewritten) {
    // This first entry also creates the lead's directory and the journal file that the next lines
    // overwrite.
    add("nom", "Bob", "Robert");
    const fs::path path = team::dir(home_, lead) / "journal.json";
    // The temporary stream closes at the end of the statement, so the broken text is on disk
    // before undo reads it.
    std::ofstream(path) << "[{";
    EXPECT_FALSE(journal::undo(home_, lead, "x", NOW, std::nullopt));
    journal::mark_by(home_, lead, "x", "session");
    EXPECT_FALSE(journal::list(home_, lead));
    // mark_by gives no result to check here, so the unchanged bytes are what shows that it did not
    // write over the file.
    EXPECT_EQ(common::file::read(path).value_or(""), "[{");
}

TEST_F(TeamUndo, ASkillTheLeadCreatedGoesToTheTrashWholeUnlessRewrittenSince) {
    const std::string text = skill_text("v1");
    ASSERT_TRUE(skills::apply(home_, "notes", skills::WriteOp::full(text), lead, any(), NOW));
    const std::string id = add("skills", std::nullopt, text, "notes");

    // Rewritten by someone else: left where it is.
    ASSERT_TRUE(skills::apply(home_, "notes", skills::WriteOp::full(skill_text("v2")), "app", any(), NOW + 1));
    EXPECT_EQ(journal::undo(home_, lead, id, NOW + 2, std::nullopt).error(), journal::changed());
    // With the recorded text back in place the same entry can be undone: the refusal above did not
    // use it up.
    ASSERT_TRUE(skills::apply(home_, "notes", skills::WriteOp::full(text), lead, any(), NOW + 3));

    auto undone = journal::undo(home_, lead, id, NOW + 4, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text;
    EXPECT_FALSE(fs::exists(skills::library_dir(home_) / "notes"));
    // The skill is moved, not deleted, to a folder named after it and the time of the undo, with
    // its text intact.
    EXPECT_EQ(common::file::read(home_.trash_dir() / fmt::format("skill-notes-{}", NOW + 4) / "SKILL.md").value_or(""),
              text);
    EXPECT_EQ(entries().back().after, "");
}

TEST_F(TeamUndo, ASkillTheLeadRewroteGetsItsFormerTextBack) {
    const std::string v1 = skill_text("v1"), v2 = skill_text("v2");
    ASSERT_TRUE(skills::apply(home_, "notes", skills::WriteOp::full(v1), "app", any(), NOW));
    ASSERT_TRUE(skills::apply(home_, "notes", skills::WriteOp::full(v2), lead, any(), NOW + 1));
    // With a `before` text the undo writes v1 back, where an entry with a null `before` sends the
    // skill to the trash.
    const std::string id = add("skills", v1, v2, "notes");
    ASSERT_TRUE(journal::undo(home_, lead, id, NOW + 2, "session"));
    EXPECT_EQ(*skills::read(home_, "notes"), v1);
    EXPECT_EQ(entries().back().by, "session");
    EXPECT_EQ(skills::history_strict(home_, "notes")->front().author, "app");
}

TEST_F(TeamUndo, TheDecisionOfASessionIsNotedOnTheEntryOrTheCreation) {
    const std::string edit = add("nom", "Bob", "Robert");
    add("agent_create", std::nullopt, "zoe");
    journal::mark_by(home_, lead, edit, "session");
    // An agent's creation is found by the id of the agent created, which that entry keeps in
    // `after`, and not by the entry's own id.
    journal::mark_by(home_, lead, "zoe", "session");
    // An id that matches no entry is passed over without any sign of it.
    journal::mark_by(home_, lead, "nobody", "session");
    const auto all = entries();
    EXPECT_EQ(all[0].by, "session");
    EXPECT_EQ(all[1].by, "session");
    // `by` is written only when set, after every other field.
    const std::string bytes = *common::file::read(team::dir(home_, lead) / "journal.json");
    EXPECT_NE(bytes.find("\"undone_ms\": null,\n    \"by\": \"session\"\n"), std::string::npos) << bytes;
    journal::mark_by(home_, lead, edit, "session");
    const auto listed = *journal::list(home_, lead);
    EXPECT_EQ(listed.front().champ, "agent_create"); // newest first
}

TEST_F(TeamUndo, TheFreeEditsOfADayStopAtTheCapAndStartAgainTheNextDay) {
    // The day is given by the caller as text, so the test can move from one day to another without
    // waiting for a clock.
    const auto take = [&](std::string_view day) {
        return journal::take_counted(home_, lead, day, journal::FREE_EDITS, journal::FREE_EDITS_CAP,
                                     journal::FREE_EDITS_REFUSAL);
    };
    const fs::path path = team::dir(home_, lead) / "free-edits.json";
    // A missing file reads as no day and a count of zero, not as an error.
    EXPECT_EQ(*journal::load_count(home_, lead, journal::FREE_EDITS), (journal::FreeCount{"", 0}));
    EXPECT_EQ(take("2026-03-01"), 1u);
    EXPECT_EQ(common::file::read(path).value_or(""), R"({"day":"2026-03-01","count":1})");
    for (std::uint32_t n = 2; n <= 20; ++n) EXPECT_EQ(take("2026-03-01"), n);
    EXPECT_EQ(take("2026-03-01").error(),
              Error::too_many("plafond atteint : 20 modifications libres de ton équipe aujourd'hui. Réessaie demain, "
                              "ou demande au propriétaire."));
    // A clock set back counts on the stored day.
    EXPECT_EQ(take("2026-02-28").error().kind, common::ErrorKind::too_many);
    // The refused takes did not count, so giving one back brings 20 down to 19 and the next take
    // gets 20 again.
    journal::give_back(home_, lead, "2026-03-01", journal::FREE_EDITS);
    EXPECT_EQ(take("2026-03-01"), 20u);
    EXPECT_EQ(take("2026-03-02"), 1u);
    // A unit of yesterday given back leaves today's count alone.
    journal::give_back(home_, lead, "2026-03-01", journal::FREE_EDITS);
    EXPECT_EQ(*journal::load_count(home_, lead, journal::FREE_EDITS), (journal::FreeCount{"2026-03-02", 1}));
    // Two units are given back where one was taken: the count goes from 1 to 0 and stays there.
    journal::give_back(home_, lead, "2026-03-02", journal::FREE_EDITS);
    journal::give_back(home_, lead, "2026-03-02", journal::FREE_EDITS);
    EXPECT_EQ(*journal::load_count(home_, lead, journal::FREE_EDITS), (journal::FreeCount{"2026-03-02", 0}));
    // The other counter is its own file.
    EXPECT_EQ(journal::take_counted(home_, lead, "2026-03-02", journal::LEAD_ACCEPTS, journal::LEAD_ACCEPTS_CAP,
                                    journal::LEAD_ACCEPTS_REFUSAL),
              1u);
    EXPECT_TRUE(fs::exists(team::dir(home_, lead) / "lead-accepts.json"));
}

TEST_F(TeamUndo, AnUnreadableCounterRefusesAndIsLeftAsItIs) {
    // Nothing has been journaled in this test, so the directory must be made by hand, or the
    // stream below could not create the file.
    fs::create_directories(team::dir(home_, lead));
    const fs::path path = team::dir(home_, lead) / "free-edits.json";
    // Broken JSON, a missing count and a negative count are all refused. Reading any of them as
    // zero would hand out a fresh allowance.
    for (const std::string bad : {"{", R"({"day":"2026-03-01"})", R"({"day":"2026-03-01","count":-1})"}) {
        std::ofstream(path) << bad;
        auto taken = journal::take_counted(home_, lead, "2026-03-01", journal::FREE_EDITS, 20, "x");
        ASSERT_FALSE(taken) << bad;
        EXPECT_EQ(taken.error().kind, common::ErrorKind::io);
        EXPECT_TRUE(taken.error().text.starts_with("compteur free-edits.json de lea illisible : ")) << taken.error().text;
        journal::give_back(home_, lead, "2026-03-01", journal::FREE_EDITS);
        EXPECT_EQ(common::file::read(path).value_or(""), bad);
    }
}

} // namespace team_journal_test
