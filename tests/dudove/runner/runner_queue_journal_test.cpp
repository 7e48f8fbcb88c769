/*
 * Checks how the messages held for an agent survive on disk, in queue.json and in a journal beside
 * it. A save goes through entry(), which gives a line only if something changed, and commit(),
 * which appends it; replaying the lines in order gives the queue back, and a fold writes it to
 * queue.json and removes the journal. Other tests start a runner, or call load_queue, on files
 * written by hand: cut turns, unreadable files, a log that is ahead of the journal, a full disk.
 * The fixture tests work on one agent's files, so loops over cases clear what the previous case
 * left.
 */
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/queue.hpp"
#include "runner/queue_journal.hpp"
#include "runner_fixture.hpp"
#include "small_disk.hpp"

namespace {

using namespace runner_test;
using test_support::slurp;
using test_support::spit;
namespace fs = std::filesystem;

// A message as first received: no origin and no replays yet.
runner::HeldItem item(std::string text) { return runner::HeldItem{std::move(text), std::nullopt, 0}; }

std::vector<std::string> texts(const runner::HeldQueue& q) {
    std::vector<std::string> out;
    for (const auto& i : q.items) out.push_back(i.text);
    return out;
}

// Two kinds of journal line. One with "items" states a whole queue, and a journal has to begin
// with it. One with "drop" and "add" is a change: remove that many messages from the front, append
// the new ones, then take over the wait and the turn it gives. From [a], ADD_B gives [a, b], and
// TAKE_A then gives [b] with a as the turn.
constexpr std::string_view BASE = R"({"hold_until":null,"items":[{"text":"a","origin":null,"replays":0}]})";
constexpr std::string_view ADD_B = R"({"drop":0,"add":[{"text":"b","origin":null,"replays":0}],"hold_until":null,"turn":null})";
constexpr std::string_view TAKE_A =
    R"({"drop":1,"add":[],"hold_until":null,"turn":{"text":"a","origin":null,"replays":0,"tools":0}})";

TEST(QueueJournalReplay, WholeLinesApplyInTurnAndACutOrBrokenLineEndsTheReplay) {
    const std::string base(BASE), add(ADD_B), take(TAKE_A);
    struct Case {
        const char* what;
        std::string bytes;
        // No value means that the replay must give no queue at all, which differs from an empty
        // queue.
        std::optional<std::vector<std::string>> items;
        bool turn = false;
    };
    // A line counts once its newline is there, so a complete change without one is ignored. The
    // first line that cannot be applied stops the replay, and what came before it stands: after
    // the broken line the valid ADD_B is not read, and a drop of 5 with one message held leaves
    // [a]. Without a readable whole queue first, a change has nothing to apply to.
    const std::vector<Case> cases = {
        {"base alone", base + "\n", std::vector<std::string>{"a"}},
        {"a change", base + "\n" + add + "\n", std::vector<std::string>{"a", "b"}},
        {"a turn taken", base + "\n" + add + "\n" + take + "\n", std::vector<std::string>{"b"}, true},
        {"a cut last line, never answered", base + "\n" + add + "\n" + take.substr(0, 20),
         std::vector<std::string>{"a", "b"}},
        {"a whole line without its newline", base + "\n" + add, std::vector<std::string>{"a"}},
        {"a broken line ends it", base + "\n{\"drop\":x}\n" + add + "\n", std::vector<std::string>{"a"}},
        {"dropping more than is held ends it", base + "\n" + R"({"drop":5,"add":[],"hold_until":null,"turn":null})" + "\n",
         std::vector<std::string>{"a"}},
        {"a whole queue again replaces it",
         base + "\n" + add + "\n" + R"({"hold_until":7,"items":[{"text":"z","origin":null,"replays":1}]})" + "\n",
         std::vector<std::string>{"z"}},
        {"no first line", "", std::nullopt},
        {"a first line that is no queue", add + "\n", std::nullopt},
        {"a cut first line", base.substr(0, 10), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = runner::replay_journal(c.bytes);
        // Fatal, because the next lines read both values; past it they are either both present or
        // both absent.
        ASSERT_EQ(got.has_value(), c.items.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(texts(*got), *c.items) << c.what;
        EXPECT_EQ(got->turn.has_value(), c.turn) << c.what;
    }
}

class QueueJournalFile : public RunnerFixture {
protected:
    fs::path journal() const { return runner::journal_path(home_, agent_); }
    fs::path queue() const { return runner::queue_path(home_, agent_); }
    // Counts newlines, so a line cut before its end is not counted, as the replay does not apply
    // it either.
    std::size_t journal_lines() const {
        const std::string bytes = slurp(journal());
        return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    }
};

// Every save is one line, whatever it changes; what the disk says after each is the queue as it
// was saved, flushed or not (a kill loses no page the system holds), and the fold writes it to
// queue.json in its own form and removes the journal.
TEST_F(QueueJournalFile, EachSaveIsOneLineAndTheDiskAlwaysSaysTheQueueSaved) {
    runner::QueueJournal j(home_, agent_);
    // Tells the journal what the disk holds, here nothing. The next entry is worked out against
    // this queue.
    j.start_from({});
    std::deque<runner::HeldItem> held;
    std::optional<runner::HeldTurn> turn;
    std::optional<std::int64_t> hold;
    // Returns false when the queue equals the last one committed, and true once a line is written.
    // The captures are references, so each call sees the edits made just before it.
    auto save = [&](runner::Flush flush = runner::Flush::now) {
        auto entry = j.entry(held, hold, turn);
        if (!entry) return false;
        EXPECT_TRUE(j.commit(std::move(*entry), flush));
        return true;
    };
    EXPECT_FALSE(save()); // nothing held, nothing on disk: nothing to write
    EXPECT_FALSE(fs::exists(journal()));

    struct Step {
        const char* what;
        std::function<void()> edit;
        runner::Flush flush = runner::Flush::now;
    };
    // The steps build on each other: [un], then [un, deux, trois], then un as the turn with [deux,
    // trois] held, and so on, so their order matters. Putting the turn back in front and changing
    // held[1] are not plain removals at the front or additions at the back, yet each must still
    // fit in one line. Where a turn is taken, its text is copied before pop_front() destroys the
    // message.
    const std::vector<Step> steps = {
        {"a message", [&] { held.push_back(item("un")); }},
        {"two at once", [&] { held.push_back(item("deux")), held.push_back(item("trois")); }},
        {"a turn taken, left to the next flush",
         [&] { turn = runner::HeldTurn{held.front().text, std::nullopt, 0, 0}, held.pop_front(); }, runner::Flush::with_next},
        {"its tools counted", [&] { turn->tools = 2; }},
        {"a wait", [&] { hold = 4'102'444'800'000; }},
        {"the turn put back in front", [&] { held.push_front(item(turn->text)), turn.reset(); }},
        {"the replays raised", [&] { held[1].replays = 1; }},
        {"another unflushed", [&] { held.push_back(item("quatre")); }, runner::Flush::with_next},
        {"all taken", [&] { held.clear(), hold.reset(); }},
    };
    std::size_t lines = 0;
    for (const auto& step : steps) {
        step.edit();
        ASSERT_TRUE(save(step.flush)) << step.what;
        // Nine steps therefore end with ten lines: the base and one for each step.
        lines = lines == 0 ? 2 : lines + 1; // the first save writes the base line too
        EXPECT_EQ(journal_lines(), lines) << step.what;
        auto disk = held_on_disk();
        ASSERT_TRUE(disk) << step.what;
        // Comparing the serialized forms covers the wait, the replays, the turn and its tool count
        // at once, not just the texts.
        EXPECT_EQ(runner::serialize(*disk),
                  runner::serialize(runner::HeldQueue{hold, {held.begin(), held.end()}, turn}))
            << step.what;
        // A second save without an edit must find nothing to write, which shows that commit()
        // moved the journal's idea of the disk forward, for unflushed lines too.
        EXPECT_FALSE(save()) << step.what << ": saved twice";
    }
    ASSERT_TRUE(j.fold());
    EXPECT_FALSE(fs::exists(journal()));
    // The last step emptied the queue and cleared the wait, and the turn was put back earlier, so
    // the folded file has no "turn" field.
    EXPECT_EQ(slurp(queue()), R"({"hold_until":null,"items":[]})");
    EXPECT_EQ(test_support::mode_of(queue()), 0600u);
}

// A save's line carries what changed, not the queue: its length does not grow with the queue's.
TEST_F(QueueJournalFile, ASaveCostsTheSameWithOneOrHundredsOfMessagesHeld) {
    runner::QueueJournal j(home_, agent_);
    j.start_from({});
    std::deque<runner::HeldItem> held;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 300; ++i) {
        held.push_back(item("message de mesure"));
        auto entry = j.entry(held, std::nullopt, std::nullopt);
        ASSERT_TRUE(entry);
        // The size is read before commit() takes the entry.
        sizes.push_back(entry->line.size());
        ASSERT_TRUE(j.commit(std::move(*entry)));
    }
    // The texts are identical, so equal sizes mean that nothing in the line depends on how many
    // messages are held. The first line can match the last because the base line written with it
    // is not part of entry->line.
    EXPECT_EQ(sizes.front(), sizes.back());
    EXPECT_EQ(held_on_disk()->items.size(), 300u);
}

// The start folds a journal into queue.json; a turn cut in it is replayed once, even when a kill
// came between the start's two writes (the journal then already says the replay).
TEST_F(QueueJournalFile, TheStartFoldsTheJournalAndReplaysItsCutTurnOnce) {
    spit(queue(), std::string(BASE));
    // These lines replay to [b] with a as the cut turn. The start puts a back in front, marked as
    // a replay, hence two messages held.
    spit(journal(), std::string(BASE) + "\n" + std::string(ADD_B) + "\n" + std::string(TAKE_A) + "\n");
    auto& r = start();
    settle();
    EXPECT_EQ(r.held_count(), 2u);
    EXPECT_FALSE(fs::exists(journal()));
    auto folded = runner::parse_queue(slurp(queue()));
    ASSERT_TRUE(folded);
    ASSERT_EQ(folded->items.size(), 2u);
    EXPECT_TRUE(folded->items[0].text.starts_with(runner::REPLAY_MARK)) << folded->items[0].text;
    EXPECT_EQ(folded->items[1].text, "b");

    // Killed after the journal took the replay, before queue.json did: no second replay.
    const std::string replayed = slurp(queue());
    spit(queue(), std::string(BASE));
    spit(journal(), replayed + "\n");
    auto& again = start();
    settle();
    EXPECT_EQ(again.held_count(), 2u);
    // The journal's single line is already a whole queue without a turn, so the start must fold it
    // as it is. A second replay would change a's entry, and the bytes would differ.
    EXPECT_EQ(slurp(queue()), replayed);
}

// The start hands the runner its held queue and the queue on disk that the next save's line is
// written against: both what the files held. A line adding a message behind a queue on disk that
// was not the files' would lose the messages held before the start.
TEST_F(QueueJournalFile, TheStartsQueueOnDiskIsWhatTheFilesHold) {
    struct Case {
        const char* what;
        std::string queue_json;
        std::optional<std::string> journal;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"queue.json alone", std::string(BASE).substr(0, BASE.size() - 2) + R"(,{"text":"b","origin":null,"replays":0}]})",
         std::nullopt, {"a", "b"}},
        {"a journal with a cut turn", std::string(BASE),
         std::string(BASE) + "\n" + std::string(ADD_B) + "\n" + std::string(TAKE_A) + "\n", {"", "b"}},
    };
    for (const auto& c : cases) {
        spit(queue(), c.queue_json);
        // The commit at the end of each case leaves a journal, which the next case must not load.
        fs::remove(journal());
        if (c.journal) spit(journal(), *c.journal);
        auto loaded = runner::load_queue(home_, agent_, clock_.now_ms());
        std::vector<std::string> held;
        // A replayed message carries the mark and a longer text; it is reduced to "" because only
        // its place in the queue matters here.
        for (const auto& i : loaded.held) held.push_back(i.text.starts_with(runner::REPLAY_MARK) ? "" : i.text);
        EXPECT_EQ(held, c.held) << c.what;
        auto disk = held_on_disk();
        ASSERT_TRUE(disk) << c.what;
        EXPECT_EQ(runner::serialize(loaded.on_disk), runner::serialize(*disk)) << c.what;

        runner::QueueJournal j(home_, agent_);
        // Hands the loaded queue to a new journal, as the base for its next line.
        j.start_from(loaded.on_disk);
        ASSERT_TRUE(j.commit(j.adding({item("c")}))) << c.what;
        auto after = held_on_disk();
        ASSERT_TRUE(after) << c.what;
        // What was loaded, with c behind it. The turn is empty because loading has already turned
        // a cut turn into a held message.
        runner::HeldQueue want{loaded.hold_until, {loaded.held.begin(), loaded.held.end()}, std::nullopt};
        want.items.push_back(item("c"));
        EXPECT_EQ(runner::serialize(*after), runner::serialize(want)) << c.what;
    }
}

TEST_F(QueueJournalFile, AnUnreadableJournalGoesToTheTrashAndQueueJsonStands) {
    spit(queue(), std::string(BASE));
    spit(journal(), "pas un journal\n");
    auto& r = start();
    settle();
    // The one message is a, from queue.json.
    EXPECT_EQ(r.held_count(), 1u);
    EXPECT_FALSE(fs::exists(journal()));
    std::size_t trashed = 0;
    // The comparison adds 0 or 1, so this counts the files with that extension.
    for (const auto& e : fs::directory_iterator(home_.trash_dir())) trashed += e.path().extension() == ".journal";
    EXPECT_EQ(trashed, 1u);
}

} // namespace

namespace {

// A journal that goes to the trash unread is told to the owner, with where it is kept and what its
// readable lines still say was held.
TEST_F(QueueJournalFile, AnUnreadableJournalIsToldToTheOwnerWithWhatItHeld) {
    const std::string add_c = R"({"drop":0,"add":[{"text":"c","origin":null,"replays":0}],"hold_until":null,"turn":null})";
    struct Case {
        const char* what;
        std::string journal;
        std::vector<std::string> named;
    };
    // In the first case twelve characters of the base are left, so there is no queue to add to,
    // but the two changes after it can still be read and their messages named. In the second no
    // line can be read, and the notice has to say so.
    const std::vector<Case> cases = {
        {"its first line cut", std::string(BASE).substr(0, 12) + "\n" + std::string(ADD_B) + "\n" + add_c + "\n",
         {"• b", "• c"}},
        {"nothing readable", "pas un journal\n", {"aucun n'a pu être lu."}},
    };
    for (const auto& c : cases) {
        // Without this, the trashed file and the notice of the previous case could satisfy the
        // checks of this one.
        fs::remove_all(home_.trash_dir());
        fs::remove(home_.agent_dir(agent_) / events::log_file_name);
        spit(queue(), std::string(BASE));
        spit(journal(), c.journal);
        start();
        settle();
        const auto told = notices();
        const auto it = std::ranges::find_if(told, [](const auto& t) { return t.starts_with("⚠️ journal de la file"); });
        ASSERT_NE(it, told.end()) << c.what;
        const std::string& notice = *it;
        EXPECT_TRUE(notice.starts_with("⚠️ journal de la file illisible — gardé dans " + home_.trash_dir().string()))
            << c.what << ": " << notice;
        for (const auto& part : c.named) EXPECT_NE(notice.find(part), std::string::npos) << c.what << ": " << notice;
        std::size_t trashed = 0;
        for (const auto& e : fs::directory_iterator(home_.trash_dir())) trashed += e.path().extension() == ".journal";
        EXPECT_EQ(trashed, 1u) << c.what;
    }
}

} // namespace

namespace {

// A queue.json that goes to the trash unread is told to the owner as an unreadable journal is, with
// where it is kept; the two together are both told.
TEST_F(QueueJournalFile, AnUnreadableQueueFileIsToldToTheOwnerWhereverItGoes) {
    struct Case {
        const char* what;
        std::string queue, journal;
        bool journal_told;
    };
    // The second case is valid JSON with an object where the list should be: parsing is not
    // enough, the types must fit too. An empty journal string means that no journal is written.
    const std::vector<Case> cases = {
        {"not JSON", "{\"hold_until\":null,\"items\":[", "", false},
        {"a field of the wrong type", R"({"hold_until":null,"items":{}})", "", false},
        {"beside an unreadable journal", "pas du JSON", "pas un journal\n", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_.trash_dir());
        fs::remove(home_.agent_dir(agent_) / events::log_file_name);
        fs::remove(journal());
        spit(queue(), c.queue);
        if (!c.journal.empty()) spit(journal(), c.journal);
        start();
        settle();
        std::string told;
        // Joined into one text, since the third case expects two notices and their order is not
        // checked.
        for (const auto& t : notices()) told += t + "\n";
        const std::string words = "⚠️ file tenue illisible — queue.json gardé dans " + home_.trash_dir().string();
        EXPECT_NE(told.find(words), std::string::npos) << c.what << ": " << told;
        EXPECT_NE(told.find("renvoie ceux qui n'ont pas eu de réponse."), std::string::npos) << c.what << ": " << told;
        // Checked both ways: the journal's notice must appear beside a bad journal, and must not
        // appear when queue.json alone was bad.
        EXPECT_EQ(told.find("⚠️ journal de la file illisible") != std::string::npos, c.journal_told) << c.what << ": " << told;
        std::size_t trashed = 0;
        for (const auto& e : fs::directory_iterator(home_.trash_dir())) trashed += e.path().extension() == ".json";
        EXPECT_EQ(trashed, 1u) << c.what;
    }
}

} // namespace

namespace {

// A full disk refused the saves that took messages into their turns: the journal still holds them,
// and its last line names the log id it was saved at. The log says which of them a turn took and
// answered since: those are not run again; one cut before a word is replayed as a cut turn.
TEST_F(QueueJournalFile, MessagesTheLogShowsAnsweredAfterTheLastSaveAreNotRunAgain) {
    using Line = std::pair<std::uint64_t, events::Msg>;
    // Uses the runner's own turn_user_msg, so the log line has the form that is matched against a
    // held message.
    const auto owner = [](std::uint64_t id, const std::string& text) {
        return Line{id, runner::turn_user_msg(text, std::nullopt)};
    };
    const auto answer = [](std::uint64_t id, const std::string& text) {
        return Line{id, events::Msg{"agent", text, {}, std::nullopt, false, false}};
    };
    // A notice in the log is not an answer: a turn followed by nothing else still counts as cut.
    const auto notice = [](std::uint64_t id) { return Line{id, events::Msg::notice("⚠️ note", std::nullopt)}; };
    // Log lines with an id above log_after came after the save; 1000 itself was already known to
    // it.
    const std::string two = R"({"hold_until":null,"items":[{"text":"a","origin":null,"replays":0},)"
                            R"({"text":"b","origin":null,"replays":0}],"log_after":1000})";
    const std::string turn_t = R"({"hold_until":null,"items":[{"text":"a","origin":null,"replays":0}],)"
                               R"("turn":{"text":"t","origin":null,"replays":0,"tools":0},"log_after":1000})";
    // The turn has a mark of its own, 990, lower than the queue's 1000, because its message was
    // logged before this save. Its line at 991 can be found from 990 but not from 1000.
    const std::string turn_used_tools =
        R"({"hold_until":null,"items":[{"text":"a","origin":null,"replays":0}],)"
        R"("turn":{"text":"t","origin":null,"replays":0,"tools":1,"log_after":990},"log_after":1000})";
    // Without log_after nothing tells which log lines are newer, so the log takes no message away.
    const std::string unmarked = R"({"hold_until":null,"items":[{"text":"a","origin":null,"replays":0}]})";
    // The exact text a cut message is replayed with: the mark, a warning about tools already run,
    // a blank line, then the message.
    const std::string cut_a = std::string(runner::REPLAY_MARK) + " Ce tour avait déjà lancé des outils avant la "
                              "coupure : vérifie ce qui a déjà été fait et ne répète aucune publication ni aucun envoi. "
                              "Commence par dire en une phrase que tu reprends.\n\na";
    struct Case {
        const char* what;
        std::string journal_line;
        std::vector<Line> log;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"the first answered", two, {owner(1001, "a"), answer(1002, "réponse")}, {"b"}},
        {"both answered", two, {owner(1001, "a"), answer(1002, "r1"), owner(1003, "b"), answer(1004, "r2")}, {}},
        {"the first followed by the next turn", two, {owner(1001, "a"), owner(1002, "b"), answer(1003, "r")}, {}},
        {"cut before a word", two, {owner(1001, "a"), notice(1002)}, {cut_a, "b"}},
        {"lines the save knew of", two, {owner(999, "a"), answer(1000, "r")}, {"a", "b"}},
        {"another message's line", two, {owner(1001, "z"), answer(1002, "r")}, {"a", "b"}},
        {"the turn on disk ended, then the next answered", turn_t,
         {owner(1001, "t"), answer(1002, "r1"), owner(1003, "a"), answer(1004, "r2")}, {}},
        {"the turn on disk cut", turn_t, {owner(1001, "t")}, {"", "a"}},
        {"the turn on disk saved after its line, then the next answered", turn_used_tools,
         {owner(991, "t"), answer(1001, "r1"), owner(1002, "a"), answer(1003, "r2")}, {}},
        {"a journal line without its mark", unmarked, {owner(1001, "a"), answer(1002, "r")}, {"a"}},
    };
    for (const auto& c : cases) {
        // With no queue.json, the journal is the one source for each case.
        fs::remove(queue());
        spit(journal(), c.journal_line + "\n");
        std::string log;
        for (const auto& [id, msg] : c.log) log += common::json::compact(events::log_line(msg, id, 5)) + "\n";
        spit(home_.agent_dir(agent_) / events::log_file_name, log);
        auto loaded = runner::load_queue(home_, agent_, clock_.now_ms());
        std::vector<std::string> held;
        // Only a replay of t is reduced to "". A replay of a stays whole, to be compared with
        // cut_a.
        for (const auto& i : loaded.held)
            held.push_back(i.text.starts_with(runner::REPLAY_MARK) && i.text.ends_with("\n\nt") ? "" : i.text);
        EXPECT_EQ(held, c.held) << c.what;
        if (!loaded.held.empty() && loaded.held.front().text == cut_a) {
            // The message had 0 replays in the journal; the cut run raises that to 1.
            EXPECT_EQ(loaded.held.front().replays, 1u) << c.what;
        }
        auto disk = held_on_disk();
        ASSERT_TRUE(disk) << c.what;
        // Loading has to leave its result on disk, with no turn and as many messages as it
        // returned, or the next start would settle the same turn again.
        EXPECT_FALSE(disk->turn) << c.what;
        EXPECT_EQ(disk->items.size(), c.held.size()) << c.what;
    }
}

// A stop on a full disk keeps trying to fold the journal, and once space is back the queue goes
// whole to queue.json.
TEST_F(QueueJournalFile, TheStopPutsTheQueueOnDiskOnceSpaceIsBack) {
    // A filesystem of 4 MiB mounted over the home, so that the test can fill it. Where mounting is
    // not possible the test is skipped, not failed.
    test_support::SmallDisk disk;
    if (const std::string why = disk.mount(home_.root, 4 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    auto& r = start();
    r.send_from_session("un", "Session", 1);
    r.send_from_session("deux", "Session", 2);
    ASSERT_TRUE(r.wait_worker(std::chrono::seconds(5)));
    // Both messages must be on disk before it is filled, as nothing more may fit afterwards.
    ASSERT_EQ(texts(*held_on_disk()), (std::vector<std::string>{"un", "deux"}));
    // No fold fits: queue.json is written whole, beside the journal.
    ASSERT_GT(test_support::SmallDisk::fill(home_.root / "filler"), 0u);
    // Frees the space after 300 ms, while the stop below is waiting. The stop has 5 seconds, so it
    // passes only if the fold is tried again after a refusal. The jthread joins when it is
    // destroyed, which comes before the disk, declared earlier, goes away.
    std::jthread freeing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::remove(home_.root / "filler");
    });
    ASSERT_TRUE(r.shutdown_and_wait(std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(journal()));
    auto folded = runner::parse_queue(slurp(queue()));
    ASSERT_TRUE(folded);
    EXPECT_EQ(texts(*folded), (std::vector<std::string>{"un", "deux"}));
}

} // namespace
