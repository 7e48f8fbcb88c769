/*
 * Runs SQL over one SQLite handle. A Connection prepares each statement once and keeps it under
 * its text; a Query borrows it to bind, step and read, and hands it back reset when it dies. A
 * Query must therefore go before its Connection, and two live ones for the same text would drive
 * one statement. Transaction brackets such work and undoes it unless commit succeeds.
 */
#include "index/sqlite.hpp"

#include <sqlite3.h>

namespace dudove::index::sqlite {

Query::~Query() {
    // A moved-from Query holds null, so only the last owner resets the statement.
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // A reset keeps the bound values: uncleared, a parameter left unbound at the next use would
    // silently take the old one.
    sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int i, std::string_view text) {
    sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Query& Query::bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
}

Query& Query::bind_or_null(int i, std::optional<std::string_view> text) {
    if (!text) return bind_null(i);
    return bind(i, *text);
}

Query& Query::bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}

std::expected<bool, std::string> Query::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is read through the statement's own handle, so a Query needs no pointer to its
    // Connection.
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

std::expected<void, std::string> Query::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

std::int64_t Query::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Query::text(int col) const {
    // The text is asked for before its size: this call may convert the value, and the byte count
    // is that of the converted text. SQL NULL and an empty text both give an empty view; is_null
    // tells them apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

bool Query::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the handle, so callers must keep to one thread at
    // a time.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is copied first.
        std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    // Statements go before the handle: close_v2 would keep the connection half alive while one
    // remained.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

std::expected<Query, std::string> Connection::query(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) return Query(found->second);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(errmsg());
    }
    cache_.emplace(std::string(sql), stmt);
    return Query(stmt);
}

std::expected<void, std::string> Connection::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string error = message ? message : errmsg();
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

std::expected<void, std::string> Connection::busy_timeout_ms(int ms) {
    if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(errmsg());
    return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::string Connection::errmsg() const { return sqlite3_errmsg(db_); }

std::expected<Transaction, std::string> Transaction::begin(Connection& db) {
    if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    return Transaction(db);
}

Transaction::~Transaction() {
    // SQLite ends a transaction itself on some errors; autocommit is then back on and a ROLLBACK
    // would only fail.
    if (db_ && !sqlite3_get_autocommit(db_->raw())) (void)db_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
    auto done = db_->exec("COMMIT");
    // Only a successful COMMIT disarms the destructor; after a failed one, such as a busy
    // database, it still rolls back.
    if (done) db_ = nullptr;
    return done;
}

} // namespace dudove::index::sqlite
