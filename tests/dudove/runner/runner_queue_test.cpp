#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "runner/queue.hpp"
#include "runner/queue_journal.hpp"
#include "runner/state.hpp"
#include "runner_fixture.hpp"

namespace {

using namespace runner_test;
using test_support::slurp;
using test_support::spit;
namespace fs = std::filesystem;
namespace events = dudove::events;

class RunnerQueue : public RunnerFixture {
protected:
    fs::path queue() const { return runner::queue_path(home_, agent_); }
    std::vector<fs::path> trash() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(home_.trash_dir())) out.push_back(e.path());
        return out;
    }
};

TEST_F(RunnerQueue, RestartReplaysACutTurnOnceAndDropsWhatItCannotTrust) {
    spit(queue(),
         R"({"hold_until":null,"items":[)"
         R"({"text":"sept","origin":null,"replays":7},)"
         R"({"text":"de Telegram","origin":{"chat_id":555,"message_id":1,"user_id":555},"replays":0},)"
         R"({"text":"relais","origin":{"kind":"session","name":"a@b"},"replays":0}],)"
         R"("turn":{"text":"coupé","origin":{"kind":"app"},"replays":0,"tools":2}})");
    const std::string want =
        R"({"hold_until":null,"items":[{"text":"[Reprise après un redémarrage d'dudove] Ce tour avait déjà lancé des )"
        R"(outils avant la coupure : vérifie ce qui a déjà été fait et ne répète aucune publication ni aucun envoi. )"
        R"(Commence par dire en une phrase que tu reprends.\n\ncoupé","origin":{"kind":"app"},"replays":1},)"
        R"({"text":"sept","origin":null,"replays":3}]})";
    auto& r = start();
    settle();
    EXPECT_EQ(slurp(queue()), want);
    EXPECT_EQ(r.held_count(), 2u);
    EXPECT_EQ(test_support::mode_of(queue()), 0600u);

    // Cut again: the marked turn is dropped, not replayed a second time.
    auto parsed = runner::parse_queue(want);
    ASSERT_TRUE(parsed);
    parsed->turn = runner::HeldTurn{parsed->items[0].text, parsed->items[0].origin, 1, 0};
    parsed->items.erase(parsed->items.begin());
    spit(queue(), runner::serialize(*parsed));
    auto& again = start();
    settle();
    EXPECT_EQ(slurp(queue()), R"({"hold_until":null,"items":[{"text":"sept","origin":null,"replays":3}]})");
    EXPECT_EQ(again.held_count(), 1u);
}

// A turn saved but killed before its user line reached the log gets the line at the restart,
// once: a line already written after the turn's mark, or a file from before the mark, gets none.
TEST_F(RunnerQueue, ACutTurnWhoseUserLineNeverReachedTheLogGetsItOnceAtTheRestart) {
    struct Case {
        std::string name, log, mark;
        int added; // user lines the restart writes
    };
    const std::string before = R"({"id":50,"ms":50,"role":"user","text":"coupé"})"
                               "\n"
                               R"({"id":60,"ms":60,"role":"assistant","text":"vu"})"
                               "\n";
    const std::vector<Case> cases{
        {"line never written", before, R"(,"log_after":100)", 1},
        {"line written before the kill", before + R"({"id":101,"ms":101,"role":"user","text":"coupé"})" + "\n",
         R"(,"log_after":100)", 0},
        {"a file without the mark", before, "", 0},
    };
    const fs::path log = home_.agent_dir(agent_) / "messages.jsonl";
    const auto count = [&] {
        int n = 0;
        const std::string text = slurp(log);
        for (const auto& line : common::text::split(text, '\n')) {
            auto value = common::json::parse(line);
            if (value && value->value("role", "") == "user" && value->value("text", "") == "coupé") ++n;
        }
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(log, c.log);
        const int at_start = count();
        spit(queue(), R"({"hold_until":null,"items":[],"turn":{"text":"coupé","origin":{"kind":"app"},"replays":0,"tools":0)" +
                          c.mark + "}}");
        auto& r = start();
        settle();
        EXPECT_EQ(count() - at_start, c.added);
        EXPECT_EQ(r.held_count(), 1u);
        EXPECT_EQ(slurp(queue()).find("\"turn\""), std::string::npos) << slurp(queue());
    }
}

TEST_F(RunnerQueue, ATurnWithoutToolsAsksOnlyToSayItResumes) {
    spit(queue(), R"({"items":[],"turn":{"text":"bonjour"}})");
    start();
    settle();
    EXPECT_EQ(slurp(queue()), R"({"hold_until":null,"items":[{"text":"[Reprise après un redémarrage d'dudove] )"
                              R"(Commence par dire en une phrase que tu reprends ce message.\n\nbonjour",)"
                              R"("origin":null,"replays":1}]})");
}

TEST_F(RunnerQueue, UnusableFilesGoToTheTrashAndTheStartGoesOn) {
    for (std::string bytes : {"garbage", R"({"items":[],"items":[]})", R"({"hold_until":1})",
                              R"({"items":[{"text":1}]})"}) {
        SCOPED_TRACE(bytes);
        fs::remove_all(home_.trash_dir());
        fs::create_directories(home_.trash_dir());
        spit(queue(), bytes);
        auto& r = start();
        EXPECT_EQ(r.state(), runner::State::idle);
        EXPECT_EQ(r.held_count(), 0u);
        settle();
        EXPECT_FALSE(fs::exists(queue()));
        auto moved = trash();
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(moved[0].filename().string().starts_with("alpha-queue-")) << moved[0];
        EXPECT_EQ(slurp(moved[0]), bytes);
    }
}

TEST_F(RunnerQueue, AHoldWithoutMessagesIsNotRestored) {
    spit(queue(), R"({"hold_until":)" + std::to_string(clock_.now_ms() + 600'000) + R"(,"items":[]})");
    auto& r = start();
    EXPECT_EQ(r.state(), runner::State::idle);
    settle();
}

TEST_F(RunnerQueue, AHoldAheadIsRestoredWithItsMessages) {
    const std::int64_t until = clock_.now_ms() + 600'000;
    spit(queue(), R"({"hold_until":)" + std::to_string(until) +
                      R"(,"items":[{"text":"un","origin":null,"replays":0},{"text":"deux","origin":null,"replays":0}]})");
    auto& r = start();
    EXPECT_EQ(r.state(), runner::State::waiting);
    EXPECT_EQ(r.held_count(), 2u);
    settle();
    clock_.advance_ms(600'000);
    EXPECT_EQ(r.state(), runner::State::idle);
}

TEST_F(RunnerQueue, ValidationOfReloadedEntries) {
    telegram::config::TgSettings tg;
    tg.group_chat_id = -100;
    tg.allowed_users = {{42, "ami"}};
    auto tg_item = [](std::int64_t chat, std::uint8_t depth) {
        events::Origin o{.chat_id = chat, .message_id = 1, .user_id = 42, .depth = depth};
        return runner::HeldItem{"t", events::MsgOrigin(o), 0};
    };
    auto session = [](std::string name) {
        return runner::HeldItem{"t", events::MsgOrigin(events::SessionOrigin{events::SessionKind::session, name}), 0};
    };
    struct Case {
        const char* what;
        runner::HeldItem item;
        bool with_settings;
        bool kept;
    } cases[] = {
        {"allowed private chat", tg_item(42, 0), true, true},
        {"configured group", tg_item(-100, 3), true, true},
        {"user no longer allowed", tg_item(43, 0), true, false},
        {"other group", tg_item(-5, 0), true, false},
        {"relayed too deep", tg_item(42, 4), true, false},
        {"settings unreadable", tg_item(42, 0), false, false},
        {"clean session name", session("Session 1"), false, true},
        {"session name with @", session("a@b"), false, false},
        {"session name with brackets", session("[x]"), false, false},
        {"no origin", runner::HeldItem{"t", std::nullopt, 2}, false, true},
    };
    for (auto& c : cases) {
        auto kept = runner::valid_held("alpha", c.item, c.with_settings ? std::optional(tg) : std::nullopt);
        EXPECT_EQ(kept.has_value(), c.kept) << c.what;
    }
    bool lowered = false;
    auto seven = runner::valid_held("alpha", runner::HeldItem{"t", std::nullopt, 7}, std::nullopt, &lowered);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->replays, 3u);
    EXPECT_TRUE(lowered);
}

// A pause whose write fails leaves the messages loaded at the start on disk: the next start would
// take them again, so their senders hear they are kept for the resume, never that they were not
// sent (resent, they would run twice), and they stay held.
TEST_F(RunnerQueue, APauseWhoseWriteFailsKeepsTheMessagesLoadedAtTheStart) {
    const std::string two = R"({"hold_until":null,"items":[{"text":"un","origin":null,"replays":0},)"
                            R"({"text":"deux","origin":null,"replays":0}]})";
    spit(queue(), two);
    auto sub = ctx_->bus->subscribe();
    auto& r = start();
    // The fixed temporaries' names taken by folders: the writes fail.
    const fs::path blockers[] = {home_.agent_dir(agent_) / "queue.json.tmp", home_.agent_dir(agent_) / "queue.journal.tmp"};
    for (const auto& blocker : blockers) fs::create_directories(blocker);
    r.pause();
    ASSERT_TRUE(wait_message(sub, "⏸ agent en pause — message gardé, traité à la reprise : deux"));
    EXPECT_EQ(slurp(queue()), two);
    EXPECT_FALSE(fs::exists(runner::journal_path(home_, agent_)));
    EXPECT_EQ(r.held_count(), 2u);

    for (const auto& blocker : blockers) fs::remove_all(blocker);
    r.resume();
    settle();
    for (const auto& told : notices()) EXPECT_EQ(told.find("non envoyé"), std::string::npos) << told;
    EXPECT_EQ(slurp(queue()), two);
    auto& again = start();
    // A start takes its first message at once (a turn it cannot launch here puts it back): the
    // count is read once the runner has stopped.
    settle();
    EXPECT_EQ(again.held_count(), 2u);
}

TEST_F(RunnerQueue, UnchangedQueueIsNotRewritten) {
    auto& r = start();
    settle(); // nothing was ever written: nothing to write
    EXPECT_FALSE(fs::exists(queue()));
    (void)r;
}

// The file's form, as one tree of the whole queue through the compact writer.
std::string tree_form(const runner::HeldQueue& q) {
    using common::json::Ordered;
    auto origin = [](const std::optional<events::MsgOrigin>& o) { return o ? o->to_json() : Ordered(nullptr); };
    Ordered root = Ordered::object();
    root["hold_until"] = q.hold_until ? Ordered(*q.hold_until) : Ordered(nullptr);
    Ordered items = Ordered::array();
    for (const auto& item : q.items)
        items.push_back(Ordered{{"text", item.text}, {"origin", origin(item.origin)}, {"replays", item.replays}});
    root["items"] = std::move(items);
    if (q.turn)
        root["turn"] = Ordered{{"text", q.turn->text},
                               {"origin", origin(q.turn->origin)},
                               {"replays", q.turn->replays},
                               {"tools", q.turn->tools}};
    return common::json::compact(root);
}

TEST(RunnerQueueFile, WrittenByteForByteAsTheCompactWriterWritesIt) {
    events::Origin tg;
    tg.chat_id = -1001;
    tg.message_id = 7;
    tg.user_id = 42;
    tg.username = "zoé \"z\"";
    const std::optional<events::MsgOrigin> origins[] = {
        std::nullopt, events::MsgOrigin(tg),
        events::MsgOrigin(events::SessionOrigin{events::SessionKind::session, "a@b", 3})};
    const std::string texts[] = {"", "bonjour", "guillemets \" et \\ barre", "lignes\n\r\ttab \x01\x1f\x7f",
                                 "invalide \xFF\xC3 fin", "accents éà 😀 \u2028"};
    std::vector<runner::HeldQueue> queues{runner::HeldQueue{}};
    for (const std::string& text : texts)
        for (const auto& origin : origins) {
            runner::HeldQueue q;
            q.hold_until = text.empty() ? std::optional<std::int64_t>(-5) : std::optional<std::int64_t>(1'800'000'000'000);
            q.items.push_back(runner::HeldItem{text, origin, 2});
            q.items.push_back(runner::HeldItem{"suivant", std::nullopt, 0});
            q.turn = runner::HeldTurn{text, origin, 1, 4'000'000'000u};
            queues.push_back(std::move(q));
        }
    for (const auto& q : queues) EXPECT_EQ(runner::serialize(q), tree_form(q));
}

TEST(RunnerStateTest, StatesReadAsTheBusNamesThem) {
    using runner::State;
    const std::pair<State, std::string_view> table[] = {
        {State::paused, "paused"}, {State::working, "working"}, {State::waiting, "waiting"},
        {State::idle, "idle"},     {State::dead, "dead"},       {State::stopped, "stopped"},
    };
    for (const auto& [state, text] : table) {
        EXPECT_EQ(runner::name(state), text);
        EXPECT_EQ(runner::state_named(text), state) << text;
    }
    for (std::string_view other : {"", "Working", "busy", "idle "})
        EXPECT_EQ(runner::state_named(other), std::nullopt) << other;
}

} // namespace
