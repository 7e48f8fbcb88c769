#include "index/checkpointer.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "index/index.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dudove::index::CHECKPOINT_PAGES;
using dudove::index::Index;
using ::testing::HasSubstr;

// A thread the test lets go when it chooses; until then its body has not begun.
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the stop came first.
    bool wait(const std::stop_token& stop) {
        std::unique_lock lock(mu_);
        return cv_.wait(lock, stop, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

// The length of the log, in pages, that a commit of the test's own connection finds: a log that a
// complete checkpoint emptied starts again from its first page.
class Probe {
public:
    explicit Probe(const fs::path& db) {
        EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // This hook in place of SQLite's own: the probe never checkpoints.
        sqlite3_wal_hook(
            db_,
            [](void* self, sqlite3*, const char*, int pages) {
                static_cast<Probe*>(self)->pages_ = pages;
                return SQLITE_OK;
            },
            this);
        EXPECT_EQ(sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS probe(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~Probe() { sqlite3_close(db_); }
    int pages() {
        EXPECT_EQ(sqlite3_exec(db_, "INSERT INTO probe VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
        return pages_;
    }

private:
    sqlite3* db_ = nullptr;
    int pages_ = -1;
};

class CheckpointTest : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto created = dudove::store::create(home_, {.name = "Alpha", .role = "r", .model = {}, .soul = {}});
        ASSERT_TRUE(created) << created.error();
        agent_ = *created;
    }
    fs::path db() const { return home_.root / "state.db"; }
    std::uintmax_t db_size() const { return fs::file_size(db()); }

    // Messages until the log holds more than a checkpoint's worth of pages (or a checkpoint
    // emptied it on the way); how many.
    int fill_past_threshold(Index& index, Probe& probe) {
        std::string text;
        for (int w = 0; w < 300; ++w) text += "mot" + std::to_string(w) + " ";
        int n = 0;
        for (int last = 0; n < 20'000; ++n) {
            EXPECT_TRUE(index.insert_owned(agent_.id, agent_.created_ms, "user", text + std::to_string(n), n, "turn"));
            const int pages = probe.pages();
            if (pages > CHECKPOINT_PAGES || pages < last) return n + 1;
            last = pages;
        }
        ADD_FAILURE() << "the log never reached " << CHECKPOINT_PAGES << " pages";
        return n;
    }

    dudove::store::AgentConfig agent_;
    test_support::LogCapture log_;
};

// The commit that takes the log past its threshold does not checkpoint it: that waits for the
// index's thread, started once, which empties the whole log while nothing writes.
TEST_F(CheckpointTest, CommitsLeaveTheCheckpointToTheIndexThread) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> started{0};
    const common::Spawner held = [&](std::string name, std::function<void(std::stop_token)> body) {
        EXPECT_EQ(name, "index-checkpoint");
        ++started;
        return std::expected<std::jthread, std::string>(std::jthread([gate, body](std::stop_token stop) {
            if (gate->wait(stop)) body(stop);
        }));
    };
    auto index = Index::open(db(), held);
    ASSERT_FALSE(index->degraded());
    Probe probe(db());
    const auto before = db_size();

    const int inserted = fill_past_threshold(*index, probe);
    EXPECT_GT(probe.pages(), CHECKPOINT_PAGES);
    EXPECT_EQ(db_size(), before) << "a commit copied the log into the database itself";
    EXPECT_EQ(started.load(), 1);

    gate->open();
    // Commits go on meanwhile, as they would: a checkpoint they overtook is taken again.
    int more = 0;
    EXPECT_TRUE(test_support::eventually([&] {
        EXPECT_TRUE(index->insert_owned(agent_.id, agent_.created_ms, "user", "encore", ++more, "turn"));
        return probe.pages() < CHECKPOINT_PAGES;
    })) << "the log was never emptied";
    EXPECT_GT(db_size(), before);
    EXPECT_EQ(started.load(), 1);
    index.reset();
    EXPECT_EQ(Index::open(db())->count(), inserted + more);
}

// Without a thread the commit checkpoints, as SQLite's own would: the log never outgrows its
// threshold.
TEST_F(CheckpointTest, WithoutAThreadTheCommitCheckpoints) {
    const common::Spawner none = [](std::string, std::function<void(std::stop_token)>) {
        return std::expected<std::jthread, std::string>(
            std::unexpected(std::string("Resource temporarily unavailable")));
    };
    auto index = Index::open(db(), none);
    Probe probe(db());
    const auto before = db_size();

    const int inserted = fill_past_threshold(*index, probe);
    EXPECT_LT(probe.pages(), CHECKPOINT_PAGES);
    EXPECT_GT(db_size(), before);
    EXPECT_THAT(log_.text(), HasSubstr("state.db : fil des points de contrôle non lancé — point de contrôle dans "
                                       "l'écriture error=\"Resource temporarily unavailable\""));
    EXPECT_EQ(index->count(), inserted);
}

} // namespace
