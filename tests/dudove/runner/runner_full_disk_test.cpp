// The daemon's home on a disk that fills up mid-conversation: what the runner says to the owner
// is what the disk kept.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "runner/queue_journal.hpp"
#include "runner_fixture.hpp"
#include "small_disk.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunnerFullDisk : public LiveClaudeFixture {
protected:
    // The texts of the "message" events read until `done` holds of them (or the limit).
    std::vector<std::string> read_until(events::Subscription& sub, const std::function<bool(const std::vector<std::string>&)>& done,
                                        std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done(seen_) && std::chrono::steady_clock::now() < until) {
            auto next = sub.recv_for(100ms);
            if (next.status != events::Subscription::Status::text) continue;
            auto event = common::json::parse(next.text);
            if (event && (*event)["kind"] == "message") seen_.push_back((*event)["text"].get<std::string>());
        }
        return seen_;
    }
    static bool has(const std::vector<std::string>& texts, std::string_view text) {
        return std::ranges::find(texts, text) != texts.end();
    }
    std::vector<std::string> seen_;
};

// Three messages on disk, then the disk full: the first one's answer, which the log cannot take,
// still reaches the owner with word that it was not kept; the stop, which can no longer save the
// queue, tells the other two senders that the next start answers them, since the disk holds them.
TEST_F(RunnerFullDisk, TheOwnerIsToldWhatTheDiskKeptAndNothingElse) {
    test_support::SmallDisk disk;
    if (const std::string why = disk.mount(home_.root, 4 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    ::setenv("FAKE_CLAUDE_TURN_MS", "3000", 1);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    ASSERT_TRUE(r.send_from_app_with("un", std::nullopt, {}, {}));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
    ASSERT_TRUE(r.send_from_session("deux", "Session", 1));
    ASSERT_TRUE(r.send_from_session("trois", "Session", 2));
    // Their answers did not wait for the worker: its turn start ends, user line written, first.
    ASSERT_TRUE(r.wait_worker(5s));

    // The log's last page is taken too, by blank lines its readers skip.
    {
        const fs::path log = home_.agent_dir(agent_) / events::log_file_name;
        std::ofstream pad(log, std::ios::app);
        for (auto size = fs::file_size(log); size % 4096 != 0; ++size) pad << '\n';
    }
    ASSERT_GT(test_support::SmallDisk::fill(home_.root / "filler"), 0u);
    // What is left of the journal's last page goes to a message too long for it: refused.
    auto refused = r.send_from_session(std::string(16'384, 'x'), "Session", 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, common::ErrorKind::no_space);

    const auto kept_note = [](const std::vector<std::string>& texts) {
        return std::ranges::any_of(texts, [](const std::string& t) { return t.starts_with("⚠️ message ci-dessus non gardé"); });
    };
    auto texts = read_until(sub, kept_note);
    auto answer = std::ranges::find_if(texts, [](const std::string& t) { return t.starts_with("reçu : un"); });
    ASSERT_NE(answer, texts.end()) << "the answer never came";
    ASSERT_NE(answer + 1, texts.end());
    EXPECT_TRUE((answer + 1)->starts_with("⚠️ message ci-dessus non gardé dans l'historique (")) << *(answer + 1);
    EXPECT_TRUE(test_support::eventually([&] { return r.held_count() == 1; }, 10s)) << "deux never became the turn";

    ASSERT_TRUE(r.shutdown_and_wait(5s));
    texts = read_until(sub, [](const auto& t) { return has(t, "⏹ arrêt d'dudove — message gardé, traité au redémarrage : trois"); }, 5s);
    EXPECT_TRUE(has(texts, "⏹ arrêt d'dudove — tour interrompu, repris au redémarrage : deux"));
    EXPECT_TRUE(has(texts, "⏹ arrêt d'dudove — message gardé, traité au redémarrage : trois"));
    for (const auto& t : texts) EXPECT_EQ(t.find("renvoie"), std::string::npos) << t;

    // What the next start takes: both, as the notices said.
    auto disk_queue = held_on_disk();
    ASSERT_TRUE(disk_queue);
    std::vector<std::string> held;
    for (const auto& item : disk_queue->items) held.push_back(item.text);
    EXPECT_EQ(held, (std::vector<std::string>{"deux", "trois"}));
}

// A pause whose save the full disk refuses: the messages the journal still holds are told kept,
// stay held, and are answered at the resume; none is told "non envoyé".
TEST_F(RunnerFullDisk, APauseTellsTheMessagesTheDiskKeptThatTheResumeAnswersThem) {
    test_support::SmallDisk disk;
    if (const std::string why = disk.mount(home_.root, 4 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    ::setenv("FAKE_CLAUDE_TURN_MS", "3000", 1);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    ASSERT_TRUE(r.send_from_app_with("un", std::nullopt, {}, {}));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
    const fs::path journal = home_.agent_dir(agent_) / "queue.journal";
    const auto size = [&] { return fs::exists(journal) ? fs::file_size(journal) : 0; };
    const auto before = size();
    ASSERT_TRUE(r.send_from_session("deux", "Session", 1));
    // A session message's line beside its text, and then one that leaves 1000 bytes of its page.
    const auto overhead = size() - before - 4;
    const auto to_gap = (4096 + 3096 - size() % 4096) % 4096;
    ASSERT_GT(to_gap, overhead);
    ASSERT_TRUE(r.send_from_session(std::string(to_gap - overhead, 'p'), "Session", 2));
    ASSERT_EQ(size() % 4096, 3096u);

    // The disk full, a last message takes the rest of the journal's page: no save fits any more.
    ASSERT_GT(test_support::SmallDisk::fill(home_.root / "filler"), 0u);
    ASSERT_TRUE(r.send_from_session(std::string(1000 - overhead, 'q'), "Session", 3));
    ASSERT_EQ(size() % 4096, 0u);
    const auto held = r.held_count();
    ASSERT_GE(held, 2u);

    r.pause();
    const auto told_deux = [](const auto& t) { return has(t, "⏸ agent en pause — message gardé, traité à la reprise : deux"); };
    auto texts = read_until(sub, told_deux, 10s);
    EXPECT_TRUE(told_deux(texts));
    for (const auto& t : texts) EXPECT_EQ(t.find("non envoyé"), std::string::npos) << t;
    EXPECT_EQ(r.held_count(), held);
    auto disk_queue = held_on_disk();
    ASSERT_TRUE(disk_queue);
    EXPECT_TRUE(std::ranges::any_of(disk_queue->items, [](const auto& i) { return i.text == "deux"; }));

    // What the notice said: the resume answers it.
    fs::remove(home_.root / "filler");
    r.resume();
    const auto answered = [](const std::vector<std::string>& t) {
        return std::ranges::any_of(t, [](const std::string& x) { return x.starts_with("reçu : ") && x.find("deux") != std::string::npos; });
    };
    texts = read_until(sub, answered, 20s);
    EXPECT_TRUE(answered(texts)) << ::testing::PrintToString(texts);
}

// The disk full while a turn runs: the next message is taken and answered, but neither its take nor
// the turns' ends reach the journal, and the stop cannot fold it. The next start finds both turns
// answered in the log after the journal's last save and runs neither again.
TEST_F(RunnerFullDisk, AMessageAnsweredAfterTheLastSaveIsNotRunAgainAtTheNextStart) {
    test_support::SmallDisk disk;
    if (const std::string why = disk.mount(home_.root, 4 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    ::setenv("FAKE_CLAUDE_TURN_MS", "1500", 1);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    ASSERT_TRUE(r.send_from_app_with("zéro", std::nullopt, {}, {}));
    ASSERT_TRUE(wait_event(sub, R"("kind":"turn_start")"));
    ASSERT_TRUE(r.send_from_session("un", "Session", 1));
    ASSERT_TRUE(r.wait_worker(5s));

    // Room in the log for what follows, none in the journal: its last page is taken by its own
    // last line again, padded with white space.
    const fs::path log = home_.agent_dir(agent_) / events::log_file_name;
    {
        std::ofstream pad(log, std::ios::app);
        for (auto size = fs::file_size(log); size % 4096 != 1; ++size) pad << '\n';
    }
    const fs::path journal = runner::journal_path(home_, agent_);
    auto durable = runner::replay_journal(test_support::slurp(journal));
    ASSERT_TRUE(durable && durable->turn && durable->log_after);
    std::string line = runner::serialize(*durable);
    line.pop_back();
    const auto size = fs::file_size(journal);
    line.append((4096 - (size + line.size() + 2) % 4096) % 4096, ' ');
    {
        std::ofstream pad(journal, std::ios::app);
        pad << line << "}\n";
    }
    ASSERT_EQ(fs::file_size(journal) % 4096, 0u);
    ASSERT_GT(test_support::SmallDisk::fill(home_.root / "filler"), 0u);

    const auto both = [](const std::vector<std::string>& t) {
        return std::ranges::count_if(t, [](const std::string& x) { return x.starts_with("reçu : "); }) == 2;
    };
    ASSERT_TRUE(both(read_until(sub, both))) << ::testing::PrintToString(seen_);
    ASSERT_TRUE(test_support::eventually([&] { return r.state() == runner::State::idle; }, 10s));
    ASSERT_TRUE(r.shutdown_and_wait(5s));
    ASSERT_TRUE(fs::exists(journal)) << "the stop found room to fold";

    fs::remove(home_.root / "filler");
    const auto answers = [&] {
        std::size_t n = 0;
        for (const auto& m : events::read_all(home_.agent_dir(agent_)))
            if (m.value("role", "") == "agent" && m.value("text", "").starts_with("reçu : ")) ++n;
        return n;
    };
    ASSERT_EQ(answers(), 2u);
    auto& again = start();
    EXPECT_EQ(again.held_count(), 0u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(answers(), 2u) << "a message answered before the stop was run again";
}

} // namespace
} // namespace runner_test
