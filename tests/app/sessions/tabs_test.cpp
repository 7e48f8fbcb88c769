/*
 * Checks the tab list of a project and the files that must stay in step with it: sessions.json for
 * the tabs, labels.json for archived names, layout.json for what is shown, and the registry of
 * opened ids at the data root. Tests plant files by hand or save through the tabs functions, then
 * compare both the loaded values and the bytes on disk. Shared rules run through them: a save
 * merges rather than replaces, a removed tab cannot return at once, and an unreadable store is
 * moved aside before anything is written. The last tests cover the transcript helpers, which
 * decide whether a review tab is hidden and extract message text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "../base/home_fixture.hpp"
#include "base/claude_paths.hpp"
#include "base/storage.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "sessions/tabs.hpp"
#include "sessions/transcripts.hpp"
#include "small_disk.hpp"

namespace {

using namespace app::sessions;
using tabs::PersistedSession;
namespace fs = std::filesystem;

// Builds a tab with fixed folder and creation time, so expected file contents can be written out
// literally; tests change just the fields they care about.
PersistedSession tab(std::string id, std::string label = "") {
    PersistedSession s;
    s.session_id = std::move(id);
    s.label = std::move(label);
    s.cwd = "/work/p";
    s.created_at_ms = 1'700'000'000'000;
    return s;
}

// Plants a file as another writer would leave it, bypassing the storage functions. Parent folders
// are created first, since a stream does not make them, and existing content is replaced.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The copy an error of a set-aside store names.
fs::path kept_in(const std::string& error) {
    // Takes everything after the last occurrence of the phrase as the path, so the copy's path
    // must end the message. An error without the phrase gives an empty path.
    const std::string mark = "its bytes are kept in ";
    const auto at = error.rfind(mark);
    return at == std::string::npos ? fs::path() : fs::path(error.substr(at + mark.size()));
}

// Runs the tabs functions on a clock moved by hand. The clock is installed by address in shared
// state, so it must be taken out again before this fixture and its clock_ are destroyed.
class Tabs : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        tabs::set_clock(&clock_);
        // Needs the base SetUp to have run, as the folder is looked up under the home it prepares.
        dir_p = *app::storage::project_dir("abc");
    }
    void TearDown() override {
        tabs::set_clock(nullptr);
        HomeTest::TearDown();
    }
    common::ManualClock clock_;
    fs::path dir_p;
};

// A save merges by id: stored tabs keep their places, incoming ones replace the content of their
// match, and new ones go to the end. With A and B stored, saving B and C gives A, B, C.
TEST_F(Tabs, UpsertKeepsOrderClearsAutomaticNamesAndMatchesGolden) {
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A", "Premier"), tab("B")}));
    // The name has the automatic form once trimmed, so it must be stored as empty. The same goes
    // for "shell-3" below.
    auto b2 = tab("B", " session-12 ");
    b2.line_height = 1.2f;
    b2.font_size = 13;
    b2.notes = "à revoir";
    ASSERT_TRUE(tabs::save_sessions("abc", {b2, tab("C", "shell-3")}));
    // A comparison of bytes, so key order, indentation and number format all count.
    EXPECT_EQ(slurp(dir_p / "sessions.json"), slurp(fs::path(APP_GOLDEN_DIR) / "sessions-upsert.json"));
    auto loaded = tabs::load_sessions("abc");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[1].label, "");
    EXPECT_EQ((*loaded)[1].line_height, 1.2f);
    // A save that omits stored tabs and reorders them keeps both.
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("C"), tab("A", "Premier")}));
    loaded = tabs::load_sessions("abc");
    ASSERT_EQ(loaded->size(), 3u);
    // Saving C then A leaves A, B, C: neither the order of the incoming list nor the absence of B
    // changes what is stored.
    EXPECT_EQ((*loaded)[0].session_id, "A");
    EXPECT_EQ((*loaded)[2].session_id, "C");
}

// Removal has three effects traced here: it can archive the tab's name, it rewrites the list, and
// it makes saves ignore that id for a while, since a page may still send the tab it has just
// closed.
TEST_F(Tabs, RemoveArchivesTheTrimmedNameRewritesSortedAndBlocksResurrection) {
    auto b = tab("B", "  Mon onglet ");
    b.line_height = 1.2f;
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A"), b}));
    ASSERT_TRUE(tabs::remove_session("abc", "A", true)); // no user name: archive untouched
    EXPECT_FALSE(fs::exists(dir_p / "labels.json"));
    ASSERT_TRUE(tabs::remove_session("abc", "B", true));
    EXPECT_EQ(slurp(dir_p / "labels.json"), "{\n  \"B\": \"Mon onglet\"\n}");
    EXPECT_EQ(slurp(dir_p / "sessions.json"), "[]");

    // No time has passed since B was removed, so it is dropped while C, in the same save, is
    // stored.
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("C"), b}));
    // 1,999 ms after the removal B is still refused. The later step of 2,001 ms brings the total
    // to 4,000 ms, and by then the same save is accepted.
    clock_.advance_ms(1999);
    ASSERT_TRUE(tabs::save_sessions("abc", {b}));
    auto loaded = tabs::load_sessions("abc");
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].session_id, "C");
    ASSERT_TRUE(tabs::remove_session("abc", "nobody", false)); // still rewrites, generic form
    // The rewrite after a removal sorts the keys, so "created_at_ms" comes right before "cwd".
    EXPECT_NE(slurp(dir_p / "sessions.json").find("\"created_at_ms\": 1700000000000,\n    \"cwd\""), std::string::npos);
    clock_.advance_ms(2001);
    ASSERT_TRUE(tabs::save_sessions("abc", {b}));
    ASSERT_TRUE(tabs::remove_session("abc", "nobody", false));
    const auto text = slurp(dir_p / "sessions.json");
    // The float 1.2f is widened to a double in this form, which shows its true value,
    // 1.2000000476837158. Reading it back into a float gives 1.2f again, so nothing is lost.
    EXPECT_NE(text.find("\"line_height\": 1.2000000476837158"), std::string::npos) << text;
    EXPECT_EQ(tabs::load_sessions("abc")->back().line_height, 1.2f);

    // Passing false also takes out the name archived for B by the earlier close, leaving an empty
    // object rather than no file.
    ASSERT_TRUE(tabs::remove_session("abc", "B", false));
    EXPECT_EQ(slurp(dir_p / "labels.json"), "{}");
}

TEST_F(Tabs, UnreadableFileIsReportedAndNeverOverwritten) {
    // One list for each kind of damage: a missing required field, a negative time, a repeated key,
    // a wrong type, and JSON cut short.
    const std::vector<std::string> bad{
        R"([{"session_id":"A","skip_permissions":false,"created_at_ms":1}])",
        R"([{"session_id":"A","cwd":"/p","skip_permissions":false,"created_at_ms":-1}])",
        R"([{"session_id":"A","session_id":"B","cwd":"/p","skip_permissions":false,"created_at_ms":1}])",
        R"([{"session_id":"A","cwd":"/p","skip_permissions":"no","created_at_ms":1}])",
        "[{",
    };
    // Each reader and writer refuses it, names it and keeps its bytes aside; nothing is written.
    const std::vector<std::function<std::expected<void, common::Error>()>> calls{
        []() -> std::expected<void, common::Error> {
            // Drops the loaded list and keeps the error, so that the reader has the same signature
            // as the writers in the table.
            auto loaded = tabs::load_sessions("abc");
            if (!loaded) return std::unexpected(loaded.error());
            return {};
        },
        [] { return tabs::save_sessions("abc", {tab("Z")}); },
        [] { return tabs::remove_session("abc", "A", false); },
        [] { return tabs::set_session_label("abc", "A", "Nom"); },
    };
    for (const auto& text : bad)
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // Planted anew for each call, because the refusal before it moved the file away. Five
            // texts and four calls make twenty rounds.
            put(dir_p / "sessions.json", text);
            auto refused = calls[i]();
            ASSERT_FALSE(refused) << text << " call " << i;
            EXPECT_TRUE(refused.error().text.starts_with("sessions.json cannot be read (")) << refused.error();
            EXPECT_EQ(slurp(kept_in(refused.error().text)), text) << refused.error();
            EXPECT_FALSE(fs::exists(dir_p / "sessions.json")) << text << " call " << i;
            EXPECT_FALSE(fs::exists(dir_p / "labels.json")) << text << " call " << i;
            // Empties the folder, kept copies included, so that no round sees the leftovers of
            // another.
            for (const auto& e : fs::directory_iterator(dir_p)) fs::remove(e.path());
        }
    // The counterpart of the refused lists: label and notes may be absent, and then read as empty
    // and unset.
    put(dir_p / "sessions.json", R"([{"session_id":"A","cwd":"/p","skip_permissions":false,"created_at_ms":1}])");
    auto loaded = tabs::load_sessions("abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[0].label, "");
    EXPECT_FALSE((*loaded)[0].notes);
}

// The reader that meets an unreadable list may say nothing (a page's background read): the set-aside
// is told on its own, once, and stays told for the pages loaded later; the readers after it find no
// file and an empty list.
TEST_F(Tabs, ASetAsideListIsToldOnceOnItsOwnWhoeverReadItFirst) {
    std::vector<std::string> heard;
    // The callback holds a reference to heard, so it is unregistered below before that vector goes
    // out of scope.
    app::storage::on_set_aside([&](const std::string& words) { heard.push_back(words); });
    put(dir_p / "sessions.json", "[{");
    const auto first = tabs::load_sessions("abc");
    const auto second = tabs::load_sessions("abc");
    app::storage::on_set_aside(nullptr);
    ASSERT_FALSE(first);
    // The first read moved the file away, so the second sees a project without a list, which is an
    // empty success.
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(heard, std::vector<std::string>{first.error().text});
    const auto told = app::storage::set_asides_told();
    // Counts this message alone, so other messages already told would not upset the result.
    EXPECT_EQ(std::count(told.begin(), told.end(), first.error().text), 1);
}

// A full disk refuses the tabs' save in words the person reads, not the writer's system text.
TEST_F(Tabs, AFullDiskIsSaidInWords) {
    test_support::SmallDisk disk;
    // The project's folder becomes a filesystem of 65,536 bytes. Where the machine does not allow
    // the mount, the test is skipped, not failed.
    if (const std::string why = disk.mount(dir_p, 64 << 10); !why.empty()) GTEST_SKIP() << "no filesystem of the test's own: " << why;
    // The space must be used up before the save, and something must have been written for the disk
    // to count as full.
    ASSERT_GT(test_support::SmallDisk::fill(dir_p / "filler"), 0u);
    const auto refused = tabs::save_sessions("abc", {tab("A")});
    ASSERT_FALSE(refused);
    // The kind lets code recognise a full disk without reading the sentence.
    EXPECT_EQ(refused.error().kind, common::ErrorKind::no_space);
    EXPECT_EQ(refused.error().text,
              "The disk is full: the tabs of this project could not be saved. Free some space, and they are saved at the next change.");
}

// With A, B, A in the file, the result is A, B: the second A supplies the label and the time 3,
// while the first supplies the place.
TEST_F(Tabs, DuplicatesCollapseAtTheFirstPlaceWithTheLastContent) {
    put(dir_p / "sessions.json",
        R"([{"session_id":"A","label":"un","cwd":"/p","skip_permissions":false,"created_at_ms":1},
            {"session_id":"B","cwd":"/p","skip_permissions":false,"created_at_ms":2},
            {"session_id":"A","label":"deux","cwd":"/p","skip_permissions":true,"created_at_ms":3}])");
    auto loaded = tabs::load_sessions("abc");
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].label, "deux");
    EXPECT_EQ((*loaded)[0].created_at_ms, 3u);
}

// Following an id must change it in each place that holds it, or the tab would lose its name or
// its place on screen: here the list, the archive and the layout's "shown". Entries for other ids
// stay as they are.
TEST_F(Tabs, ATabFollowsItsTerminalToAnotherConversation) {
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A", "Premier"), tab("B", "Second"), tab("C")}));
    const fs::path other = *app::storage::project_dir("def");
    ASSERT_TRUE(tabs::save_sessions("def", {tab("Z", "Ailleurs")}));
    put(dir_p / "labels.json", R"({"B": "Second"})");
    put(dir_p / "layout.json", R"({"terminals": {}, "shown": "B", "beside": "A"})");
    // Taken before the call to prove that a project without that id is left byte for byte the
    // same.
    const std::string others = slurp(other / "sessions.json");

    EXPECT_EQ(tabs::follow_session("B", "X"), 1u);
    auto loaded = tabs::load_sessions("abc");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[1].session_id, "X");
    EXPECT_EQ((*loaded)[1].label, "Second");
    EXPECT_EQ(slurp(dir_p / "labels.json"), "{\n  \"X\": \"Second\"\n}");
    auto layout = common::json::parse(slurp(dir_p / "layout.json"));
    ASSERT_TRUE(layout);
    EXPECT_EQ((*layout)["shown"], "X");
    EXPECT_EQ((*layout)["beside"], "A");
    EXPECT_EQ(slurp(other / "sessions.json"), others);

    // An id no tab names changes nothing.
    EXPECT_EQ(tabs::follow_session("nope", "Y"), 0u);
}

std::vector<std::string> ids_of(const std::vector<PersistedSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.session_id);
    return out;
}

// Every tab is one the person made, and only its close removes it: a chat that takes up a
// conversation another tab holds (an ended Claude terminal's) leaves both tabs as they are, the
// terminal's tab stays the terminal's when the chat moves on, and the chat is shown wherever it went.
TEST_F(Tabs, AChatTakingUpAnotherTabsConversationRemovesNoTab) {
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("T", ""), tab("C", "Ma discussion")}));
    put(dir_p / "labels.json", R"({"C": "Ma discussion"})");
    put(dir_p / "layout.json", R"({"terminals": {"T": "claude"}, "shown": "C", "beside": null})");
    // The whole tab as JSON, so that a change to any of its stored fields shows up later, not just
    // a new id.
    const std::string terminal_tab = tabs::to_json((*tabs::load_sessions("abc"))[0]).dump();
    // Reads the file again at each call, since every follow may rewrite it.
    auto shown = [&] { return (*common::json::parse(slurp(dir_p / "layout.json")))["shown"]; };

    // The chat of "C" takes up the terminal's conversation: two tabs still, the chat shown in "T".
    EXPECT_EQ(tabs::follow_session("C", "T"), 1u);
    auto loaded = tabs::load_sessions("abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"T", "C"}));
    EXPECT_EQ(tabs::to_json((*loaded)[0]).dump(), terminal_tab);
    EXPECT_EQ((*loaded)[1].label, "Ma discussion");
    EXPECT_EQ(slurp(dir_p / "labels.json"), R"({"C": "Ma discussion"})");
    EXPECT_EQ(shown(), "T");

    // It moves on: the terminal's tab stays, and the chat is in reach in a tab of its own.
    EXPECT_EQ(tabs::follow_session("T", "N"), 1u);
    loaded = tabs::load_sessions("abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"T", "C", "N"}));
    EXPECT_EQ(tabs::to_json((*loaded)[0]).dump(), terminal_tab);
    EXPECT_EQ((*loaded)[2].label, "");
    EXPECT_EQ((*loaded)[2].cwd, "/work/p");
    EXPECT_EQ(shown(), "N");
    auto layout = common::json::parse(slurp(dir_p / "layout.json"));
    EXPECT_EQ((*layout)["terminals"], (nlohmann::json{{"T", "claude"}}));

    // A chat's own tab follows its chat, as before.
    EXPECT_EQ(tabs::follow_session("N", "M"), 1u);
    EXPECT_EQ(ids_of(*tabs::load_sessions("abc")), (std::vector<std::string>{"T", "C", "M"}));
}

// A terminal's tab with no name is named as the page names it: its kind and its place among that kind.
TEST_F(Tabs, ATerminalTabWithNoNameIsNamedByItsKindAndPlace) {
    // Each kind is counted by itself in tab order: K1 is second in the list but the first claude
    // terminal. K2 is the second, although it has a name of its own.
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("S1"), tab("K1"), tab("CH"), tab("K2", "Revue")}));
    put(dir_p / "layout.json", R"({"terminals": {"S1": "shell", "K1": "claude", "K2": "claude"}, "shown": null, "beside": null})");
    EXPECT_EQ(tabs::place_name("K1"), "Claude terminal 1");
    EXPECT_EQ(tabs::place_name("K2"), "Claude terminal 2");
    EXPECT_EQ(tabs::place_name("S1"), "Terminal 1");
    // A tab absent from the layout's terminals gets no such name, and neither does an id without a
    // tab.
    EXPECT_EQ(tabs::place_name("CH"), std::nullopt);
    EXPECT_EQ(tabs::place_name("none"), std::nullopt);
}

// An automatic name is "session-" or "shell-" in lower case followed by digits alone, at least
// one, with outer white space ignored.
TEST(DefaultLabel, Cases) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"session-12", true}, {" session-12 ", true}, {"shell-3", true}, {"\tshell-12\n", true},
        {"session-", false},  {"session-1a", false},  {"Session-12", false}, {"Shell-3", false},
        {"shell", false},     {"mon session-1", false}, {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tabs::is_default_label(text), want) << text;
}

TEST_F(Tabs, LabelsRefuseEmptyAndReservedAndTrim) {
    EXPECT_EQ(tabs::set_session_label("abc", "A", "   ").error(), common::Error::invalid("empty_label"));
    EXPECT_EQ(tabs::set_session_label("abc", "A", " shell-12 ").error(), common::Error::invalid("reserved_label"));
    // Both refusals come before any write, so neither file has been created.
    EXPECT_FALSE(fs::exists(dir_p / "labels.json"));
    EXPECT_FALSE(fs::exists(dir_p / "sessions.json"));
    // An id without a tab can still be named: the name goes to the archive, and no tab list is
    // created for it.
    ASSERT_TRUE(tabs::set_session_label("abc", "Z", "  Sans onglet "));
    EXPECT_FALSE(fs::exists(dir_p / "sessions.json"));
    put(dir_p / "sessions.json",
        R"([{"session_id":"A","cwd":"/p","skip_permissions":false,"created_at_ms":1},
            {"session_id":"A","cwd":"/q","skip_permissions":false,"created_at_ms":2}])");
    // A rename rewrites the list, so the duplicate A collapses on the way.
    ASSERT_TRUE(tabs::set_session_label("abc", "A", " Nom "));
    auto loaded = tabs::load_sessions("abc");
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].label, "Nom");
    put(dir_p / "labels.json", R"({"A":"Nom","Z":"Sans onglet","X":"  ","Y":"session-4"})");
    // Blank and automatic names are filtered on reading, so X and Y do not appear although the
    // file holds them.
    EXPECT_EQ(tabs::read_session_labels("abc"), (std::map<std::string, std::string>{{"A", "Nom"}, {"Z", "Sans onglet"}}));
    // An empty set of ids to keep removes nothing, so a caller that found no ids does not wipe the
    // archive.
    EXPECT_EQ(tabs::prune_labels("abc", {}), 0u);
    // X and Y are not in the set either, yet the count is 0: entries that the reader filters out
    // are not counted as pruned.
    EXPECT_EQ(tabs::prune_labels("abc", {"A", "Z"}), 0u);
    EXPECT_EQ(tabs::prune_labels("abc", {"A"}), 1u);
    EXPECT_EQ(slurp(dir_p / "labels.json"), "{\n  \"A\": \"Nom\"\n}");
    put(dir_p / "labels.json", "{nope");
    EXPECT_TRUE(tabs::read_session_labels("abc").empty());
    EXPECT_EQ(tabs::prune_labels("abc", {"A"}), 0u);
}

TEST_F(Tabs, AnUnreadableNameArchiveIsSetAsideNeverWrittenOver) {
    put(dir_p / "sessions.json", R"([{"session_id":"A","label":"Nom","cwd":"/p","skip_permissions":false,"created_at_ms":1}])");
    // Broken JSON, an object with one value that is not a string, and an array. One bad entry
    // condemns the whole archive, as dropping it quietly would lose a name.
    const std::vector<std::string> bad{"{nope", R"({"B":"Autre","C":3})", R"(["B"])"};
    for (const auto& text : bad) {
        put(dir_p / "labels.json", text);
        auto renamed = tabs::set_session_label("abc", "A", "Nouveau");
        ASSERT_FALSE(renamed) << text;
        EXPECT_TRUE(renamed.error().text.starts_with("labels.json cannot be read (")) << renamed.error();
        EXPECT_EQ(slurp(kept_in(renamed.error().text)), text);
        EXPECT_FALSE(fs::exists(dir_p / "labels.json"));
        // The archive must be read before the tab list is written. The other way round, a refused
        // rename would leave the new name in one file and not in the other.
        EXPECT_EQ(tabs::load_sessions("abc")->at(0).label, "Nom") << "nothing written before the refusal";

        put(dir_p / "labels.json", text);
        auto closed = tabs::remove_session("abc", "A", true);
        ASSERT_FALSE(closed) << text;
        EXPECT_EQ(slurp(kept_in(closed.error().text)), text);
        // The close is refused as a whole: if the tab went while its name could not be archived,
        // the name would be lost.
        EXPECT_EQ(tabs::load_sessions("abc")->size(), 1u);

        put(dir_p / "labels.json", text);
        // Pruning returns a count and has no error to give, so it reports 0, but it still moves
        // the bad file aside.
        EXPECT_EQ(tabs::prune_labels("abc", {"A"}), 0u);
        EXPECT_FALSE(fs::exists(dir_p / "labels.json"));
    }
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir_p)) copies += e.path().filename().native().starts_with("labels.json.unreadable-");
    // Three calls for each of three texts give nine copies, so each copy needs a name of its own
    // or a later one would replace an earlier one.
    EXPECT_EQ(copies, 3 * bad.size());
    // Set aside, the next rename starts an archive of its own.
    ASSERT_TRUE(tabs::set_session_label("abc", "A", "Nouveau"));
    EXPECT_EQ(tabs::read_session_labels("abc"), (std::map<std::string, std::string>{{"A", "Nouveau"}}));
}

TEST_F(Tabs, RegistrySeedsFromTabsArchivesAndLoggedResumesWithOneTime) {
    // The seeding is more lenient than the tab reader: entries lacking other fields still count,
    // and those with an empty or missing id are passed over.
    put(dir_p / "sessions.json", R"([{"session_id":"tab-1"},{"session_id":""},{"x":1}])");
    put(root() / "projects" / "def" / "labels.json", R"({"arch-1":"Nom"})");
    // One unreadable project must not stop the seeding from the others.
    put(root() / "projects" / "ghi" / "sessions.json", "not json");
    const std::string id36 = "0123abcd-0123-4567-89AB-0123456789ab";
    // Of the five resumes just the first is a well-formed id: the others have 35 characters, 37
    // characters, a "g" among the hex digits, or no id.
    put(root() / "logs" / "kestrune.2026-01-01.log",
        "a resume=Some(\"" + id36 + "\") b resume=Some(\"" + id36.substr(1) + "\") c resume=Some(\"" + id36 +
            "0\") d resume=Some(\"0123abcd-0123-4567-89AB-0123456789ag\") e resume=None\n");
    put(root() / "logs" / "binary.log", std::string("resume=Some(\"") + id36 + "\xff\")");
    auto ids = tabs::opened::load();
    EXPECT_EQ(ids, (std::set<std::string>{"tab-1", "arch-1", id36}));
    auto map = tabs::opened::read(root());
    ASSERT_TRUE(map);
    // Ids from different sources all get the moment of seeding, since the sources do not say when
    // each was opened.
    EXPECT_EQ(map->at("tab-1"), clock_.now_ms());
    EXPECT_EQ(map->at(id36), clock_.now_ms());

    const auto before = slurp(root() / "opened-sessions.json");
    // Moves the clock so that a needless rewrite would show as a changed time. Known and empty ids
    // must leave the registry's bytes alone.
    clock_.advance_ms(5000);
    tabs::opened::record(std::vector<std::string>{"tab-1", ""});
    EXPECT_EQ(slurp(root() / "opened-sessions.json"), before);
    tabs::opened::record(std::vector<std::string>{"new-1"});
    map = tabs::opened::read(root());
    EXPECT_EQ(map->at("new-1"), clock_.now_ms());
    // Recording a new id leaves the older entries at their first time, 5,000 ms earlier.
    EXPECT_EQ(map->at("tab-1"), clock_.now_ms() - 5000);

    // A time must be a whole number. The plain read reports the damage, while load seeds the
    // registry again from the tabs, archives and logs.
    put(root() / "opened-sessions.json", R"({"a":1.5})");
    EXPECT_FALSE(tabs::opened::read(root()));
    EXPECT_TRUE(tabs::opened::load().contains("tab-1"));
    EXPECT_TRUE(tabs::opened::read(root()));
    // The unreadable registry reseeded is kept aside first.
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().native().starts_with("opened-sessions.json.unreadable-")) kept.push_back(slurp(e.path()));
    EXPECT_EQ(kept, (std::vector<std::string>{R"({"a":1.5})"}));
}

TEST_F(Tabs, SaveRecordsEveryIncomingIdEvenWhenDropped) {
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A")}));
    ASSERT_TRUE(tabs::remove_session("abc", "A", false));
    // The clock has not moved since A was removed, so this save drops it from the tab list. The
    // registry must hold it all the same.
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A"), tab("B")}));
    EXPECT_EQ(tabs::opened::load(), (std::set<std::string>{"A", "B"}));
}

TEST_F(Tabs, UntouchedReviewTabIsHiddenButKept) {
    auto review = tab("R");
    // The transcript has to lie where the tabs code will look for it, a path worked out from the
    // tab's folder and id.
    const auto path = app::claude_paths::predict_jsonl_path(review.cwd, "R");
    put(path, R"({"type":"user","entrypoint":"sdk-py","message":{"content":"relis"}})" "\n"
              R"({"type":"assistant","message":{"content":"ok"}})" "\n");
    ASSERT_TRUE(tabs::save_sessions("abc", {tab("A"), review}));
    auto loaded = tabs::load_sessions("abc");
    ASSERT_EQ(loaded->size(), 1u);
    // Hiding happens on loading: the stored list still has the tab, so it can come back.
    EXPECT_NE(slurp(dir_p / "sessions.json").find("\"R\""), std::string::npos);
    // A second user message is a person taking up the conversation, so the tab appears at the next
    // load without another save.
    put(path, slurp(path) + R"({"type":"user","message":{"content":[{"type":"text","text":"encore"}]}})" "\n");
    EXPECT_EQ(tabs::load_sessions("abc")->size(), 2u);
}

class Transcripts : public app_test::HomeTest {};

TEST_F(Transcripts, AutomatedCheckFindsAPatternSplitAcrossChunks) {
    const auto p = dir_ / "t.jsonl";
    // The filler ends 5 bytes before 65,536, so the 21-byte pattern has 5 bytes before that
    // boundary and 16 after it. A search of each block by itself would miss it.
    std::string text(65'536 - 5, 'x');
    text += "\"entrypoint\":\"sdk-py\"";
    put(p, text);
    EXPECT_TRUE(transcripts::is_automated_transcript(p));
    // The first entrypoint decides: a later "sdk-py" does not make the transcript automated.
    put(p, R"({"entrypoint":"cli"} {"entrypoint":"sdk-py"})");
    EXPECT_FALSE(transcripts::is_automated_transcript(p));
    EXPECT_FALSE(transcripts::is_automated_transcript(dir_ / "none"));
}

TEST(TranscriptText, ClipAndValueText) {
    // The limit counts the kept text alone: the ellipsis comes on top of the 160 letters.
    EXPECT_EQ(transcripts::clip(std::string(200, 'a'), 160), std::string(160, 'a') + "…");
    EXPECT_EQ(transcripts::clip(" un\n\tdeux  trois ", 160), "un deux trois");
    auto v = transcripts::message_text(R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})");
    ASSERT_TRUE(v);
    // Text parts are joined with one space, and the image between them adds nothing.
    EXPECT_EQ(v->second, "a b");
    EXPECT_FALSE(transcripts::message_text(R"({"type":"system","message":{"content":"x"}})"));
    EXPECT_FALSE(transcripts::message_text(R"({"type":"user","message":{"content":"  "}})"));
}

} // namespace
