// Transcript titles (incremental scans of Claude transcripts) and the AI title service's decisions,
// answers and file.
#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "common/clock.hpp"
#include "common/redact.hpp"
#include "eventually.hpp"
#include "sessions/session_titles.hpp"
#include "sessions/transcript_titles.hpp"

namespace {

using namespace app::sessions::titles;
using app::ai_oneshot::OneShotQueue;
using app::ai_oneshot::OneShotRunner;
using app::ai_oneshot::RunResult;
namespace fs = std::filesystem;

std::string user(std::string_view text) { return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + "\"}}\n"; }
std::string title(std::string_view t) { return R"({"type":"ai-title","aiTitle":")" + std::string(t) + "\"}\n"; }

class TranscriptTitles : public test_support::TempDirFixture {
protected:
    AutoTitle scan(const fs::path& p, std::uint64_t mtime = 1) { return auto_title(p, fs::file_size(p), mtime); }
};

TEST_F(TranscriptTitles, UserMessagesAreCountedByTheirRules) {
    const fs::path p = dir_ / "a.jsonl";
    spit(p, user("first") + R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})" "\n" +
                user("<command-name>x</command-name>") +
                R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"side"}})" "\n" +
                R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}})" "\n" +
                user("second") + user("third") + title("") + title("Old") + title("  ") + R"({"type":"last-prompt","lastPrompt":" typed "})" "\n");
    EXPECT_EQ(scan(p), (AutoTitle{"Old", "typed", ""}));
    auto ex = user_excerpt(p);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->user_msgs, 3u);
    EXPECT_EQ(ex->first, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ex->last, "third");
}

TEST_F(TranscriptTitles, GrowingFileIsReadFromItsLastLineAndATruncatedOneFromTheStart) {
    const fs::path p = dir_ / "b.jsonl";
    spit(p, user("one") + R"({"type":"user","message":{"role":"user","content":"half)");
    EXPECT_EQ(scan(p, 1).last_prompt, "one");
    EXPECT_EQ(user_excerpt(p)->user_msgs, 1u) << "the unterminated line is counted only once it is whole";
    std::ofstream(p, std::ios::app) << "\"}}\n" << user("two");
    scan(p, 2);
    EXPECT_EQ(user_excerpt(p)->user_msgs, 3u);
    spit(p, user("fresh"));
    EXPECT_EQ(scan(p, 3).last_prompt, "fresh");
    EXPECT_EQ(user_excerpt(p)->user_msgs, 1u);
}

TEST_F(TranscriptTitles, LargeFileReadsTheTailThenTheWholeFileWithoutATitle) {
    const std::string pad = R"({"type":"assistant","message":{"role":"assistant","content":")" + std::string(70'000, 'x') + "\"}}\n";
    const fs::path titled = dir_ / "t.jsonl", untitled = dir_ / "u.jsonl";
    spit(titled, user("head") + pad + user("tail") + title("Named"));
    EXPECT_EQ(scan(titled).ai_title, "Named");
    EXPECT_EQ(user_excerpt(titled)->first, std::vector<std::string>{"tail"}) << "only the tail was read";
    EXPECT_EQ(scan(titled).last_prompt, "head") << "the first prompt still comes from the head";
    spit(untitled, user("head") + pad + user("tail"));
    EXPECT_EQ(scan(untitled).ai_title, "");
    EXPECT_EQ(user_excerpt(untitled)->first, (std::vector<std::string>{"head", "tail"})) << "the whole file was read";
}

TEST_F(TranscriptTitles, ManyTranscriptsKeepTheirOrder) {
    std::vector<std::tuple<fs::path, std::uint64_t, std::uint64_t>> items;
    for (int i = 0; i < 9; ++i) {
        const fs::path p = dir_ / ("m" + std::to_string(i) + ".jsonl");
        spit(p, title("T" + std::to_string(i)));
        items.emplace_back(p, fs::file_size(p), 5);
    }
    items.emplace_back(dir_ / "missing.jsonl", 10, 5);
    auto out = auto_titles(items);
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i].ai_title, "T" + std::to_string(i));
    EXPECT_EQ(out[9], AutoTitle{});
}

TEST(ValidateTitle, CleansOrRefusesAnswers) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"## \"Fixing the login form.\"", "Fixing the login form"},
        {"«Réparer le cache»…", "Réparer le cache"},
        {"  `*Deploy script*`!?  ", "Deploy script"},
        {"two\nlines", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
        {std::string(49, 'a'), std::nullopt},
        {std::string(48, 'a'), std::string(48, 'a')}};
    for (const auto& [in, out] : cases) EXPECT_EQ(validate_title(in), out) << in;
}

TEST(TitlePrompt, PreambleThenMaskedMessages) {
    const std::string secret = "sk-ant-api03-" + std::string(40, 'A') + "b9";
    const std::string two = title_prompt({{"a", "key " + secret}, "", 2});
    ASSERT_GE(two.size(), 329u);
    EXPECT_TRUE(two.substr(0, 329).ends_with("First user messages:\n"));
    EXPECT_EQ(two.substr(329), "- a\n- key " + std::string(common::redact::mask) + "\n");
    EXPECT_EQ(title_prompt({{"a"}, "z", 3}).substr(329), "- a\n\nLast user message:\n- z\n");
    EXPECT_EQ(title_prompt({{"a"}, "", 3}).substr(329), "- a\n");
}

class Answers final : public OneShotRunner {
public:
    std::mutex mu;
    std::vector<std::string> prompts;
    std::string answer = "Fixing the login form";
    std::atomic<bool> missing{false}; // as with no claude installed
    RunResult run(std::string_view prompt, std::chrono::milliseconds, std::stop_token) override {
        std::lock_guard lock(mu);
        prompts.emplace_back(prompt);
        return answer;
    }
    std::optional<std::string> unready() const override {
        return missing ? std::optional<std::string>("claude CLI not found") : std::nullopt;
    }
};

class TitleServiceTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        service = TitleService::create(dir_ / "session-titles.json", clock);
    }
    // The worker may still be writing the titles file.
    void TearDown() override {
        queue.close();
        TempDirFixture::TearDown();
    }
    NameCandidate candidate(std::string id, std::uint64_t modified_ms, bool open = false, std::string label = "") {
        return {.session_id = std::move(id), .label = std::move(label), .ai_title = "", .transcript = dir_ / "t.jsonl",
                .modified_ms = modified_ms, .open = open};
    }
    std::size_t pass(const std::vector<NameCandidate>& c) { return service->consider(c, excerpt_of, queue, emit); }

    common::ManualClock clock{1'800'000'000'000};
    std::shared_ptr<Answers> runner = std::make_shared<Answers>();
    OneShotQueue queue{runner, std::chrono::seconds(5)};
    std::shared_ptr<TitleService> service;
    UserExcerpt excerpt{{"fix the form"}, "", 1};
    ExcerptOf excerpt_of = [this](const fs::path&) { return std::optional(excerpt); };
    std::mutex emitted_mu;
    std::vector<std::pair<std::string, std::string>> emitted;
    Emitter emit = std::make_shared<std::function<void(const std::string&, const std::string&)>>(
        [this](const std::string& id, const std::string& t) {
            std::lock_guard lock(emitted_mu);
            emitted.emplace_back(id, t);
        });
};

TEST_F(TitleServiceTest, AcceptedTitleIsStoredAndSent) {
    runner->answer = "## \"Fixing the login form.\"";
    ASSERT_EQ(pass({candidate("s1", clock.now_ms() + 1, true)}), 1u);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(emitted_mu);
        return !emitted.empty();
    }));
    EXPECT_EQ(emitted[0], (std::pair<std::string, std::string>{"s1", "Fixing the login form"}));
    EXPECT_EQ(service->title_of("s1"), "Fixing the login form");
    EXPECT_EQ(slurp(dir_ / "session-titles.json"),
              "{\n  \"s1\": {\n    \"title\": \"Fixing the login form\",\n    \"generated_ms\": 1800000000000,\n"
              "    \"user_msgs_at_generation\": 1\n  }\n}");
    auto again = TitleService::create(dir_ / "session-titles.json", clock);
    EXPECT_EQ(again->title_of("s1"), "Fixing the login form");
}

TEST_F(TitleServiceTest, UserNamesAndOldClosedConversationsAreSkipped) {
    const std::uint64_t old = clock.now_ms() - 40ull * 86'400'000;
    std::vector<NameCandidate> c;
    for (int i = 0; i < 25; ++i) c.push_back(candidate("old" + std::to_string(i), old - i));
    c.push_back(candidate("named", old, true, "Mon onglet"));
    c.push_back(candidate("dflt", old, true, " session-12 "));
    c.push_back(candidate("bad", old, true, "session-12a"));
    EXPECT_EQ(pass(c), 21u);
    for (int i = 20; i < 25; ++i) EXPECT_EQ(service->skip_reason("old" + std::to_string(i)), "untouched for more than 30 days");
    EXPECT_EQ(service->skip_reason("old19"), std::nullopt);
    EXPECT_EQ(service->skip_reason("named"), "renamed by the user");
    EXPECT_EQ(service->skip_reason("bad"), "renamed by the user");
    EXPECT_EQ(service->skip_reason("dflt"), std::nullopt);
    EXPECT_EQ(pass(c), 0u);
}

TEST_F(TitleServiceTest, ATitledSessionIsAskedAgainOnlyOnceGrownTenAndTripledAfterAnHour) {
    spit(dir_ / "session-titles.json", R"({"s":{"title":"T","generated_ms":1800000000000,"user_msgs_at_generation":5}})");
    excerpt.user_msgs = 15;
    EXPECT_EQ(pass({candidate("s", clock.now_ms(), true)}), 0u);
    EXPECT_EQ(service->skip_reason("s"), "titled less than an hour ago");
    clock.advance_ms(3'600'000);
    excerpt.user_msgs = 14;
    EXPECT_EQ(pass({candidate("s", clock.now_ms(), true)}), 0u);
    EXPECT_EQ(service->skip_reason("s"), "not grown enough since last title");
    excerpt.user_msgs = 15;
    EXPECT_EQ(pass({candidate("s", clock.now_ms(), true)}), 1u);
}

TEST_F(TitleServiceTest, LaunchBudgetKeepsItsLastFiveForActiveConversations) {
    std::vector<NameCandidate> quiet, active;
    for (int i = 0; i < 26; ++i) quiet.push_back(candidate("q" + std::to_string(i), clock.now_ms() - 1 - i, true));
    for (int i = 0; i < 6; ++i) active.push_back(candidate("a" + std::to_string(i), clock.now_ms() + 10 - i, true));
    EXPECT_EQ(pass(quiet), 25u);
    EXPECT_EQ(service->skip_reason("q25"), "launch budget spent (last 5 kept for conversations active this launch)");
    EXPECT_EQ(pass(active), 5u);
    EXPECT_EQ(service->skip_reason("a5"), "launch budget spent (30 calls)");
    EXPECT_EQ(service->calls(), 30u);
}

TEST_F(TitleServiceTest, WithoutClaudeNothingIsQueuedAndNoCallOfTheBudgetIsSpent) {
    runner->missing = true;
    std::vector<NameCandidate> c;
    for (int i = 0; i < 40; ++i) c.push_back(candidate("s" + std::to_string(i), clock.now_ms() + 1 + i, true));
    EXPECT_EQ(pass(c), 0u);
    EXPECT_EQ(service->calls(), 0u);
    EXPECT_EQ(service->skip_reason("s0"), "queue refused (unavailable this launch)");
    EXPECT_FALSE(queue.is_pending("title:s0"));
    // Installed later in the launch: the whole budget is still there.
    runner->missing = false;
    EXPECT_EQ(pass(c), 30u);
    EXPECT_EQ(service->calls(), 30u);
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(runner->mu);
        return runner->prompts.size() == 30;
    }));
}

TEST_F(TitleServiceTest, RejectedAnswerIsNotAskedAgainAndACorruptFileIsRewritten) {
    spit(dir_ / "session-titles.json", R"({"x":{"title":"X","user_msgs_at_generation":1}})");
    runner->answer = "one\ntwo";
    ASSERT_EQ(pass({candidate("s", clock.now_ms(), true)}), 1u);
    EXPECT_EQ(service->title_of("x"), std::nullopt);
    ASSERT_TRUE(test_support::eventually([&] { return !queue.is_pending("title:s"); }));
    clock.advance_ms(7'200'000);
    excerpt.user_msgs = 50;
    EXPECT_EQ(pass({candidate("s", clock.now_ms(), true)}), 0u);
    EXPECT_EQ(service->skip_reason("s"), "answer was not a valid title earlier this launch");
    runner->answer = "Good one";
    ASSERT_EQ(pass({candidate("t", clock.now_ms(), true)}), 1u);
    ASSERT_TRUE(test_support::eventually([&] { return service->title_of("t").has_value(); }));
    EXPECT_EQ(slurp(dir_ / "session-titles.json").find("\"x\""), std::string::npos);
}

} // namespace
