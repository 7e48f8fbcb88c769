#pragma once
// A thin owner of one SQLite connection and its prepared statements. Statements are prepared
// once and kept; each use goes through a `Query`, which binds values as parameters and resets
// the statement when it goes out of scope, so no read snapshot outlives its caller.
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace dudove::index::sqlite {

class Query {
public:
    explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Query();
    Query(Query&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query& operator=(Query&&) = delete;

    // Parameters count from 1. Texts are copied by SQLite.
    Query& bind(int i, std::string_view text);
    Query& bind(int i, std::int64_t value);
    Query& bind_or_null(int i, std::optional<std::string_view> text);
    Query& bind_null(int i);

    // True while a row is ready; an error carries SQLite's message.
    std::expected<bool, std::string> step();
    // Runs to the end, ignoring rows.
    std::expected<void, std::string> run();

    std::int64_t int64(int col) const;
    std::string_view text(int col) const; // valid until the next step
    bool is_null(int col) const;

private:
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // Opens read-write, creating the file when missing. The error is SQLite's message.
    static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement from the cache, prepared on first use.
    std::expected<Query, std::string> query(std::string_view sql);
    // Runs a batch of statements without parameters.
    std::expected<void, std::string> exec(const std::string& sql);
    std::expected<void, std::string> busy_timeout_ms(int ms);
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    std::string errmsg() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
};

// A deferred transaction rolled back unless committed.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Connection& db);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    std::expected<void, std::string> commit();

private:
    explicit Transaction(Connection& db) : db_(&db) {}
    Connection* db_;
};

} // namespace dudove::index::sqlite
