#pragma once
// The WAL checkpoints of a connection that commits on its callers' time. SQLite's own runs inside
// the commit that takes the log past its threshold and syncs the log and the database there:
// some 10 ms once every few hundred messages, paid by whoever posted that message. Here such a
// commit only wakes a thread of the index, which checkpoints through a second connection while
// writers go on (a passive checkpoint: it never waits for them, nor they for it).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/thread.hpp"

struct sqlite3;

namespace dudove::index {

namespace sqlite {
class Connection;
}

// The log's length, in pages, from which a commit asks for a checkpoint: SQLite's own default.
inline constexpr int CHECKPOINT_PAGES = 1000;

class Checkpointer {
public:
    // Takes `writer`'s checkpoints over, or leaves them to SQLite (nothing returned) when no
    // second connection to `path` opens. The thread starts at the first checkpoint asked for; one
    // that cannot start leaves that checkpoint to the commit, as SQLite would.
    static std::unique_ptr<Checkpointer> attach(sqlite::Connection& writer, const std::string& path,
                                                common::Spawner spawn = common::spawn_owned,
                                                int pages = CHECKPOINT_PAGES);
    // Hands the checkpoints back to SQLite and joins the thread.
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

private:
    Checkpointer(sqlite3* writer, std::unique_ptr<sqlite::Connection> own, common::Spawner spawn, int pages);
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void ask(sqlite3* db, const char* name);
    void run(const std::stop_token& stop);

    sqlite3* writer_;
    std::unique_ptr<sqlite::Connection> own_; // the thread's alone once it runs
    common::Spawner spawn_;
    int pages_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    bool wanted_ = false;
    std::jthread thread_;
};

} // namespace dudove::index
