// The bots' polling threads in a real daemon, against the loopback Bot API stand-in and the
// scripted claude: offsets across restarts, refused tokens and conflicts, the inbound filters,
// the hand-over, and what idle bots cost.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "owner_key.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "gateway/polling.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "telegram/config.hpp"
#include "telegram/outbox.hpp"
#include "telegram_owner_fixture.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using test_support::eventually;
using namespace telegram_test;

constexpr std::int64_t HOUR_MS = 3'600'000;

// Threads of this process whose name starts with `prefix`.
std::vector<std::string> tasks_named(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = test_support::slurp(task.path() / "comm");
        if (comm.starts_with(prefix)) out.push_back(task.path().filename().string());
    }
    return out;
}

class TelegramPolling : public TelegramOwnerFixture {
protected:
    void write_settings(const Json& telegram) const { test_support::write_telegram(home_.root / "settings.json", telegram); }
    void write_secrets(const Json& telegram) const { test_support::write_telegram(home_.root / "secrets.json", telegram); }
    void start(telegram::TgEnv env = {}) {
        env.retry_max = 2'000ms;
        TelegramOwnerFixture::start(std::move(env));
    }
    Json bot_view() const {
        const Json bots = daemon->gateway()->view()["bots"];
        return bots.empty() ? Json() : bots[0];
    }
    std::vector<fakes::BotRequest> polls() const {
        std::vector<fakes::BotRequest> out;
        for (auto& r : botapi->requests("getUpdates"))
            if (r.token == TOKEN) out.push_back(std::move(r));
        return out;
    }
    // Waits until the bot's poll holds the given offset: every update before it was taken.
    bool polling_at(std::int64_t offset) const {
        return eventually([&] {
            auto p = polls();
            return !p.empty() && p.back().json.value("offset", std::int64_t(-1)) == offset;
        });
    }
    // Answers sent or still queued for the bot: the outbox holds what its sender did not take yet.
    // What the bot sent, once its outbox has nothing left to send.
    std::vector<std::string> answers() const {
        eventually([&] {
            auto saved = telegram::outbox::parse(test_support::slurp(home_.run_dir() / "telegram-outbox.json"));
            return !saved || saved->items.empty();
        });
        std::vector<std::string> out;
        for (const auto& r : botapi->requests("sendMessage")) out.push_back(r.json.value("text", ""));
        return out;
    }
};

TEST_F(TelegramPolling, OwnerTextReachesClaudeFramedAndTheOffsetSurvivesARestart) {
    test_support::LogCapture logs;
    start();
    botapi->push_update(TOKEN, Json{{"message", {{"message_id", 3}, {"chat", {{"id", OWNER}, {"type", "private"}}},
                                                  {"from", {{"id", OWNER}, {"username", "owner1"}}},
                                                  {"text", "bonjour"}}}});
    ASSERT_TRUE(claude_got("[@owner1]\n│ bonjour", 20s)) << test_support::slurp(dir_ / "stdin.txt");
    EXPECT_EQ(bot_view()["status"], "ok");

    const fs::path file = telegram::offset_file(home_, "alpha");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::slurp(file), R"({"bot_id":111111,"offset":2,"saved_ms":1700000000000})");
    ASSERT_TRUE(polling_at(2));

    // A restart resumes where the bot was; an offset saved 25 hours ago is not trusted.
    struct Case {
        std::int64_t saved_ms;
        std::int64_t first_offset;
    } cases[] = {{NOW, 2}, {NOW - 25 * HOUR_MS, 0}};
    for (const Case& c : cases) {
        daemon.reset();
        ASSERT_TRUE(telegram::save_offset(file, 111111, 2, c.saved_ms));
        const std::size_t before = polls().size();
        start();
        ASSERT_TRUE(eventually([&] { return polls().size() > before; }));
        EXPECT_EQ(polls()[before].json["offset"], c.first_offset) << c.saved_ms;
    }
}

TEST(TelegramOffset, TrustedOnlyWhenFreshAndOfThisBot) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "telegram-a.offset";
    constexpr std::int64_t DAY = 86'400'000;
    struct Case {
        std::string content; // empty: no file
        std::int64_t want;
    } cases[] = {
        {"", 0},
        {R"({"bot_id":7,"offset":12,"saved_ms":1700000000000})", 12},
        {R"({"bot_id":7,"offset":12,"saved_ms":)" + std::to_string(NOW - DAY + 60'000) + "}", 12},
        {R"({"bot_id":7,"offset":12,"saved_ms":)" + std::to_string(NOW - DAY) + "}", 0},
        {R"({"bot_id":7,"offset":12,"saved_ms":)" + std::to_string(NOW + 59'000) + "}", 12},
        {R"({"bot_id":7,"offset":12,"saved_ms":)" + std::to_string(NOW + 61'000) + "}", 0},
        {R"({"bot_id":8,"offset":12,"saved_ms":1700000000000})", 0},
        {R"({"bot_id":7,"offset":-5,"saved_ms":1700000000000})", 0},
        {R"({"bot_id":7,"offset":12,"saved_ms":1700000000000,"extra":1})", 12},
        {R"({"bot_id":7,"offset":12,"offset":13,"saved_ms":1700000000000})", 0},
        {R"({"bot_id":7,"offset":12.0,"saved_ms":1700000000000})", 0},
        {R"({"bot_id":7,"offset":12})", 0},
        {R"({"bot_id":7,"offset":12,"saved_ms":-9223372036854775808})", 0},
        {"12", 0},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (!c.content.empty()) std::ofstream(file) << c.content;
        EXPECT_EQ(telegram::read_offset(file, 7, NOW), c.want) << c.content;
    }
}

TEST_F(TelegramPolling, ConflictIsRetriedSpacedAndARefusedTokenStopsPolling) {
    test_support::LogCapture logs;
    const std::string conflict = "Conflict: terminated by other getUpdates request";
    for (int i = 0; i < 3; ++i) botapi->fail_next(TOKEN, "getUpdates", fakes::Fault::api(409, conflict));
    const auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(logs.wait_for("telegram: getUpdates en échec", 10s, 3));
    EXPECT_EQ(bot_view()["status"], "conflit : un autre programme lit ce bot");
    EXPECT_EQ(bot_view()["last_error"], "telegram 409 : " + conflict);
    // The waits double: 40, 80, then 160 ms before the poll that succeeds.
    auto failed = logs.matching("telegram: getUpdates en échec");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_NE(failed[0].find("delay=40"), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find("delay=80"), std::string::npos) << failed[1];
    EXPECT_NE(failed[2].find("delay=160"), std::string::npos) << failed[2];
    ASSERT_TRUE(eventually([&] { return polls().size() >= 4; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 280ms);
    // The status turns "ok" once a poll returns.
    const std::int64_t id = botapi->push_text(TOKEN, 999, 999, "salut");
    ASSERT_TRUE(eventually([&] { return bot_view()["status"] == "ok"; }));
    ASSERT_TRUE(polling_at(id + 1));
    std::this_thread::sleep_for(100ms); // that poll is held

    // A real second poller of the same token takes the held poll over.
    auto other = telegram::BotApi::create(botapi->base_url(), TOKEN);
    ASSERT_TRUE(other->get_updates(0, 0));
    ASSERT_TRUE(eventually([&] { return bot_view()["status"] == "conflit : un autre programme lit ce bot"; }));

    // 401: the bot parks and never polls again.
    daemon.reset();
    botapi->fail_next(TOKEN, "getUpdates", fakes::Fault::api(401, "Unauthorized"));
    start();
    ASSERT_TRUE(eventually([&] { return bot_view()["status"] == "jeton refusé — remplace-le"; }));
    EXPECT_EQ(bot_view()["last_error"], "telegram 401 : Unauthorized");
    // The status is set before its line is logged: the line is waited for, then counted once.
    const std::string parked = "telegram: jeton refusé — bot à l'arrêt jusqu'à un nouveau jeton";
    EXPECT_TRUE(logs.wait_for(parked, 10s, 1));
    const std::size_t seen = polls().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(polls().size(), seen);
    EXPECT_EQ(logs.count(parked), 1u);
}

TEST_F(TelegramPolling, StrangersArePendingSilentlyAndTheOwnerIsLimitedOncePerMinute) {
    test_support::LogCapture logs;
    start();
    auto events = daemon->ctx()->bus->subscribe();
    // A stranger twice: one pending entry, one event, no answer.
    std::int64_t last = 0;
    for (int i = 0; i < 2; ++i) last = botapi->push_text(TOKEN, 999, 999, "salut");
    // The owner: 21 messages within the minute (the clock stands still).
    for (int i = 0; i < 22; ++i) last = botapi->push_text(TOKEN, OWNER, OWNER, "m" + std::to_string(i));
    ASSERT_TRUE(polling_at(last + 1));
    const Json pending = daemon->gateway()->view()["pending_users"];
    ASSERT_EQ(pending.size(), 1u) << pending;
    EXPECT_EQ(pending[0]["id"], 999);
    auto next = events.recv_for(1s);
    while (next.status == events::Subscription::Status::text && next.text.find("telegram_pending") == std::string::npos)
        next = events.recv_for(1s);
    EXPECT_EQ(next.text, R"({"kind":"telegram_pending","user":999,"username":"user999"})");
    EXPECT_EQ(logs.count("telegram: débit dépassé (20/min)"), 1u);
    const std::vector<std::string> want{"⏳ trop de messages — attends une minute."};
    EXPECT_EQ(answers(), want);
    EXPECT_EQ(logs.count("telegram: compte inconnu — en attente d'autorisation (aucune réponse)"), 1u);
}

TEST_F(TelegramPolling, AStrangerIsAnnouncedOnlyOnceSavedAndOutlivesARestart) {
    test_support::LogCapture logs;
    telegram::TgEnv env;
    env.pending_write_gap = 50ms;
    start(env);
    auto events = daemon->ctx()->bus->subscribe();
    // The "telegram_pending" events received so far.
    std::vector<std::string> announced;
    const auto drain = [&] {
        for (auto next = events.try_recv(); next.status == events::Subscription::Status::text; next = events.try_recv())
            if (next.text.find("telegram_pending") != std::string::npos) announced.push_back(next.text);
    };

    // settings.json cannot be written: a folder stands in its place.
    const fs::path file = home_.root / "settings.json";
    const std::string kept = test_support::slurp(file);
    fs::remove(file);
    fs::create_directory(file);
    const std::int64_t first = botapi->push_text(TOKEN, 999, 999, "salut");
    ASSERT_TRUE(polling_at(first + 1));
    // Three failed tries: the writer keeps at it, and nobody is told of the account.
    ASSERT_TRUE(logs.wait_for("telegram: compte inconnu non enregistré", 10s, 3));
    EXPECT_EQ(logs.count("error telegram: compte inconnu non enregistré"), 1u);
    drain();
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(logs.count("telegram: compte inconnu — en attente d'autorisation"), 0u);

    // Writable again: the next try saves the account and announces it, without a new message.
    fs::remove(file);
    test_support::spit(file, kept);
    ASSERT_TRUE(eventually([&] {
        drain();
        return !announced.empty();
    }));
    EXPECT_EQ(announced, std::vector<std::string>{R"({"kind":"telegram_pending","user":999,"username":"user999"})"});
    // Written to the file itself.
    const Json stored = Json::parse(test_support::slurp(file))["telegram"]["pending_users"];
    ASSERT_EQ(stored.size(), 1u) << stored;
    EXPECT_EQ(stored[0]["id"], 999);

    // Writing again is no news; neither is the stranger's next message.
    const std::int64_t again = botapi->push_text(TOKEN, 999, 999, "encore");
    ASSERT_TRUE(polling_at(again + 1));
    ASSERT_TRUE(logs.wait_for("telegram: compte inconnu déjà noté ou refusé — ignoré", 10s));
    daemon.reset();
    drain();
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(logs.count("telegram: compte inconnu — en attente d'autorisation (aucune réponse)"), 1u);

    start(env);
    const Json pending = daemon->gateway()->view()["pending_users"];
    ASSERT_EQ(pending.size(), 1u) << pending;
    EXPECT_EQ(pending[0]["id"], 999);
}

TEST_F(TelegramPolling, AStrangerLetInIsAnsweredHisHeldFirstMessageOnceAcrossRestarts) {
    test_support::LogCapture logs;
    test_support::scripted_steps(dir_ / "scenario", {"serve"});
    telegram::TgEnv env;
    env.pending_write_gap = 50ms;
    start(env);
    // How many lines handed to claude hold the text.
    const auto times_got = [&](std::string_view needle) {
        std::size_t n = 0;
        std::istringstream in(test_support::slurp(dir_ / "stdin.txt"));
        for (std::string line; std::getline(in, line);)
            if (auto j = common::json::parse(line); j && test_support::holds_text(*j, needle)) ++n;
        return n;
    };
    // What the bot sent to a chat.
    const auto sent_to = [&](std::int64_t chat) {
        std::vector<fakes::BotRequest> out;
        for (auto& r : botapi->requests("sendMessage"))
            if (r.json.value("chat_id", std::int64_t(0)) == chat) out.push_back(std::move(r));
        return out;
    };

    // Three strangers: one let in from the inbox, one by the settings' list, one refused. Each
    // writes twice; the second message of each is dropped as before.
    struct Stranger {
        std::int64_t id;
        std::string first, second;
        std::int64_t message_id = 0;
    } strangers[] = {{999, "bonjour, je suis Zoé", "tu es là ?"},
                     {997, "salut de Yann", "re"},
                     {998, "message de Xavier", "re re"}};
    std::int64_t last = 0;
    for (Stranger& s : strangers) {
        botapi->push_text(TOKEN, s.id, s.id, s.first);
        last = botapi->push_text(TOKEN, s.id, s.id, s.second);
    }
    ASSERT_TRUE(polling_at(last + 1));
    const auto held_on_disk = [&] {
        auto settings = telegram::config::load_settings(home_);
        return settings && settings->pending_users.size() == 3 &&
               std::ranges::all_of(settings->pending_users, [](const auto& p) { return p.held.has_value(); });
    };
    ASSERT_TRUE(eventually(held_on_disk));
    for (Stranger& s : strangers)
        s.message_id = telegram::config::load_settings(home_)
                           .value()
                           .pending_users[&s - strangers]
                           .held->update["message"]["message_id"]
                           .get<std::int64_t>();

    // The daemon restarts while they wait; the inbox's view shows no held text.
    daemon.reset();
    start(env);
    const Json view = daemon->gateway()->view();
    ASSERT_EQ(view["pending_users"].size(), 3u) << view;
    for (const Json& p : view["pending_users"]) EXPECT_FALSE(p.contains("held")) << p;
    EXPECT_TRUE(sent_to(999).empty());

    auto allowed = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/telegram/pending/999/allow", "{}"}));
    ASSERT_EQ(allowed.status, 200) << Json(allowed.body);
    auto listed = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"PUT", "/telegram", R"({"allowed_users": [{"id": 42, "username": "owner1"},
        {"id": 999}, {"id": 997}]})"}));
    ASSERT_EQ(listed.status, 200) << Json(listed.body);
    auto denied = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/telegram/pending/998/deny", "{}"}));
    ASSERT_EQ(denied.status, 200) << Json(denied.body);

    // The two let in are answered, each once, in his chat, replying to his first message.
    for (const Stranger& s : {strangers[0], strangers[1]}) {
        ASSERT_TRUE(claude_got(s.first)) << s.first;
        ASSERT_TRUE(eventually([&] { return !sent_to(s.id).empty(); })) << s.id;
    }
    // Both turns over: a restart now replays no cut turn.
    ASSERT_TRUE(eventually([&] {
        auto r = daemon->runner("alpha");
        return r && (*r)->state() == runner::State::idle && sent_to(999).size() + sent_to(997).size() == 2;
    }));
    // A second click, and another restart, hand nothing more.
    auto again = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/telegram/pending/999/allow", "{}"}));
    EXPECT_EQ(Json(again.body)["already"], true);
    daemon.reset();
    start(env);
    ASSERT_TRUE(polling_at(last + 1));
    std::this_thread::sleep_for(300ms);
    for (const Stranger& s : {strangers[0], strangers[1]}) {
        EXPECT_EQ(times_got(s.first), 1u) << s.first;
        EXPECT_EQ(times_got(s.second), 0u) << s.second;
        const auto answers = sent_to(s.id);
        ASSERT_EQ(answers.size(), 1u) << s.id;
        EXPECT_NE(answers[0].json.value("text", "").find("reçu"), std::string::npos) << answers[0].json;
        EXPECT_EQ(answers[0].json["reply_parameters"]["message_id"], s.message_id);
    }
    EXPECT_EQ(times_got(strangers[2].first), 0u);
    EXPECT_TRUE(sent_to(998).empty());
    EXPECT_EQ(logs.count("telegram: premier message d'un compte autorisé transmis"), 2u);
    EXPECT_TRUE(telegram::config::load_settings(home_).value().pending_users.empty());
}

TEST_F(TelegramPolling, AFloodOfStrangersRewritesTheSettingsAFewTimes) {
    const int MESSAGES = std::getenv("FLOOD") ? std::atoi(std::getenv("FLOOD")) : 1000;
    struct Case {
        int strangers;
    } cases[] = {{10}, {MESSAGES}};
    for (const Case& c : cases) {
        write_settings(Json{{"allowed_users", {{{"id", OWNER}, {"username", "owner1"}}}}, {"owner_user_id", OWNER}});
        test_support::LogCapture logs;
        telegram::TgEnv env;
        env.pending_write_gap = 200ms;
        std::int64_t last = 0;
        for (int i = 0; i < MESSAGES; ++i) last = botapi->push_text(TOKEN, 5000 + i % c.strangers, 5000 + i % c.strangers, "x");
        const auto t0 = std::chrono::steady_clock::now();
        start(env);
        ASSERT_TRUE(eventually([&] { return polling_at(last + 1); }, 60s));
        daemon.reset(); // writes what is still unwritten
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::size_t writes = logs.count("telegram: réglages enregistrés");
        std::cout << "[ figures ] " << MESSAGES << " messages from " << c.strangers << " strangers in "
                  << std::chrono::duration_cast<milliseconds>(took).count() << " ms: settings.json written " << writes
                  << " times\n";
        RecordProperty("writes_" + std::to_string(c.strangers), static_cast<int>(writes));
        EXPECT_GE(writes, 1u);
        // One write per gap at most, and the last one at the end.
        EXPECT_LE(writes, std::size_t(took / env.pending_write_gap) + 2);
        auto stored = Json::parse(test_support::slurp(home_.root / "settings.json"))["telegram"]["pending_users"];
        const std::size_t kept = std::min(c.strangers, 50);
        ASSERT_EQ(stored.size(), kept);
        EXPECT_EQ(stored.back()["id"], 5000 + c.strangers - 1);
        EXPECT_EQ(stored.front()["id"], 5000 + c.strangers - static_cast<int>(kept));
        EXPECT_EQ(logs.count("telegram: trop de comptes en attente"), std::size_t(c.strangers - kept));
        EXPECT_TRUE(answers().empty());
    }
}

TEST_F(TelegramPolling, HandoverConfirmsTheSavedOffsetThenPollsNoMore) {
    start();
    const std::int64_t id = botapi->push_text(TOKEN, 999, 999, "salut");
    ASSERT_TRUE(polling_at(id + 1));
    auto r = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/agents/alpha/telegram/handoff", R"({"to":"mac-2/alpha"})"}));
    ASSERT_EQ(r.status, 200) << Json(r.body);
    EXPECT_EQ(Json(r.body), (Json{{"pending_approvals", 0}, {"queued", 0}, {"token", TOKEN}}));
    auto after = polls();
    ASSERT_FALSE(after.empty());
    const Json& confirm = after.back().json;
    EXPECT_EQ(confirm["timeout"], 0);
    EXPECT_EQ(confirm["limit"], 1);
    EXPECT_EQ(confirm["offset"], id + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(polls().size(), after.size());
    EXPECT_TRUE(daemon->gateway()->view()["bots"].empty());
    // Asked again: the same token, and no bot left to stop or confirm for.
    auto again = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/agents/alpha/telegram/handoff", "{}"}));
    EXPECT_EQ(Json(again.body)["token"], TOKEN);
    EXPECT_EQ(polls().size(), after.size());

    struct Case {
        std::string path, body;
        int status;
        std::string error;
    } cases[] = {
        {"/agents/beta/telegram/handoff", "{}", 404, ""},
        {"/agents/alpha/telegram/handoff", R"({"to":7})", 422, "to : chaîne <machine>/<agent> attendue"},
        {"/agents/alpha/telegram/handoff", R"({"to":"Mac/alpha"})", 422,
         "to : cible <machine>/<agent> attendue ([a-z0-9-], 64 caractères au plus chacun)"},
    };
    for (const Case& c : cases) {
        auto res = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", c.path, c.body}));
        EXPECT_EQ(res.status, c.status) << c.path << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(Json(res.body)["error"], c.error);
        }
    }
    ASSERT_TRUE(store::create(home_, {"Gamma", "", std::nullopt, std::nullopt}));
    auto none = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{"POST", "/agents/gamma/telegram/handoff", "{}"}));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(Json(none.body)["error"], "cet agent n'a pas de bot Telegram");
}

TEST_F(TelegramPolling, DroppingTheDaemonCutsHeldPollsAtOnce) {
    start();
    ASSERT_TRUE(eventually([&] { return !polls().empty(); }));
    ASSERT_FALSE(tasks_named("tg-alpha").empty());
    std::this_thread::sleep_for(100ms); // the poll is held by the stand-in
    const auto t0 = std::chrono::steady_clock::now();
    daemon.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    // The stand-in holds a poll for 50 s: a loaded machine may take a few seconds to stop the
    // rest of the daemon, never that long.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    // A joined thread's entry can outlive the join by a moment.
    EXPECT_TRUE(eventually([&] { return tasks_named("tg-").empty(); }));
}

// What 20 idle bots cost: their polling threads held in long polls, and nothing else.
TEST_F(TelegramPolling, TwentyIdleBotsCostThreadsAndLongPollsOnly) {
    constexpr int BOTS = 20;
    Json bots = Json::object();
    for (int i = 0; i < BOTS; ++i) {
        const std::string agent = fmt::format("Bot{:02}", i);
        ASSERT_TRUE(store::create(home_, {agent, "", std::nullopt, std::nullopt}));
        const std::string token = fmt::format("{}:{}", 500000 + i, std::string(35, char('a' + i)));
        botapi->add_bot(token, {.id = 500000 + i, .username = fmt::format("bot{:02}_bot", i)});
        bots[common::text::ascii_lower(agent)] = token;
    }
    write_secrets(Json{{"bots", bots}});
    const auto rss_kib = [] {
        std::istringstream in(test_support::slurp("/proc/self/status"));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0L;
    };
    const auto switches = [] {
        long total = 0;
        for (const auto& tid : tasks_named("tg-")) {
            std::istringstream in(test_support::slurp(fs::path("/proc/self/task") / tid / "status"));
            for (std::string line; std::getline(in, line);)
                if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        }
        return total;
    };
    const long rss_before = rss_kib();
    const std::size_t threads_before = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    telegram::TgEnv env;
    start(env);
    ASSERT_TRUE(eventually([&] { return botapi->requests("getUpdates").size() >= std::size_t(BOTS); }));
    std::this_thread::sleep_for(200ms);
    const std::size_t connections = botapi->connections();
    const long before = switches();
    const auto window = 2s;
    std::this_thread::sleep_for(window);
    const long wakeups = switches() - before;
    const std::size_t threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    const std::size_t pollers = tasks_named("tg-bot").size();
    const long rss = rss_kib() - rss_before;
    std::cout << "[ figures ] " << BOTS << " idle bots: " << pollers << " polling threads, " << threads - threads_before
              << " threads in all for the daemon, " << rss << " KiB more RSS, "
              << double(wakeups) / std::chrono::duration<double>(window).count()
              << " wake-ups/s on the tg- threads, " << botapi->requests("getUpdates").size() << " polls held\n";
    EXPECT_EQ(pollers, std::size_t(BOTS));
    EXPECT_EQ(botapi->requests("getUpdates").size(), std::size_t(BOTS)); // one held poll each, no retry
    EXPECT_EQ(botapi->connections(), connections);
    // A busy poll wakes hundreds of times in the window; a loaded machine adds a few stray wake-ups.
    EXPECT_LE(wakeups, BOTS) << "idle bots wake up";
}

} // namespace
