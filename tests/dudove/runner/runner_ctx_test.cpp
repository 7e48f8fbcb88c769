/*
 * Exercises how a Ctx answers questions about the installed Claude version: when it reuses the
 * kept check, when it runs the checker again, and what refusal follows. The fixture installs a
 * manual clock and a checker that counts its runs, so tests age the kept value by advancing the
 * clock and tell a reuse from a re-read by the count. The last test covers the date helper and
 * needs no Ctx.
 */
#include "runner/ctx.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "browser/sites.hpp"

namespace {

using dudove::runner::CheckMode;
using dudove::runner::ClaudeCheck;
using dudove::runner::Ctx;

struct CtxTest : ::testing::Test {
    void SetUp() override {
        ctx = Ctx::create(dudove::home::Home{"/nonexistent-home"}, "/bin/claude", "/bin/dudove");
        ctx->clock = &clock;
        // Reads `next` at each run, so assigning it changes nothing a test sees until the Ctx
        // checks again.
        ctx->checker = [this](const std::filesystem::path& bin, std::chrono::milliseconds limit) {
            EXPECT_EQ(bin, "/bin/claude");
            EXPECT_EQ(limit, std::chrono::seconds(3));
            ++runs;
            return next;
        };
    }

    // Declared before ctx, so destroyed after it: ctx holds a pointer to this clock.
    common::ManualClock clock;
    std::unique_ptr<Ctx> ctx;
    ClaudeCheck next{"2.1.300", true};
    int runs = 0;
};

TEST_F(CtxTest, StartsEmptyWithANullBrowser) {
    EXPECT_EQ(ctx->browser->backend_name(), "none");
    EXPECT_EQ(ctx->browser->state_dir(), "/nonexistent-home/browser");
    EXPECT_NE(ctx->quota, nullptr);
    EXPECT_NE(ctx->bus, nullptr);
    EXPECT_NE(ctx->approvals, nullptr);
    EXPECT_NE(ctx->index, nullptr);
    EXPECT_NE(ctx->generations, nullptr);
    EXPECT_EQ(runs, 0);
}

TEST_F(CtxTest, CachedModeChecksOnceWhateverTheAge) {
    EXPECT_EQ(ctx->claude_check_with(CheckMode::Cached), next);
    clock.advance_ms(3'600'000);
    next = {"9.9.9", true};
    EXPECT_EQ(ctx->claude_check().version, "2.1.300");
    EXPECT_EQ(runs, 1);
}

TEST_F(CtxTest, StaleOkValueIsReReadOnlyByTheFreshMode) {
    ctx->claude_check();
    // Exactly the age at which a value turns stale; FreshIfBlocked still keeps it because its ok
    // is true.
    clock.advance_ms(60'000);
    EXPECT_EQ(ctx->claude_check_with(CheckMode::FreshIfBlocked).version, "2.1.300");
    EXPECT_EQ(runs, 1);
    next = {"2.1.400", true};
    EXPECT_EQ(ctx->claude_check_with(CheckMode::Fresh).version, "2.1.400");
    EXPECT_EQ(runs, 2);
}

TEST_F(CtxTest, AYoungRefusalStandsUntilItIsStale) {
    next = {"2.1.100", false};
    ctx->claude_check();
    next = {"2.1.300", true};
    // One millisecond short of stale, so even Fresh reuses the refusal; the 1 ms added below
    // reaches 60,000 and the next question runs the checker.
    clock.advance_ms(59'999);
    for (auto mode : {CheckMode::Cached, CheckMode::Fresh, CheckMode::FreshIfBlocked})
        EXPECT_FALSE(ctx->claude_check_with(mode).ok);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ctx->claude_refusal(),
              "Claude Code est trop ancien sur cette machine (2.1.100, il faut au moins 2.1.270) : lance « Réparer » "
              "dans l'app");
    clock.advance_ms(1);
    EXPECT_EQ(ctx->claude_refusal(), std::nullopt);
    EXPECT_EQ(runs, 2);
}

TEST_F(CtxTest, RefusalsWithAnUnreadableVersion) {
    // The ok flag alone decides: a missing version is no refusal, and shows as "?" in the text.
    next = {std::nullopt, true};
    EXPECT_EQ(ctx->claude_refusal(), std::nullopt);
    EXPECT_EQ(dudove::runner::too_old_text({std::nullopt, false}),
              "Claude Code est trop ancien sur cette machine (?, il faut au moins 2.1.270) : lance « Réparer » dans "
              "l'app");
}

TEST_F(CtxTest, ASecondReaderGetsTheStaleValueWhileOneReReads) {
    ctx->claude_check();
    clock.advance_ms(120'000);
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    ctx->checker = [&](const std::filesystem::path&, std::chrono::milliseconds) {
        entered.set_value();
        release_future.wait();
        return ClaudeCheck{"2.1.500", true};
    };
    std::thread rereader([&] { EXPECT_EQ(ctx->claude_check_with(CheckMode::Fresh).version, "2.1.500"); });
    // Without this wait the main thread could become the re-reader and block on a release that
    // only it can give.
    entered.get_future().wait();
    EXPECT_EQ(ctx->claude_refusal_for_login(), std::nullopt);
    EXPECT_EQ(ctx->claude_check_with(CheckMode::Fresh).version, "2.1.300");
    release.set_value();
    rereader.join();
    EXPECT_EQ(ctx->claude_check().version, "2.1.500");
}

} // namespace

TEST(RunnerToday, LocalDateOrNothing) {
    std::string day = dudove::runner::today();
    ASSERT_EQ(day.size(), 10u) << day;
    EXPECT_EQ(day[4], '-');
    EXPECT_EQ(day[7], '-');
    const char* path = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer from getenv.
    std::string saved = path ? path : "";
    setenv("PATH", "/nonexistent-folder", 1);
    EXPECT_EQ(dudove::runner::today(), "");
    setenv("PATH", saved.c_str(), 1);
}
