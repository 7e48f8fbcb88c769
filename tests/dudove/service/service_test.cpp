#include "service/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove::service;

class ServiceTest : public store_test::HomeFixture {
protected:
    fs::path logs() const { return home_.logs_dir(); }
};

// ---- lock, limits, token, dudove.json ----

TEST_F(ServiceTest, SecondLockOnTheSameHomeIsRefused) {
    auto first = acquire_lock(home_);
    ASSERT_TRUE(first) << first.error();
    auto second = acquire_lock(home_);
    ASSERT_FALSE(second);
    fs::path lock = home_.run_dir() / "dudove.lock";
    EXPECT_EQ(second.error().text, "kestrune-dudove tourne déjà (verrou " + lock.string() + ") : Resource temporarily unavailable");
    *first = {};
    EXPECT_TRUE(acquire_lock(home_));
}

TEST_F(ServiceTest, MovingTheLockFileOrTheRunFolderAwayDoesNotFreeTheHome) {
    auto first = acquire_lock(home_);
    ASSERT_TRUE(first) << first.error();
    const fs::path lock = home_.run_dir() / "dudove.lock";
    const std::string refusal =
        "kestrune-dudove tourne déjà (verrou " + lock.string() + ") : Resource temporarily unavailable";

    fs::rename(lock, home_.root / "moved.lock");
    auto second = acquire_lock(home_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, refusal);

    fs::rename(home_.run_dir(), home_.root / "run.old");
    fs::create_directory(home_.run_dir());
    auto third = acquire_lock(home_);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text, refusal);

    *first = {};
    EXPECT_TRUE(acquire_lock(home_));
}

TEST(NofileTarget, RaisesTowardsFourThousandNeverLowers) {
    EXPECT_EQ(nofile_target(256, 1024), std::optional<rlim_t>(1024));
    EXPECT_EQ(nofile_target(256, RLIM_INFINITY), std::optional<rlim_t>(4096));
    EXPECT_EQ(nofile_target(256, 100000), std::optional<rlim_t>(4096));
    EXPECT_EQ(nofile_target(10000, RLIM_INFINITY), std::nullopt);
    EXPECT_EQ(nofile_target(4096, 4096), std::nullopt);
    EXPECT_EQ(nofile_target(RLIM_INFINITY, RLIM_INFINITY), std::nullopt);
}

TEST(Token, NewTokensAreTwoVersionFourUuids) {
    std::string a = new_token(), b = new_token();
    EXPECT_TRUE(valid_token(a));
    EXPECT_NE(a, b);
    for (std::size_t half : {0u, 32u}) {
        EXPECT_EQ(a[half + 12], '4');
        EXPECT_NE(std::string("89ab").find(a[half + 16]), std::string::npos);
    }
    EXPECT_FALSE(valid_token(std::string(63, 'a')));
    EXPECT_FALSE(valid_token(std::string(63, 'a') + "A"));
    EXPECT_FALSE(valid_token(std::string(63, 'a') + "g"));
}

TEST_F(ServiceTest, InfoIsWrittenInFieldOrderPrivatelyWithoutNewline) {
    DudoveInfo info{8123, std::string(64, 'f'), "2.8.117", 4242};
    ASSERT_TRUE(write_info(home_, info));
    fs::path path = home_.root / "dudove.json";
    EXPECT_EQ(slurp(path), "{\n  \"port\": 8123,\n  \"token\": \"" + std::string(64, 'f') +
                               "\",\n  \"version\": \"2.8.117\",\n  \"pid\": 4242\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_info(home_), info);
}

TEST(ParseInfo, AcceptsTheObjectOrTheArrayAndNothingElse) {
    const std::string t(64, 'a');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"pid":1,"port":80,"token":")" + t + R"(","version":"x","extra":[1]})", true},
        {R"([80,")" + t + R"(","x",1])", true},
        {R"({"port":80,"token":"t","version":"x"})", false},
        {R"({"port":80.0,"token":"t","version":"x","pid":1})", false},
        {R"({"port":70000,"token":"t","version":"x","pid":1})", false},
        {R"({"port":-1,"token":"t","version":"x","pid":1})", false},
        {R"({"port":80,"token":5,"version":"x","pid":1})", false},
        {R"({"port":80,"token":"t","version":"x","pid":4294967296})", false},
        {R"([80,"t","x"])", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_info(c.text).has_value(), c.ok) << c.text;
}

TEST_F(ServiceTest, TokenSurvivesOnlyWhenWellFormed) {
    const std::string good(64, 'c');
    ASSERT_TRUE(write_info(home_, {1, good, "2.8.117", 1}));
    EXPECT_EQ(load_or_new_token(home_), good);

    for (std::string bad : {std::string(63, 'c'), std::string(63, 'c') + "C"}) {
        ASSERT_TRUE(write_info(home_, {1, bad, "2.8.117", 1}));
        std::string token = load_or_new_token(home_);
        EXPECT_TRUE(valid_token(token));
        EXPECT_NE(token.substr(0, 63), bad.substr(0, 63));
    }
    fs::remove(home_.root / "dudove.json");
    EXPECT_TRUE(valid_token(load_or_new_token(home_)));
}

TEST_F(ServiceTest, AnUnreadableInfoFileReadsAsNoInformation) {
    // A folder in its place opens but cannot be read: that is a read error, not a crash.
    fs::create_directory(home_.root / "dudove.json");
    EXPECT_EQ(load_info(home_), std::nullopt);
    EXPECT_TRUE(valid_token(load_or_new_token(home_)));
}

// ---- log filter ----

TEST(LogFilterShape, DropsLibraryTargetsAndSpansThenPinsThemAtWarn) {
    const std::string pins = ",curl=warn,openssl=warn";
    struct Case {
        std::optional<std::string_view> in;
        std::string out;
    } cases[] = {
        {std::nullopt, "info"},
        {"", "info"},
        {" , ,", "info"},
        {"debug", "debug"},
        {"curl=trace", "info"},
        {"curl_multi = debug", "info"},
        {"openssl::ssl=trace,warn", "warn"},
        {"debug, [span]=trace , dudove = warn", "debug,dudove = warn"},
        {"{field=1},error", "error"},
        {"dudove", "dudove"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_filter(c.in), c.out + pins) << (c.in ? *c.in : "(absent)");
}

TEST(LogFilterParse, LevelsAndTargets) {
    auto f = parse_filter("debug,curl=warn, openssl = ERROR");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->global, spdlog::level::debug);
    ASSERT_EQ(f->targets.size(), 2u);
    EXPECT_EQ(f->targets[1], std::make_pair(std::string("openssl"), spdlog::level::err));

    for (const char* bad : {"verbose", "dudove=loud", "=debug", "info,x="}) EXPECT_FALSE(parse_filter(bad)) << bad;
    EXPECT_TRUE(parse_filter(log_filter(std::nullopt)));
}

// ---- daily files ----

spdlog::details::log_msg msg_at(std::chrono::system_clock::time_point t, std::string_view text) {
    return spdlog::details::log_msg(t, spdlog::source_loc{}, "dudove", spdlog::level::info, text);
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

TEST_F(ServiceTest, DailyFilesFollowTheUtcDayAndKeepFourteen) {
    for (int d = 1; d <= 15; ++d) spit(logs() / fmt::format("dudove.log.2026-01-{:02}", d), "old\n");
    spit(logs() / "dudove.stdout.log", "launchd\n");

    auto sink = DailyFileSink::open(logs(), LOG_FILES, utc(2026, 3, 1, 23));
    ASSERT_TRUE(sink) << sink.error();
    sink.value()->set_pattern("%v");
    sink.value()->log(msg_at(utc(2026, 3, 1, 23), "late"));
    sink.value()->log(msg_at(utc(2026, 3, 2, 0) - std::chrono::seconds(1), "last second"));
    sink.value()->log(msg_at(utc(2026, 3, 2, 0), "next day"));

    EXPECT_EQ(slurp(logs() / "dudove.log.2026-03-01"), "late\nlast second\n");
    EXPECT_EQ(slurp(logs() / "dudove.log.2026-03-02"), "next day\n");
    std::vector<std::string> daily;
    for (const auto& e : fs::directory_iterator(logs()))
        if (e.path().filename().string().starts_with("dudove.log.")) daily.push_back(e.path().filename().string());
    std::sort(daily.begin(), daily.end());
    ASSERT_EQ(daily.size(), 14u);
    EXPECT_EQ(daily.front(), "dudove.log.2026-01-04");
    EXPECT_TRUE(fs::exists(logs() / "dudove.stdout.log"));
}

TEST_F(ServiceTest, AppenderReportsAFolderItCannotUse) {
    auto r = log_appender(home_.root / "missing");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("journal \"" + (home_.root / "missing").string() + "\": ")) << r.error();
}

TEST_F(ServiceTest, DroppingTheGuardWritesOutQueuedLines) {
    auto sink = log_appender(logs());
    ASSERT_TRUE(sink);
    fs::path file = sink.value()->current_file();
    auto nb = non_blocking(*sink);
    nb.logger->set_pattern("%v");
    for (int i = 0; i < 2000; ++i) nb.logger->info("ligne {}", i);
    nb.guard.reset();
    std::string text = slurp(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
    EXPECT_TRUE(text.ends_with("ligne 1999\n"));
}

TEST_F(ServiceTest, LinesFromManyThreadsComeWholeInTheirOrderAndLateOnesInPlace) {
    auto sink = log_appender(logs());
    ASSERT_TRUE(sink);
    fs::path file = sink.value()->current_file();
    auto nb = non_blocking(*sink);
    nb.logger->set_pattern("%v");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) nb.logger->info("fil {} ligne {}", t, i);
        });
    for (auto& t : threads) t.join();
    nb.guard.reset();
    nb.logger->info("après l'arrêt");

    std::istringstream text(slurp(file));
    std::vector<int> next(4, 0);
    std::string line, last;
    for (int t, i; std::getline(text, line); last = line) {
        if (std::sscanf(line.c_str(), "fil %d ligne %d", &t, &i) != 2) continue;
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    EXPECT_EQ(next, std::vector<int>(4, 500));
    EXPECT_EQ(last, "après l'arrêt");
}

// ---- log tail ----

TEST_F(ServiceTest, TailOfAMissingOrEmptyFolder) {
    auto missing = tail_logs(home_.root / "nope", std::nullopt, 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("journaux illisibles : ")) << missing.error();
    auto empty = tail_logs(logs(), std::nullopt, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(ServiceTest, TailReadsTheNewestFileAndSplitsLines) {
    spit(logs() / "dudove.log.2026-03-01", "old\n");
    spit(logs() / "dudove.log.2026-03-02", "a\r\nb\n\nlast key=Zq8vW2mK9pL4xR7tY3nB6cD1fG5hJ0sA");
    spit(logs() / "dudove.stdout.log", "zzz\n");
    auto lines = tail_logs(logs(), std::nullopt, 10);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "", "last «…masqué…»"}));
}

TEST_F(ServiceTest, TailCountsAndFiltersByAgent) {
    std::string text;
    for (int i = 0; i < 700; ++i) text += fmt::format("l{} agent={}\n", i, i % 7 ? "alpha" : "beta");
    spit(logs() / "dudove.log.2026-03-01", text);
    auto all = tail_logs(logs(), "alpha", 1000);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 500u);
    EXPECT_EQ(all->back(), "l699 agent=alpha");
    auto one = tail_logs(logs(), std::nullopt, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{"l699 agent=alpha"});
    auto three = tail_logs(logs(), "beta", 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (std::vector<std::string>{"l679 agent=beta", "l686 agent=beta", "l693 agent=beta"}));
}

// Files at and just past the 2 MiB window: the cut line is dropped, a line start is kept.
TEST_F(ServiceTest, TailWindowEdges) {
    constexpr std::size_t MiB2 = 2 * 1024 * 1024;
    struct Case {
        std::string_view head;
        std::size_t size;
        std::string_view first;
    } cases[] = {
        {"first\n", MiB2, "first"},       // read whole
        {"Xfirst\n", MiB2 + 1, "zzzzz"},  // first byte dropped, then its cut line
        {"\nfirst\n", MiB2 + 1, "first"}, // the window opens at a line start
        {"ab\nfirst\n", MiB2 + 2, "first"},
        {"a\nfirst\n", MiB2 + 2, "first"},
    };
    for (const auto& c : cases) {
        std::string content(c.head);
        content += std::string(c.size - content.size() - 1, 'z') + "\n";
        spit(logs() / "dudove.log.2026-03-01", content);
        auto lines = tail_logs(logs(), std::nullopt, 500);
        ASSERT_TRUE(lines);
        ASSERT_FALSE(lines->empty()) << c.head;
        EXPECT_EQ(lines->front().substr(0, 5), c.first) << c.head;
        EXPECT_EQ(lines->back().size(), c.size - c.head.size() - 1) << c.head;
    }
}

TEST(MentionsAgent, QuotedAndPlainForms) {
    struct Case {
        std::string_view line, id;
        bool match;
    } cases[] = {
        {R"(tour agent="alpha" x=1)", "alpha", true},
        {R"(agent="alpha")", "alpha", true},
        {R"(subagent="alpha")", "alpha", false},
        {R"(x agent="alpha-2")", "alpha", false},
        {"x agent=alpha", "alpha", true},
        {"x agent=alpha y=2", "alpha", true},
        {"x agent=alpha-2", "alpha", false},
        {"x agent=alpha", "alph", false},
        {"x subagent=alpha", "alpha", false},
        {"x agent=alpha,", "alpha", true},
        {"sub agent=beta agent=alpha", "alpha", true},
        {"nothing here", "alpha", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_agent(c.line, c.id), c.match) << c.line << " / " << c.id;
}

} // namespace
