#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "runner/sessions.hpp"
#include "runner_fixture.hpp"

namespace {

using namespace runner_test;
using test_support::slurp;
using test_support::spit;
namespace fs = std::filesystem;

class RunnerSessions : public RunnerFixture {
protected:
    fs::path file() const { return runner::sessions_path(home_, agent_); }
    std::mutex lock_;
};

TEST_F(RunnerSessions, MissingFileReadsEmptyAndTheFirstWriteCreatesIt) {
    auto empty = runner::read_sessions(home_, agent_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, runner::Sessions{});
    runner::edit_sessions(home_, agent_, lock_, [](runner::Sessions& s) {
        s.current = "s1";
        s.lineage = {"s0", "s1"};
        s.renewals.push_back({"s0", 1700, "summaries/1700.md", 150000, 200000});
    });
    EXPECT_EQ(slurp(file()), "{\n"
                             "  \"current\": \"s1\",\n"
                             "  \"lineage\": [\n    \"s0\",\n    \"s1\"\n  ],\n"
                             "  \"since_review\": 0,\n"
                             "  \"renewals\": [\n    {\n"
                             "      \"from_session\": \"s0\",\n"
                             "      \"at_ms\": 1700,\n"
                             "      \"summary_file\": \"summaries/1700.md\",\n"
                             "      \"context_tokens\": 150000,\n"
                             "      \"window\": 200000\n"
                             "    }\n  ]\n}");
    EXPECT_EQ(test_support::mode_of(file()), 0600u);
    // Written through the atomic writer: no temporary is left beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path())) entries += e.path().filename().string().find("tmp") != std::string::npos;
    EXPECT_EQ(entries, 0u);
}

TEST_F(RunnerSessions, ReadFailuresAreTheirOwnTexts) {
    struct Case {
        const char* bytes;
        const char* starts;
    } cases[] = {
        {"{", "sessions.json illisible : "},
        {R"({"current":"a","current":"b"})", "sessions.json illisible : "},
        {R"({"since_review":-1})", "sessions.json illisible : "},
        {R"({"renewals":[{"at_ms":1,"summary_file":"x","context_tokens":1}]})", "sessions.json illisible : "},
        {R"({"lineage":"a"})", "sessions.json illisible : "},
    };
    for (const auto& c : cases) {
        spit(file(), c.bytes);
        auto read = runner::read_sessions(home_, agent_);
        ASSERT_FALSE(read) << c.bytes;
        EXPECT_TRUE(read.error().text.starts_with(c.starts)) << read.error();
    }
    spit(file(), R"({"current":null,"other":1,"carry_summary":"r"})");
    auto ok = runner::read_sessions(home_, agent_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->carry_summary, "r");
}

TEST_F(RunnerSessions, AnUnreadableFileIsNeverOverwritten) {
    test_support::LogCapture logs;
    spit(file(), "{pas du json");
    runner::edit_sessions(home_, agent_, lock_, [](runner::Sessions& s) { s.since_review = 4; });
    EXPECT_EQ(slurp(file()), "{pas du json");
    EXPECT_EQ(logs.count("sessions.json gardé tel quel — écriture sautée"), 1u);
}

TEST_F(RunnerSessions, StartRestoresTheSessionAndTheReviewCountIsSaved) {
    spit(file(), R"({"current":"abc","lineage":["abc"],"since_review":2,"renewals":[]})");
    auto& r = start();
    EXPECT_EQ(r.session_id(), "abc");
    r.save_since_review(5);
    auto read = runner::read_sessions(home_, agent_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->since_review, 5u);
    EXPECT_EQ(read->lineage, std::vector<std::string>{"abc"});
}

// Counts given faster than the file is rewritten: the last one is what the file keeps, and a stop
// waits for it.
TEST_F(RunnerSessions, CountsSavedLaterEndWithTheLastOneAndAStopWaitsForIt) {
    spit(file(), R"({"current":"abc","lineage":["abc"],"since_review":2,"renewals":[]})");
    auto& r = start();
    for (std::uint32_t n = 1; n <= 40; ++n) r.save_since_review_later(n);
    settle();
    auto read = runner::read_sessions(home_, agent_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->since_review, 40u);
    EXPECT_EQ(read->current, "abc");
}

TEST_F(RunnerSessions, ConcurrentEditsAreSerialised) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                runner::edit_sessions(home_, agent_, lock_, [](runner::Sessions& s) { ++s.since_review; });
        });
    threads.clear();
    EXPECT_EQ(runner::read_sessions(home_, agent_)->since_review, 100u);
}

class TranscriptCarry : public RunnerFixture {
protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        machine_ = dir_ / "machine-claude";
        setenv("CLAUDE_CONFIG_DIR", machine_.c_str(), 1);
        account_ = home_.root / "accounts" / "perso";
        workspace_ = home_.agent_dir(agent_) / "workspace";
        rel_ = fs::path("projects") / claude_cli_name() / "s1.jsonl";
    }
    void TearDown() override {
        unsetenv("CLAUDE_CONFIG_DIR");
        RunnerFixture::TearDown();
    }
    std::string claude_cli_name() const {
        std::string out = workspace_.string();
        for (char& c : out)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        return out;
    }
    void put(const fs::path& folder, const std::string& bytes, int age_s) {
        fs::create_directories((folder / rel_).parent_path());
        spit(folder / rel_, bytes);
        fs::last_write_time(folder / rel_, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    }
    std::size_t trashed() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(home_.trash_dir())) n += e.path().filename().string().starts_with("transcript-");
        return n;
    }

    fs::path machine_, account_, workspace_, rel_;
};

TEST_F(TranscriptCarry, TheNewestCopyReplacesAnOlderOneWhichGoesToTheTrash) {
    put(machine_, "récent", 10);
    put(account_, "ancien", 100);
    runner::carry_transcript(home_, workspace_, "s1", account_);
    EXPECT_EQ(slurp(account_ / rel_), "récent");
    EXPECT_EQ(test_support::mode_of(account_ / rel_), 0600u);
    EXPECT_EQ(trashed(), 1u);
    EXPECT_EQ(slurp(machine_ / rel_), "récent"); // the source stays
}

TEST_F(TranscriptCarry, NothingMovesWhenTheTargetHoldsTheNewest) {
    put(machine_, "ancien", 100);
    put(account_, "récent", 10);
    runner::carry_transcript(home_, workspace_, "s1", account_);
    EXPECT_EQ(slurp(account_ / rel_), "récent");
    EXPECT_EQ(trashed(), 0u);
}

TEST_F(TranscriptCarry, ALinkIsNoCopyAndTheMachineFolderIsTheDefaultTarget) {
    put(account_, "vrai", 10);
    fs::create_directories((machine_ / rel_).parent_path());
    fs::create_symlink(dir_ / "nowhere", machine_ / rel_);
    runner::carry_transcript(home_, workspace_, "s1", std::nullopt);
    ASSERT_FALSE(fs::is_symlink(machine_ / rel_));
    EXPECT_EQ(slurp(machine_ / rel_), "vrai");
}

TEST_F(TranscriptCarry, NoCopyAnywhereMeansANewSession) {
    test_support::LogCapture logs;
    runner::carry_transcript(home_, workspace_, "s1", account_);
    EXPECT_EQ(logs.count("reprise : aucun transcript de cette session — session neuve"), 1u);
    EXPECT_FALSE(fs::exists(account_ / rel_));
}

} // namespace
