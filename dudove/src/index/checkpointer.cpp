#include "index/checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

#include "common/log.hpp"
#include "index/sqlite.hpp"

namespace dudove::index {

namespace log = common::log;

namespace {

// A connection that has read the database once: SQLite opens the log at a connection's first read,
// and a checkpoint through one that never read finds no log and does nothing.
std::expected<std::unique_ptr<sqlite::Connection>, std::string> opened_log(const std::string& path) {
    auto db = sqlite::Connection::open(path);
    if (!db) return db;
    auto mode = (*db)->query("PRAGMA journal_mode");
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto row = mode->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || mode->text(0) != "wal") return std::unexpected(std::string("pas de journal WAL"));
    auto read = (*db)->query("SELECT count(*) FROM sqlite_master");
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto done = read->run(); !done) return std::unexpected(std::move(done.error()));
    return db;
}

} // namespace

std::unique_ptr<Checkpointer> Checkpointer::attach(sqlite::Connection& writer, const std::string& path,
                                                   common::Spawner spawn, int pages) {
    auto own = opened_log(path);
    if (!own) {
        log::warn("state.db : points de contrôle laissés aux écritures", {{"error", own.error()}});
        return nullptr;
    }
    std::unique_ptr<Checkpointer> checkpointer(
        new Checkpointer(writer.raw(), std::move(*own), std::move(spawn), pages));
    // Replaces SQLite's automatic checkpoint, which is this same hook.
    sqlite3_wal_hook(writer.raw(), &Checkpointer::on_commit, checkpointer.get());
    return checkpointer;
}

Checkpointer::Checkpointer(sqlite3* writer, std::unique_ptr<sqlite::Connection> own, common::Spawner spawn, int pages)
    : writer_(writer), own_(std::move(own)), spawn_(std::move(spawn)), pages_(pages) {}

Checkpointer::~Checkpointer() {
    sqlite3_wal_autocheckpoint(writer_, pages_);
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    if (pages >= checkpointer->pages_) checkpointer->ask(db, name);
    return SQLITE_OK;
}

void Checkpointer::ask(sqlite3* db, const char* name) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
        auto started = spawn_("index-checkpoint", [this](std::stop_token stop) { run(stop); });
        if (!started) {
            lock.unlock();
            log::warn("state.db : fil des points de contrôle non lancé — point de contrôle dans l'écriture",
                      {{"error", started.error()}});
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            return;
        }
        thread_ = std::move(*started);
    }
    wanted_ = true;
    wake_.notify_one();
}

void Checkpointer::run(const std::stop_token& stop) {
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (!wake_.wait(lock, stop, [this] { return wanted_; })) return;
            wanted_ = false;
        }
        // Busy only while another process checkpoints the same file: the next commit asks again.
        const int rc = sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log::warn("state.db : point de contrôle échoué", {{"error", own_->errmsg()}});
    }
}

} // namespace dudove::index
