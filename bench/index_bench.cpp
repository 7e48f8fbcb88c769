// Cost of the search index against raw SQLite on the same data: posting a message (log append,
// index insert, bus publish), a search with snippets and a scroll page, on 100 000 and 1 000 000
// messages across 50 agents. Each size is built in /tmp, imported by the daemon's own backfill,
// then measured in a fresh process so that its memory is the daemon's steady state, not the
// import's.
//
//   bench_index_bench [sizes…]      default: 100000 1000000
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "common/json.hpp"
#include "events/bus.hpp"
#include "events/message_log.hpp"
#include "events/msg.hpp"
#include "base/home.hpp"
#include "index/checkpointer.hpp"
#include "index/index.hpp"
#include "index/sqlite.hpp"
#include "store/store.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dudove::home::Home;

constexpr int AGENTS = 50;
// The search queries in measure pick words by fixed index, up to 15 000, so this must stay above
// that.
constexpr int VOCABULARY = 20'000;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Returns what follows the colon, padding and unit included, or "?" when no line starts with
// `key`.
std::string status_field(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return line.substr(line.find(':') + 1);
    return "?";
}

// strtol skips the leading blanks and stops at the unit, so "  5120 kB" gives 5120; the "?" of an
// absent field gives 0.
long rss_kb(const char* key) { return std::strtol(status_field(key).c_str(), nullptr, 10); }

// Pseudo-words with a few French accents, drawn with a Zipf-like law so that some are common
// and most are rare, as in real conversations.
struct Words {
    std::vector<std::string> list;
    // Fixed seeds make every instance yield the same vocabulary and the same run of sentences. The
    // measuring process relies on this: it builds its own Words and still searches for words that
    // the building process wrote.
    std::mt19937_64 rng{42};
    // Running share of the draws up to each word, ascending and ending at 1; draw() searches it by
    // bisection, so it must stay sorted and as long as `list`.
    std::vector<double> cumulative;

    Words() {
        const char* syllables[] = {"ma", "ré", "to", "pi", "lu", "sé", "ka", "no", "vè", "da", "fi", "ço",
                                   "be", "ru", "zé", "la", "mo", "ti", "gê", "pa", "su", "ne", "rô", "di"};
        std::mt19937_64 gen(7);
        for (int i = 0; i < VOCABULARY; ++i) {
            std::string w;
            int n = 2 + static_cast<int>(gen() % 3);
            for (int k = 0; k < n; ++k) w += syllables[gen() % std::size(syllables)];
            // Every seventh word gets its own index as a suffix, so word 14 ends in "14"; for the
            // others substr(0, 0) adds nothing. Words without a suffix can occur more than once in
            // the list.
            list.push_back(w + std::to_string(i % 7 == 0 ? i : 0).substr(0, i % 7 == 0 ? 8 : 0));
        }
        double total = 0;
        // Word i weighs 1 / (i + 1), so word 0 comes twice as often as word 1. The 20 000 weights
        // add up to about 10.48, which gives word 0 some 9.5 % of the draws once divided by the
        // total.
        for (int i = 0; i < VOCABULARY; ++i) cumulative.push_back(total += 1.0 / (i + 1));
        for (double& c : cumulative) c /= total;
    }
    const std::string& draw() {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // The first running share not below u names the word: u = 0.12 lies above word 0's 0.095
        // and below word 1's 0.143, so it draws word 1.
        auto at = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
        return list[std::min<std::size_t>(at, list.size() - 1)];
    }
    std::string sentence() {
        std::string s;
        // Between 8 and 37 words.
        int n = 8 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += draw();
        }
        return s;
    }
};

void quiet_logs() {
    // Log lines are still formatted (a real cost of the daemon), only not written anywhere.
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

// Builds the home: 50 agents, their logs, then the daemon's import.
void build(const fs::path& dir, long n) {
    // The folder's name depends only on the size, so an interrupted run may have left one behind;
    // its agents and index would add to the counts of this one.
    fs::remove_all(dir);
    Home home{dir};
    if (!home.ensure_layout()) std::exit(1);
    std::vector<std::string> ids;
    for (int a = 0; a < AGENTS; ++a) {
        auto created = dudove::store::create(
            home, {.name = fmt::format("Agent {}", a), .role = "bench", .model = {}, .soul = {}});
        if (!created) {
            fmt::print(stderr, "create: {}\n", created.error());
            std::exit(1);
        }
        ids.push_back(created->id);
    }
    Words words;
    auto t = Clock::now();
    {
        // One open stream per agent, in the order of `ids`. The enclosing block closes them all,
        // which flushes the last lines before backfill reads the logs.
        std::vector<std::ofstream> logs;
        for (auto& id : ids) logs.emplace_back(home.agent_dir(id) / "messages.jsonl", std::ios::binary);
        // Each message gets the next millisecond as both id and time, so ids are unique across
        // agents and rise in the order of writing.
        const std::int64_t base = 1'700'000'000'000;
        for (long i = 0; i < n; ++i) {
            common::json::Json line{{"id", base + i},
                                    {"ms", base + i},
                                    {"role", i % 2 ? "agent" : "user"},
                                    {"text", words.sentence()}};
            // Messages go round the agents in turn: 100 000 of them give each log 2 000 lines, and
            // neighbours in time belong to different agents.
            logs[i % AGENTS] << common::json::compact(line) << '\n';
        }
    }
    // VmHWM is the highest mark since the process started and does not fall, so the figure for a
    // second size also covers the first one's build.
    fmt::print("  logs written: {:.1f} s (peak RSS {} MB)\n", us_since(t) / 1e6, rss_kb("VmHWM") / 1024);
    t = Clock::now();
    // The handle is local to this function and is gone before main forks, which matters because an
    // SQLite connection must not be carried across a fork.
    auto index = dudove::index::Index::open_home(home);
    auto imported = index->backfill(home);
    fmt::print("  backfill: {} messages in {:.1f} s (importing process: peak RSS {} MB, {} MB after; SQLite's own peak {} MB; target: peak ≤ 64 MB)\n",
               imported, us_since(t) / 1e6, rss_kb("VmHWM") / 1024, rss_kb("VmRSS") / 1024,
               sqlite3_memory_highwater(0) >> 20);
}

// The anchor that the index is compared with: plain SQLite statements on a copy of its database,
// prepared once and rebound for each call, so that parsing SQL is not part of the timings.
struct Raw {
    // With `own_checkpoints`, the connection and its checkpoints are the index's own kinds: SQLite's
    // automatic checkpoint then runs on a thread, not in the commit that fills the log.
    std::unique_ptr<dudove::index::sqlite::Connection> connection;
    std::unique_ptr<dudove::index::Checkpointer> checkpoints;
    // Borrowed from `connection` when that is set, otherwise owned here; the destructor closes it
    // only in the second case.
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* search = nullptr;
    sqlite3_stmt* anchor = nullptr;
    sqlite3_stmt* before = nullptr;
    sqlite3_stmt* after = nullptr;

    Raw(const fs::path& path, bool own_checkpoints) {
        if (own_checkpoints) {
            auto opened = dudove::index::sqlite::Connection::open(path.native());
            if (!opened) {
                fmt::print(stderr, "open: {}\n", opened.error());
                std::exit(1);
            }
            connection = std::move(*opened);
            db = connection->raw();
        } else {
            // Without the create flag a missing file is an error, not a new empty database.
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // The index commits under WAL without waiting for the disk; the anchor does the same work.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (own_checkpoints) checkpoints = dudove::index::Checkpointer::attach(*connection, path.native());
        prepare("INSERT INTO messages(agent, role, text, ms, source) VALUES (?1, ?2, ?3, ?4, ?5)", &insert);
        // A null ?2 searches all agents. ?4 both cuts the text and tells whether anything was cut.
        // bm25 gives better matches smaller values, so ascending order puts the best first, and
        // equal scores go to the newest id.
        prepare("SELECT m.id, m.agent, m.role, m.ms, m.source, substr(m.text, 1, ?4), length(m.text) > ?4\n"
                "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid\n"
                "WHERE messages_fts MATCH ?1 AND (?2 IS NULL OR m.agent = ?2)\n"
                "ORDER BY bm25(messages_fts), m.id DESC LIMIT ?3",
                &search);
        prepare("SELECT agent FROM messages WHERE id = ?1", &anchor);
        // Descending order makes the limit keep the rows nearest to the anchor instead of the
        // agent's oldest ones; the anchor itself comes with the `after` page, whose bound is >=.
        prepare("SELECT id, agent, role, ms, source, substr(text, 1, ?4), length(text) > ?4 "
                "FROM messages WHERE agent = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3",
                &before);
        prepare("SELECT id, agent, role, ms, source, substr(text, 1, ?4), length(text) > ?4 "
                "FROM messages WHERE agent = ?1 AND id >= ?2 ORDER BY id ASC LIMIT ?3",
                &after);
    }
    ~Raw() {
        // Order matters: the checkpointer goes before the connection it was attached to, and the
        // statements are finalized before the close, since sqlite3_close refuses a connection that
        // still has some. `connection`, being a member, is destroyed after this body and so meets
        // the same rule.
        checkpoints.reset();
        for (auto* s : {insert, search, anchor, before, after}) sqlite3_finalize(s);
        if (!connection) sqlite3_close(db);
    }
    void prepare(const char* sql, sqlite3_stmt** out) {
        // The persistent flag tells SQLite that the statement will be kept and reused many times.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
            fmt::print(stderr, "prepare: {}\n", sqlite3_errmsg(db));
            std::exit(1);
        }
    }
    // Steps through all the rows and asks for the size of each column, so that the values are
    // really fetched as a caller would need them. The reset ends the read and leaves the statement
    // ready for its next binding.
    static std::size_t drain(sqlite3_stmt* s) {
        std::size_t bytes = 0;
        while (sqlite3_step(s) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += sqlite3_column_bytes(s, c);
        sqlite3_reset(s);
        return bytes;
    }
    // No transaction is opened around the insert, so each row commits by itself and the commit is
    // part of the measured cost. The literals can be bound as static; agent and text are copied by
    // SQLite.
    void insert_row(const std::string& agent, const std::string& text, std::int64_t ms) {
        sqlite3_bind_text(insert, 1, agent.data(), static_cast<int>(agent.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "user", 4, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, ms);
        sqlite3_bind_text(insert, 5, "turn", 4, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) fmt::print(stderr, "insert: {}\n", sqlite3_errmsg(db));
        // Needed after a failure as well: a statement that is not reset cannot take new bindings.
        sqlite3_reset(insert);
    }
    std::size_t query(const std::string& fts, int limit) {
        sqlite3_bind_text(search, 1, fts.data(), static_cast<int>(fts.size()), SQLITE_TRANSIENT);
        sqlite3_bind_null(search, 2);
        sqlite3_bind_int64(search, 3, limit);
        sqlite3_bind_int64(search, 4, 20'000);
        return drain(search);
    }
    std::size_t scroll(std::int64_t id, int n) {
        sqlite3_bind_int64(anchor, 1, id);
        std::string agent;
        // The text belongs to SQLite and is valid only until the statement is reset, hence the
        // copy into `agent` before the next line.
        if (sqlite3_step(anchor) == SQLITE_ROW) agent = reinterpret_cast<const char*>(sqlite3_column_text(anchor, 0));
        sqlite3_reset(anchor);
        std::size_t bytes = 0;
        // The second page asks for one row more because it includes the anchor: n = 20 reads up to
        // 20 rows before it and 21 from it on, 41 in all.
        for (auto [s, count] : {std::pair{before, n}, std::pair{after, n + 1}}) {
            sqlite3_bind_text(s, 1, agent.data(), static_cast<int>(agent.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 2, id);
            sqlite3_bind_int64(s, 3, count);
            sqlite3_bind_int64(s, 4, 20'000);
            bytes += drain(s);
        }
        return bytes;
    }
};

// The raw cost of one log line: open for appending, write, close, as the message log does.
void raw_append(const fs::path& file, const std::string& line) {
    // Opening and closing the file for each line is deliberate, as it is part of the cost
    // compared; O_APPEND puts each write at the current end.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

int measure(const fs::path& dir, long n) {
    // Repeated here because the exec in main replaced the process, and with it the logger that
    // main had set.
    quiet_logs();
    Home home{dir};
    // The anchors write copies of the same database, made before the index opens it: in the
    // index's own file one paid the checkpoints of both writers, and the index none.
    const fs::path anchor_db = dir / "anchor.db", threaded_db = dir / "anchor-threaded.db";
    for (const auto& db : {anchor_db, threaded_db}) {
        // copy_file refuses an existing target, and a -wal or -shm from an earlier copy would be
        // taken by SQLite as belonging to the new one. Only the main file is copied, so this has
        // to happen while no writer has rows waiting in state.db's own -wal.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.native() + suffix);
        if (std::error_code ec; !fs::copy_file(dir / "state.db", db, ec)) {
            fmt::print(stderr, "copy the database for the anchor: {}\n", ec.message());
            return 1;
        }
    }
    const long rss_start = rss_kb("VmRSS");
    auto index = dudove::index::Index::open_home(home);
    index->backfill(home); // what every start does: here a count, then nothing
    auto agents = dudove::store::list(home);
    // The modulo draws below need at least one agent.
    if (!agents || agents->empty()) return 1;
    Raw raw(anchor_db, false);
    Raw threaded(threaded_db, true);
    dudove::events::Bus bus;
    auto subscriber = bus.subscribe(); // one listener, as the app would be
    Words words;
    std::mt19937_64 rng(1);

    // Posting: alternate blocks of ours and the anchors so all see the same disk and cache state.
    // One anchor checkpoints in its commits (SQLite's default), the other on a thread, as the index.
    constexpr int POSTS = 2000, BLOCK = 100;
    // 2000 posts in blocks of 100 make 20 turns, each with 100 posts of ours, 100 of the first
    // anchor and 100 of the threaded one.
    double ours_us = 0, raw_us = 0, threaded_us = 0;
    // Where each one's time goes: the log line (and ours its bus event), then the index row.
    double ours_log_us = 0, threaded_log_us = 0;
    // Posts one block through an anchor, into the same message logs that ours appends to. The
    // sentence is drawn before the clock starts. `log_part` may be null, when the share of the log
    // line is not wanted.
    auto raw_block = [&](Raw& anchor, double& total, double* log_part) {
        for (int i = 0; i < BLOCK; ++i) {
            const auto& a = (*agents)[rng() % agents->size()];
            std::string text = words.sentence();
            auto t = Clock::now();
            const std::int64_t ms = dudove::home::now_ms();
            common::json::Json line{{"id", ms}, {"ms", ms}, {"role", "user"}, {"text", text}};
            raw_append(home.agent_dir(a.id) / "messages.jsonl", common::json::compact(line) + "\n");
            if (log_part) *log_part += us_since(t);
            anchor.insert_row(a.id, text, ms);
            total += us_since(t);
        }
    };
    for (int done = 0; done < POSTS; done += BLOCK) {
        for (int i = 0; i < BLOCK; ++i) {
            const auto& a = (*agents)[rng() % agents->size()];
            std::string text = words.sentence();
            auto t = Clock::now();
            // The message takes a copy of the text, since insert_owned needs it again after `msg`
            // has been moved away.
            dudove::events::Msg msg{.role = "user", .text = text};
            auto posted = dudove::events::post(bus, home.agent_dir(a.id), a.id, std::move(msg));
            ours_log_us += us_since(t);
            // Uses the time that the post returned, so the index row and the log line agree on it.
            index->insert_owned(a.id, a.created_ms, "user", text, posted.ms, "turn");
            ours_us += us_since(t);
        }
        raw_block(raw, raw_us, nullptr);
        raw_block(threaded, threaded_us, &threaded_log_us);
        // Empties the subscriber between turns and outside the clocks, so events do not pile up
        // from one block to the next.
        while (subscriber.try_recv().status == dudove::events::Subscription::Status::text) {
        }
    }
    const double post_ours = ours_us / POSTS, post_raw = raw_us / POSTS, post_threaded = threaded_us / POSTS;
    fmt::print("  post            ours {:9.1f} µs   raw append+insert {:9.1f} µs   ratio {:.2f}  (its checkpoints in its commits)\n",
               post_ours, post_raw, post_ours / post_raw);
    fmt::print("  post            ours {:9.1f} µs   raw append+insert {:9.1f} µs   ratio {:.2f}  (its checkpoints on a thread, as ours; target ≤ 1.1)\n",
               post_ours, post_threaded, post_ours / post_threaded);
    // The second clock reading in each post includes the first, so the row's share is the total
    // minus the log part.
    fmt::print("  post, its parts ours: log line and event {:.1f} µs, index row {:.1f} µs   raw: log line {:.1f} µs, row {:.1f} µs\n",
               ours_log_us / POSTS, (ours_us - ours_log_us) / POSTS, threaded_log_us / POSTS,
               (threaded_us - threaded_log_us) / POSTS);

    // Searches: one rare, one middling, one common word, and two words together.
    const std::vector<std::string> queries = {words.list[15'000], words.list[900], words.list[3],
                                              words.list[40] + " " + words.list[200]};
    double search_ours_total = 0, search_raw_total = 0;
    // By rank alone, word 3 is drawn about 225 times as often as word 900 (901 / 4) and 3 750
    // times as often as word 15 000.
    for (const std::string& q : queries) {
        // Converted once and outside the clock: the raw query gets a ready MATCH expression, while
        // the index is given the plain words.
        const std::string fts = *dudove::index::fts_query(q);
        const int reps = 20;
        std::size_t hits = 0;
        // Warm both once.
        (void)index->search(q, std::nullopt, 20);
        raw.query(fts, 20);
        double ours = 0, rawq = 0;
        for (int r = 0; r < reps; ++r) {
            auto t = Clock::now();
            auto found = index->search(q, std::nullopt, 20);
            ours += us_since(t);
            // Keeps the count of the last repetition; a failed search shows as 0 hits.
            hits = found ? found->size() : 0;
            t = Clock::now();
            raw.query(fts, 20);
            rawq += us_since(t);
        }
        ours /= reps;
        rawq /= reps;
        // Sums the averages per query, so the overall ratio leans towards the slow queries: 100
        // against 100 µs and 1200 against 1000 µs give 1300 / 1100 = 1.18, not the 1.10 of the
        // mean ratio.
        search_ours_total += ours;
        search_raw_total += rawq;
        fmt::print("  search {:<22} ours {:9.1f} µs   raw FTS5 query {:9.1f} µs   ratio {:.2f}  ({} hits)\n",
                   fmt::format("\"{}\"", q), ours, rawq, ours / rawq, hits);
    }
    fmt::print("  search (all)    ours {:9.1f} µs   raw {:9.1f} µs   ratio {:.2f}  (target: each ≤ 1.2)\n",
               search_ours_total / queries.size(), search_raw_total / queries.size(),
               search_ours_total / search_raw_total);

    // Scroll pages of 20 before and 20 after random anchors.
    constexpr int SCROLLS = 500;
    double scroll_ours = 0, scroll_raw = 0;
    for (int i = 0; i < SCROLLS; ++i) {
        // The modulo gives 0 to n - 1 and the added 1 shifts that to 1 to n, so the largest id
        // drawn equals the number of messages imported.
        const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
        // Each goes first half of the time: the first to read an anchor's pages warms them.
        auto ours = [&] {
            auto t = Clock::now();
            (void)index->scroll(std::nullopt, id, 20, 20);
            scroll_ours += us_since(t);
        };
        auto bare = [&] {
            auto t = Clock::now();
            raw.scroll(id, 20);
            scroll_raw += us_since(t);
        };
        // Odd turns start with ours and even turns with the anchor, 250 each.
        if (i % 2) {
            ours();
            bare();
        } else {
            bare();
            ours();
        }
    }
    fmt::print("  scroll page     ours {:9.1f} µs   raw {:9.1f} µs   ratio {:.2f}\n", scroll_ours / SCROLLS,
               scroll_raw / SCROLLS, scroll_ours / scroll_raw);
    // These figures are for the whole process: what the two anchor connections and the word list
    // hold is included after the run, but not in the starting value, which was read before they
    // existed.
    fmt::print("  daemon RSS: at start {} MB, after the run {} MB (peak {} MB)\n", rss_start / 1024,
               rss_kb("VmRSS") / 1024, rss_kb("VmHWM") / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The form in which the program calls itself from the loop below: "measure", the folder, the
    // number of messages. Other arguments are read as sizes.
    if (argc == 4 && std::string(argv[1]) == "measure") return measure(argv[2], std::atol(argv[3]));
    bench::print_load("start");
    quiet_logs();
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {100'000, 1'000'000};
    for (long n : sizes) {
        const fs::path dir = fmt::format("/tmp/kestrune-index-bench-{}", n);
        fmt::print("{} messages across {} agents ({})\n", n, AGENTS, dir.string());
        build(dir, n);
        // Pushes the build's lines out before the fork; when stdout is a pipe or a file they would
        // otherwise stay in this process's buffer and appear after the child's.
        std::fflush(stdout);
        pid_t child = ::fork();
        if (child == 0) {
            // The child runs this same binary again through /proc/self/exe, with the arguments
            // that main tests for first. Should the exec fail, _exit ends the child at once, so it
            // neither goes on with the loop nor flushes the parent's copied buffers.
            const std::string count = std::to_string(n);
            ::execl("/proc/self/exe", argv[0], "measure", dir.c_str(), count.c_str(), nullptr);
            ::_exit(127);
        }
        // Waiting here keeps the folder in place while the child measures, and keeps the next size
        // from being built at the same time and disturbing its timings.
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::remove_all(dir);
    }
    bench::print_load("end");
    return 0;
}
