#pragma once
// The daemon's one SQLite database, state.db at the root of the home: a full-text index of the
// agents' messages (a searchable copy of their messages.jsonl) and the journal of approval
// decisions. One connection per process, used under one mutex, and a second for its checkpoints;
// the agents' MCP servers open the same file through their own. A database that cannot be set up
// gives a degraded index ("hors service"): every operation then fails softly and the daemon goes
// on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/thread.hpp"
#include "base/home.hpp"

struct sqlite3;

namespace dudove::index {

namespace fs = std::filesystem;

inline constexpr std::string_view OUT_OF_SERVICE = "index de recherche hors service";

// One search or scroll result.
struct Hit {
    std::int64_t id = 0;
    std::string agent;
    std::string role;
    std::int64_t ms = 0;
    std::string source;
    std::string snippet; // the hit between « and »; empty for scroll results
    std::string text;    // masked and cut

    common::json::Ordered to_json() const;
    bool operator==(const Hit&) const = default;
};

// One decision on a tool use that waited for the owner.
struct ApprovalRecord {
    std::string id;
    std::string agent;
    std::string tool;
    std::string summary;
    std::string decision; // "allow", "deny" or "always"
    std::string outcome;
    std::string by;
    std::optional<std::string> sha;
    std::int64_t asked_ms = 0;
    std::int64_t decided_ms = 0;

    common::json::Ordered to_json() const;
    bool operator==(const ApprovalRecord&) const = default;
};

namespace sqlite {
class Connection;
}
class Checkpointer;

class Index {
public:
    // Never fails: a database that cannot be set up gives a degraded index. Its checkpoints run
    // on a thread started through `spawn`, off the callers that commit.
    static std::shared_ptr<Index> open(const fs::path& path, const common::Spawner& spawn = common::spawn_owned);
    // "state.db" in the home; the index then checks that an agent still exists before indexing.
    static std::shared_ptr<Index> open_home(const home::Home& home);

    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    bool degraded() const { return !db_; }
    const fs::path& path() const { return path_; }

    std::expected<std::int64_t, std::string> count();
    // The new row id, or nothing when the message was not indexed (never an error: logged).
    std::optional<std::int64_t> insert_owned(std::string_view agent, std::optional<std::int64_t> created_ms,
                                             std::string_view role, std::string_view text, std::int64_t ms,
                                             std::string_view source);
    // The number of messages deleted.
    std::expected<std::int64_t, std::string> purge_agent(std::string_view agent);
    // Before a new agent's first message: rows a deleted agent of the same id left would show in
    // the new one's history. Failures are logged, their lines headed by `tag`.
    void purge_namesake(std::string_view agent, std::string_view tag = {});
    std::expected<std::vector<Hit>, std::string> search(std::string_view query, std::optional<std::string_view> agent,
                                                        std::size_t limit);
    std::expected<std::vector<Hit>, std::string> scroll(std::optional<std::string_view> agent, std::int64_t id,
                                                        std::size_t before, std::size_t after);
    // Imports the existing message logs once, while no message is indexed; the number imported.
    std::int64_t backfill(const home::Home& home);
    // At each start: the lines at the end of each log that a kill kept out of the index (written
    // to the log, not yet indexed) are indexed now; the number added.
    std::int64_t catch_up(const home::Home& home);

    std::expected<void, std::string> record_approval(ApprovalRecord record);
    std::expected<std::vector<ApprovalRecord>, std::string> approvals_since(std::int64_t ms, std::size_t limit);
    std::expected<std::vector<ApprovalRecord>, std::string> approvals_journal(std::optional<std::string_view> agent,
                                                                              std::size_t limit);

    Index(std::unique_ptr<sqlite::Connection> db, fs::path path, std::optional<home::Home> home);

private:
    std::mutex mu_;
    std::unique_ptr<sqlite::Connection> db_;
    std::unique_ptr<Checkpointer> checkpoints_; // after db_: gone before it closes
    fs::path path_;
    std::optional<home::Home> home_;
};

// Nothing when the agent is alive; else why not ("agent supprimé", "config de l'agent illisible",
// "agent recréé sous le même identifiant"). Without a home every agent counts as alive.
std::optional<std::string> owner_alive(const home::Home* home, std::string_view agent,
                                       std::optional<std::int64_t> created_ms);

// The user's words as a conjunction of quoted FTS5 phrases, so no typed operator or syntax
// reaches the FTS5 parser.
std::expected<std::string, std::string> fts_query(std::string_view query);
// A passage that FTS5 matched in a stored text: where it starts (in characters) and its text.
struct Match {
    std::size_t at = 0;
    std::string text;
    bool operator==(const Match&) const = default;
};

// The first passage FTS5 matched, read from `highlighted`: `stored` as highlight() gives it, each
// match between « and ». Nothing when no match starts inside `stored`.
std::optional<Match> first_match(std::string_view stored, std::string_view highlighted);

// The first passage where a query word occurs, the word between « and ». When no word occurs with
// only its case folded, the passage of `match` instead: what the tokenizer matched with its accents
// folded ("ete" in "été").
std::string make_snippet(std::string_view text, std::string_view query,
                         const std::optional<Match>& match = std::nullopt);

} // namespace dudove::index
