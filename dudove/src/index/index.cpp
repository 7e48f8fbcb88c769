#include "index/index.hpp"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/record_json.hpp"
#include "common/redact.hpp"
#include "common/stamp.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "events/message_log.hpp"
#include "events/msg.hpp"
#include "index/checkpointer.hpp"
#include "index/sqlite.hpp"
#include "store/store.hpp"

namespace dudove::index {

namespace log = common::log;
namespace text = common::text;
using sqlite::Query;

namespace {

constexpr std::int64_t READ_CHARS = 20'000;
constexpr std::size_t SEARCH_TEXT_CHARS = 500;
constexpr std::size_t SCROLL_TEXT_CHARS = 2000;
constexpr std::size_t SUMMARY_CHARS = 500;
constexpr std::size_t QUERY_MAX_CHARS = 200;
constexpr std::size_t SNIPPET_CONTEXT = 60;
constexpr std::size_t SNIPPET_FALLBACK = 120;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  ms INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'turn'
);
CREATE INDEX IF NOT EXISTS messages_agent ON messages(agent, id);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='messages',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS approvals(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  agent TEXT NOT NULL,
  tool TEXT NOT NULL,
  summary TEXT NOT NULL,
  decision TEXT NOT NULL,
  outcome TEXT NOT NULL,
  by_who TEXT NOT NULL,
  sha TEXT,
  asked_ms INTEGER NOT NULL,
  decided_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS approvals_agent ON approvals(agent, seq);
)sql";

constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages(agent, role, text, ms, source) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view SEARCH = "SELECT m.id, m.agent, m.role, m.ms, m.source, substr(m.text, 1, ?4), "
                                    "length(m.text) > ?4\n"
                                    "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid\n"
                                    "WHERE messages_fts MATCH ?1 AND (?2 IS NULL OR m.agent = ?2)\n"
                                    "ORDER BY bm25(messages_fts), m.id DESC LIMIT ?3";
// One hit's text with FTS5's own marks around what its tokenizer matched, read only as far as a
// match that starts in the text read. Asked only for a hit where no query word shows as it is:
// in a query with the others, SQLite would mark every match before sorting them.
constexpr std::string_view HIGHLIGHT = "SELECT substr(highlight(messages_fts, 0, '«', '»'), 1, ?3 + 2)\n"
                                       "FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2";
constexpr std::string_view SCROLL_ANCHOR = "SELECT agent FROM messages WHERE id = ?1";
constexpr std::string_view SCROLL_BEFORE = "SELECT id, agent, role, ms, source, substr(text, 1, ?4), length(text) > ?4 "
                                           "FROM messages WHERE agent = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3";
constexpr std::string_view SCROLL_AFTER = "SELECT id, agent, role, ms, source, substr(text, 1, ?4), length(text) > ?4 "
                                          "FROM messages WHERE agent = ?1 AND id >= ?2 ORDER BY id ASC LIMIT ?3";
constexpr std::string_view INSERT_APPROVAL =
    "INSERT INTO approvals(id, agent, tool, summary, decision, outcome, by_who, sha, asked_ms, decided_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view JOURNAL = "SELECT id, agent, tool, summary, decision, outcome, by_who, sha, asked_ms, "
                                     "decided_ms\n"
                                     "FROM approvals WHERE (?1 IS NULL OR agent = ?1) ORDER BY seq DESC LIMIT ?2";
constexpr std::string_view JOURNAL_SINCE = "SELECT id, agent, tool, summary, decision, outcome, by_who, sha, "
                                           "asked_ms, decided_ms\n"
                                           "FROM approvals WHERE asked_ms >= ?1 ORDER BY seq DESC LIMIT ?2";

std::string db_error(std::string_view message) { return fmt::format("state.db : {}", message); }

std::int64_t clamp_limit(std::size_t limit, std::size_t max) {
    return static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, max));
}

// Creates the file privately without ever truncating it, and makes an existing one private too.
std::expected<void, std::string> ensure_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || (::close(fd), ::chmod(path.c_str(), 0600) != 0)) {
        return std::unexpected(fmt::format("création de {}: {}", home::quoted(path), common::errno_text(errno)));
    }
    return {};
}

std::expected<std::unique_ptr<sqlite::Connection>, std::string> setup(const fs::path& path) {
    if (auto created = ensure_private_file(path); !created) return std::unexpected(std::move(created.error()));
    auto db = sqlite::Connection::open(path.string());
    if (!db) return std::unexpected(fmt::format("ouverture de {}: {}", home::quoted(path), db.error()));
    if (auto busy = (*db)->busy_timeout_ms(5000); !busy) return std::unexpected(std::move(busy.error()));

    auto mode = (*db)->query("PRAGMA journal_mode=WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto row = mode->step();
    if (!row) return std::unexpected(std::move(row.error()));
    std::string got = *row ? std::string(mode->text(0)) : std::string();
    // The messages' own logs are the record and the index a copy for searching: under WAL a power
    // cut may only undo its last commits, never break it, so no commit waits for the disk.
    if (text::to_lower(got) != "wal") log::warn("state.db : mode WAL refusé", {{"mode", got}});
    else if (auto sync = (*db)->exec("PRAGMA synchronous=NORMAL"); !sync) return std::unexpected(std::move(sync.error()));

    if (auto schema = (*db)->exec(SCHEMA); !schema)
        return std::unexpected(fmt::format("schéma de state.db : {}", schema.error()));
    return std::move(*db);
}

// At most `n` characters; a text of at most `n` bytes needs no counting.
std::string keep_chars(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(text::take_scalars(s, n).size());
    return s;
}

// The stored text as a result shows it: a text cut by the read loses its cut word, then secrets
// are masked and the length bounded.
std::string bound_text(std::string_view stored, bool cut, std::size_t keep) {
    if (cut) {
        std::u32string chars = text::to_u32(stored);
        std::size_t end = chars.size();
        while (end > 0 && !text::is_white_space(chars[end - 1])) --end;
        chars.resize(end);
        return keep_chars(common::redact::redact(text::from_u32(chars)), keep);
    }
    return keep_chars(common::redact::redact(stored), keep);
}

// Columns: id, agent, role, ms, source, text (first 20 000 characters), cut flag.
Hit read_hit(const Query& q, std::size_t keep) {
    Hit hit;
    hit.id = q.int64(0);
    hit.agent = q.text(1);
    hit.role = q.text(2);
    hit.ms = q.int64(3);
    hit.source = q.text(4);
    hit.text = bound_text(q.text(5), q.int64(6) != 0, keep);
    return hit;
}

ApprovalRecord read_approval(const Query& q) {
    ApprovalRecord r;
    r.id = q.text(0);
    r.agent = q.text(1);
    r.tool = q.text(2);
    r.summary = q.text(3);
    r.decision = q.text(4);
    r.outcome = q.text(5);
    r.by = q.text(6);
    if (!q.is_null(7)) r.sha = std::string(q.text(7));
    r.asked_ms = q.int64(8);
    r.decided_ms = q.int64(9);
    return r;
}

std::expected<std::vector<ApprovalRecord>, std::string> read_approvals(Query& q) {
    std::vector<ApprovalRecord> out;
    for (;;) {
        auto row = q.step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) return out;
        out.push_back(read_approval(q));
    }
}

// The query split at white space, double quotes (and NULs) removed, empty words dropped.
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    std::size_t pos = 0;
    while (pos < query.size()) {
        std::size_t start = pos;
        char32_t c = text::next_scalar(query, pos);
        if (text::is_white_space(c)) flush();
        // FTS5 reads its query up to a NUL: one left inside a phrase would unbalance the quotes.
        else if (c != U'"' && c != U'\0') word.append(query.substr(start, pos - start));
    }
    flush();
    return words;
}

// One character for one, so that positions in the folded text are positions in the text.
char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    return common::unicode::to_lower(c);
}

std::u32string folded(std::u32string_view s) {
    std::u32string out(s);
    for (char32_t& c : out) c = fold(c);
    return out;
}

// The passage of `chars` around [p, p + l), that part between « and ».
std::string passage(std::u32string_view chars, std::size_t p, std::size_t l) {
    const std::size_t n = chars.size();
    const std::size_t from = p > SNIPPET_CONTEXT ? p - SNIPPET_CONTEXT : 0;
    const std::size_t to = std::min(n, p + l + SNIPPET_CONTEXT);
    return fmt::format("{}{}«{}»{}{}", p > SNIPPET_CONTEXT ? "…" : "", text::from_u32(chars.substr(from, p - from)),
                       text::from_u32(chars.substr(p, l)), text::from_u32(chars.substr(p + l, to - p - l)),
                       p + l + SNIPPET_CONTEXT < n ? "…" : "");
}

// The query's words as passages are looked for: case folded, once per search rather than per hit.
std::vector<std::u32string> folded_words(std::string_view query) {
    std::vector<std::u32string> needles;
    for (const std::string& word : query_words(query)) needles.push_back(folded(text::to_u32(word)));
    return needles;
}

// The passage of the first of `needles` found in `chars` with only its case folded.
std::optional<std::string> snippet_of_words(std::u32string_view chars, const std::vector<std::u32string>& needles) {
    const std::u32string haystack = folded(chars);
    for (const std::u32string& needle : needles) {
        if (needle.size() > chars.size()) continue;
        const std::size_t p = haystack.find(needle);
        if (p != std::u32string::npos) return passage(chars, p, needle.size());
    }
    return std::nullopt;
}

// The text's characters with their case folded, and the byte where each begins (one more entry for
// the end), so that a passage is cut from the text's own bytes, with no conversion back. Nothing
// when the text holds U+FFFD or bytes that are not UTF-8: those take the conversion's path.
struct FoldedText {
    std::u32string chars;
    std::vector<std::uint32_t> at;
};

std::optional<FoldedText> fold_text(std::string_view text) {
    FoldedText f;
    // At most one character per byte: sized once, trimmed at the end.
    f.chars.resize(text.size());
    f.at.resize(text.size() + 1);
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        f.at[n] = static_cast<std::uint32_t>(pos);
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            f.chars[n] = fold(byte);
            ++pos;
            continue;
        }
        const char32_t c = text::next_scalar(text, pos);
        if (c == U'\uFFFD') return std::nullopt;
        f.chars[n] = fold(c);
    }
    f.at[n] = static_cast<std::uint32_t>(text.size());
    f.chars.resize(n);
    f.at.resize(n + 1);
    return f;
}

// What `snippet_of_words` gives for the text's characters, read in one pass over its bytes: the
// usual hit of a search.
std::optional<std::string> snippet_in_text(std::string_view text, const std::vector<std::u32string>& needles) {
    const auto f = fold_text(text);
    if (!f) return snippet_of_words(text::to_u32(text), needles);
    const std::size_t n = f->chars.size();
    for (const std::u32string& needle : needles) {
        if (needle.size() > n) continue;
        const std::size_t p = f->chars.find(needle);
        if (p == std::u32string::npos) continue;
        const std::size_t end = p + needle.size();
        const std::size_t from = p > SNIPPET_CONTEXT ? p - SNIPPET_CONTEXT : 0;
        const std::size_t to = std::min(n, end + SNIPPET_CONTEXT);
        auto bytes = [&](std::size_t a, std::size_t b) { return text.substr(f->at[a], f->at[b] - f->at[a]); };
        return fmt::format("{}{}«{}»{}{}", p > SNIPPET_CONTEXT ? "…" : "", bytes(from, p), bytes(p, end),
                           bytes(end, to), end + SNIPPET_CONTEXT < n ? "…" : "");
    }
    return std::nullopt;
}

} // namespace

common::json::Ordered Hit::to_json() const {
    using common::record::field;
    return common::record::to_json(*this, field("id", &Hit::id), field("agent", &Hit::agent), field("role", &Hit::role),
                                   field("ms", &Hit::ms), field("source", &Hit::source),
                                   field("snippet", &Hit::snippet), field("text", &Hit::text));
}

common::json::Ordered ApprovalRecord::to_json() const {
    using common::record::field;
    using R = ApprovalRecord;
    return common::record::to_json(*this, field("id", &R::id), field("agent", &R::agent), field("tool", &R::tool),
                                   field("summary", &R::summary), field("decision", &R::decision),
                                   field("outcome", &R::outcome), field("by", &R::by), field("sha", &R::sha),
                                   field("asked_ms", &R::asked_ms), field("decided_ms", &R::decided_ms));
}

Index::Index(std::unique_ptr<sqlite::Connection> db, fs::path path, std::optional<home::Home> home)
    : db_(std::move(db)), path_(std::move(path)), home_(std::move(home)) {}

Index::~Index() = default;

std::shared_ptr<Index> Index::open(const fs::path& path, const common::Spawner& spawn) {
    auto db = setup(path);
    if (!db) {
        log::error("index de recherche hors service", {{"error", db.error()}});
        return std::make_shared<Index>(nullptr, path, std::nullopt);
    }
    log::info("index de recherche ouvert", {{"file", path.string()}});
    auto index = std::make_shared<Index>(std::move(*db), path, std::nullopt);
    index->checkpoints_ = Checkpointer::attach(*index->db_, path.string(), spawn);
    return index;
}

std::shared_ptr<Index> Index::open_home(const home::Home& home) {
    auto index = open(home.root / "state.db");
    index->home_ = home;
    return index;
}

std::expected<std::int64_t, std::string> Index::count() {
    if (degraded()) return std::unexpected(std::string(OUT_OF_SERVICE));
    std::lock_guard lock(mu_);
    auto q = db_->query("SELECT COUNT(*) FROM messages");
    if (!q) return std::unexpected(db_error(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_error(row.error()));
    return *row ? q->int64(0) : 0;
}

std::optional<std::int64_t> Index::insert_owned(std::string_view agent, std::optional<std::int64_t> created_ms,
                                                std::string_view role, std::string_view message, std::int64_t ms,
                                                std::string_view source) {
    if (degraded()) return std::nullopt;
    // The owner check and the insertion form one step against a purge of the same agent.
    std::lock_guard lock(mu_);
    if (auto why = owner_alive(home_ ? &*home_ : nullptr, agent, created_ms)) {
        log::warn("message non indexé : l'agent n'est plus celui qui l'a produit",
                  {{"agent", agent}, {"role", role}, {"source", source}, {"why", *why}});
        return std::nullopt;
    }
    auto inserted = [&]() -> std::expected<std::int64_t, std::string> {
        auto q = db_->query(INSERT_MESSAGE);
        if (!q) return std::unexpected(q.error());
        q->bind(1, agent).bind(2, role).bind(3, message).bind(4, ms).bind(5, source);
        if (auto done = q->run(); !done) return std::unexpected(done.error());
        return db_->last_insert_rowid();
    }();
    if (!inserted) {
        log::warn("message non indexé", {{"agent", agent}, {"role", role}, {"error", db_error(inserted.error())}});
        return std::nullopt;
    }
    return *inserted;
}

void Index::purge_namesake(std::string_view agent, std::string_view tag) {
    auto purged = purge_agent(agent);
    if (!purged)
        common::log::warn(fmt::format("{}agent créé : purge de l'index impossible", tag),
                          {{"agent", agent}, {"error", purged.error()}});
    else if (*purged > 0)
        common::log::warn(fmt::format("{}agent créé : restes d'un homonyme supprimé purgés de l'index", tag),
                          {{"agent", agent}, {"rows", *purged}});
}

std::expected<std::int64_t, std::string> Index::purge_agent(std::string_view agent) {
    auto fail = [&](std::string error) -> std::expected<std::int64_t, std::string> {
        log::error("index : purge de l'agent échouée", {{"agent", agent}, {"error", error}});
        return std::unexpected(std::move(error));
    };
    if (degraded()) return fail(std::string(OUT_OF_SERVICE));
    std::lock_guard lock(mu_);

    auto purged = [&]() -> std::expected<std::pair<std::int64_t, std::int64_t>, std::string> {
        auto tx = sqlite::Transaction::begin(*db_);
        if (!tx) return std::unexpected(tx.error());
        auto run = [&](std::string_view sql) -> std::expected<std::int64_t, std::string> {
            auto q = db_->query(sql);
            if (!q) return std::unexpected(q.error());
            if (auto done = q->bind(1, agent).run(); !done) return std::unexpected(done.error());
            return db_->changes();
        };
        // An external-content table needs the old text to drop its entries: this runs first.
        auto fts = run("INSERT INTO messages_fts(messages_fts, rowid, text) "
                       "SELECT 'delete', id, text FROM messages WHERE agent = ?1");
        if (!fts) return std::unexpected(fts.error());
        auto messages = run("DELETE FROM messages WHERE agent = ?1");
        if (!messages) return std::unexpected(messages.error());
        auto approvals = run("DELETE FROM approvals WHERE agent = ?1");
        if (!approvals) return std::unexpected(approvals.error());
        if (auto done = tx->commit(); !done) return std::unexpected(done.error());
        return std::pair{*messages, *approvals};
    }();
    if (!purged) return fail(db_error(purged.error()));
    auto [messages, approvals] = *purged;
    if (approvals > 0)
        log::info("index : journal des validations de l'agent purgé", {{"agent", agent}, {"rows", approvals}});
    log::info("index : historique de l'agent purgé", {{"agent", agent}, {"rows", messages}});
    return messages;
}

std::expected<std::vector<Hit>, std::string> Index::search(std::string_view query,
                                                           std::optional<std::string_view> agent, std::size_t limit) {
    auto fts = fts_query(query);
    if (!fts) return std::unexpected(std::move(fts.error()));
    if (degraded()) return std::unexpected(std::string(OUT_OF_SERVICE));
    std::lock_guard lock(mu_);
    auto q = db_->query(SEARCH);
    if (!q) return std::unexpected(db_error(q.error()));
    q->bind(1, *fts).bind_or_null(2, agent).bind(3, clamp_limit(limit, 50)).bind(4, READ_CHARS);
    const std::vector<std::u32string> needles = folded_words(query);
    std::vector<Hit> hits;
    for (;;) {
        auto row = q->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) return hits;
        Hit hit = read_hit(*q, static_cast<std::size_t>(READ_CHARS));
        if (auto by_words = snippet_in_text(hit.text, needles)) {
            hit.snippet = std::move(*by_words);
        } else {
            auto h = db_->query(HIGHLIGHT);
            if (!h) return std::unexpected(db_error(h.error()));
            h->bind(1, *fts).bind(2, hit.id).bind(3, READ_CHARS);
            auto marked = h->step();
            if (!marked) return std::unexpected(db_error(marked.error()));
            const auto match = *marked ? first_match(q->text(5), h->text(0)) : std::nullopt;
            hit.snippet = make_snippet(hit.text, query, match);
        }
        hit.text = keep_chars(std::move(hit.text), SEARCH_TEXT_CHARS);
        hits.push_back(std::move(hit));
    }
}

std::expected<std::vector<Hit>, std::string> Index::scroll(std::optional<std::string_view> agent, std::int64_t id,
                                                           std::size_t before, std::size_t after) {
    if (degraded()) return std::unexpected(std::string(OUT_OF_SERVICE));
    const auto n_before = static_cast<std::int64_t>(std::min<std::size_t>(before, 20));
    const auto n_after = static_cast<std::int64_t>(std::min<std::size_t>(after, 20));
    std::lock_guard lock(mu_);

    std::string owner;
    {
        auto q = db_->query(SCROLL_ANCHOR);
        if (!q) return std::unexpected(db_error(q.error()));
        auto row = q->bind(1, id).step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) return std::vector<Hit>{};
        owner = q->text(0);
    }
    if (agent && *agent != owner) return std::vector<Hit>{};

    std::vector<Hit> hits;
    hits.reserve(static_cast<std::size_t>(n_before + n_after + 1));
    auto collect = [&](std::string_view sql, std::int64_t count) -> std::expected<void, std::string> {
        auto q = db_->query(sql);
        if (!q) return std::unexpected(db_error(q.error()));
        q->bind(1, owner).bind(2, id).bind(3, count).bind(4, READ_CHARS);
        for (;;) {
            auto row = q->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) return {};
            hits.push_back(read_hit(*q, SCROLL_TEXT_CHARS));
        }
    };
    if (auto earlier = collect(SCROLL_BEFORE, n_before); !earlier) return std::unexpected(earlier.error());
    std::reverse(hits.begin(), hits.end());
    if (auto later = collect(SCROLL_AFTER, n_after + 1); !later) return std::unexpected(later.error());
    return hits;
}

namespace {

std::int64_t entry_ms(const common::json::Json& entry) {
    auto found = entry.find("ms");
    if (found == entry.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return 0;
    return found->get<std::int64_t>();
}

// The import goes through a staging table of SQLite's temporary store: one agent's log is held at
// a time, and the oldest-first order is SQLite's sort, which spills to disk, never a copy of the
// whole history in memory. `pos` follows the listing, then the file order: ties keep it.
constexpr std::string_view STAGE_CREATE = "CREATE TEMP TABLE import_stage(ms INTEGER NOT NULL, pos INTEGER NOT NULL, "
                                          "agent TEXT NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL)";
constexpr std::string_view STAGE_INSERT =
    "INSERT INTO temp.import_stage(ms, pos, agent, role, text) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view STAGE_MOVE = "INSERT INTO messages(agent, role, text, ms, source) "
                                        "SELECT agent, role, text, ms, 'import' FROM temp.import_stage ORDER BY ms, pos";
constexpr std::string_view STAGE_DROP = "DROP TABLE temp.import_stage";

} // namespace

namespace {

struct LogLine {
    std::int64_t ms;
    std::string label;
    std::string text;
};

// A line of a log as the index holds it; none without a role and a text.
std::optional<LogLine> log_line(const common::json::Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto role = entry.find("role");
    auto body = entry.find("text");
    if (role == entry.end() || body == entry.end() || !role->is_string() || !body->is_string()) return std::nullopt;
    auto origin = entry.find("origin");
    return LogLine{entry_ms(entry),
                   events::index_role(role->get_ref<const std::string&>(),
                                      origin == entry.end() ? common::json::Json() : *origin),
                   body->get<std::string>()};
}

// The stored agents, in listing order; none when the list cannot be read.
std::vector<std::string> agent_ids(const home::Home& home) {
    std::vector<std::string> agents;
    if (auto listed = store::list(home))
        for (auto& record : *listed) agents.push_back(std::move(record.id));
    return agents;
}

// A kill leaves out only what was being posted: the last lines of a log are enough to look at.
constexpr std::size_t CATCH_UP_LINES = 256;

// The log's last lines that the runner indexes (never a notice, nor a line without text), oldest first.
std::vector<LogLine> indexed_tail(const fs::path& agent_dir) {
    std::vector<LogLine> out;
    for (const common::json::Json& entry : events::read_messages(agent_dir, CATCH_UP_LINES)) {
        if (!entry.is_object() || entry.value("notice", false)) continue;
        if (auto line = log_line(entry); line && !line->text.empty()) out.push_back(std::move(*line));
    }
    return out;
}

} // namespace

std::int64_t Index::backfill(const home::Home& home) {
    if (degraded()) return 0;
    auto counted = count();
    if (!counted) {
        log::warn("index : import ignoré (comptage impossible)", {{"error", counted.error()}});
        return 0;
    }
    // Anything indexed means the import was done (or messages came in since).
    if (*counted != 0) return 0;

    const std::vector<std::string> agents = agent_ids(home);

    std::lock_guard lock(mu_);
    std::int64_t n = 0;
    auto imported = [&]() -> std::expected<void, std::string> {
        auto tx = sqlite::Transaction::begin(*db_);
        if (!tx) return std::unexpected(tx.error());
        if (auto made = db_->exec(std::string(STAGE_CREATE)); !made) return std::unexpected(made.error());
        for (const std::string& agent : agents) {
            for (common::json::Json& entry : events::read_all(home.agent_dir(agent))) {
                auto line = log_line(entry);
                if (!line) continue;
                auto q = db_->query(STAGE_INSERT);
                if (!q) return std::unexpected(q.error());
                q->bind(1, line->ms).bind(2, n).bind(3, agent).bind(4, line->label);
                q->bind(5, line->text);
                if (auto done = q->run(); !done) return std::unexpected(done.error());
                ++n;
            }
        }
        if (auto moved = db_->exec(std::string(STAGE_MOVE)); !moved) return std::unexpected(moved.error());
        if (auto dropped = db_->exec(std::string(STAGE_DROP)); !dropped) return std::unexpected(dropped.error());
        return tx->commit();
    }();
#ifdef __GLIBC__
    // The logs were read one agent at a time: what they took goes back to the system.
    ::malloc_trim(0);
#endif
    if (!imported) {
        log::error("index : import des journaux échoué", {{"error", db_error(imported.error())}});
        return 0;
    }
    log::info("index : journaux existants importés", {{"messages", n}});
    return n;
}

std::int64_t Index::catch_up(const home::Home& home) {
    if (degraded()) return 0;
    const std::vector<std::string> agents = agent_ids(home);

    std::lock_guard lock(mu_);
    std::int64_t n = 0;
    auto added = [&]() -> std::expected<void, std::string> {
        auto tx = sqlite::Transaction::begin(*db_);
        if (!tx) return std::unexpected(tx.error());
        for (const std::string& agent : agents) {
            const std::vector<LogLine> tail = indexed_tail(home.agent_dir(agent));
            if (tail.empty()) continue;
            const std::int64_t from = std::ranges::min(tail, {}, &LogLine::ms).ms;
            // What the index holds of the same stretch, each row matching one line at most.
            std::multimap<std::int64_t, std::string> held;
            auto q = db_->query("SELECT ms, text FROM messages WHERE agent = ?1 AND ms >= ?2");
            if (!q) return std::unexpected(q.error());
            q->bind(1, agent).bind(2, from);
            for (;;) {
                auto row = q->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                held.emplace(q->int64(0), std::string(q->text(1)));
            }
            for (const LogLine& line : tail) {
                auto [first, last] = held.equal_range(line.ms);
                auto found = std::find_if(first, last, [&](const auto& row) { return row.second == line.text; });
                if (found != last) {
                    held.erase(found);
                    continue;
                }
                auto insert = db_->query(INSERT_MESSAGE);
                if (!insert) return std::unexpected(insert.error());
                insert->bind(1, agent).bind(2, line.label).bind(3, line.text).bind(4, line.ms).bind(5, "import");
                if (auto done = insert->run(); !done) return std::unexpected(done.error());
                ++n;
            }
        }
        return tx->commit();
    }();
    if (!added) {
        log::error("index : rattrapage des journaux échoué", {{"error", db_error(added.error())}});
        return 0;
    }
    if (n > 0) log::warn("index : lignes des journaux absentes de l'index — rattrapées", {{"messages", n}});
    return n;
}

std::expected<void, std::string> Index::record_approval(ApprovalRecord record) {
    record.summary = keep_chars(common::redact::redact(record.summary), SUMMARY_CHARS);
    if (degraded()) {
        log::error("décision de validation NON journalisée",
                   {{"agent", record.agent}, {"id", record.id}, {"error", OUT_OF_SERVICE}});
        return std::unexpected(std::string(OUT_OF_SERVICE));
    }
    std::lock_guard lock(mu_);
    const home::Home* home = home_ ? &*home_ : nullptr;
    if (owner_alive(home, record.agent, std::nullopt)) {
        log::warn("décision non journalisée : agent supprimé", {{"agent", record.agent}, {"id", record.id}});
        return {};
    }
    if (home) {
        // A request asked before the agent's creation belonged to an earlier agent of that id.
        auto current = store::get(*home, record.agent);
        if (current && record.asked_ms < current->created_ms) {
            log::warn("décision non journalisée : agent recréé après la demande (homonyme)",
                      {{"agent", record.agent}, {"id", record.id}});
            return {};
        }
    }
    auto written = [&]() -> std::expected<void, std::string> {
        auto q = db_->query(INSERT_APPROVAL);
        if (!q) return std::unexpected(q.error());
        q->bind(1, record.id).bind(2, record.agent).bind(3, record.tool).bind(4, record.summary);
        q->bind(5, record.decision).bind(6, record.outcome).bind(7, record.by);
        q->bind_or_null(8, record.sha ? std::optional<std::string_view>(*record.sha) : std::nullopt);
        q->bind(9, record.asked_ms).bind(10, record.decided_ms);
        return q->run();
    }();
    if (!written) {
        std::string error = db_error(written.error());
        log::error("décision de validation NON journalisée",
                   {{"agent", record.agent}, {"id", record.id}, {"error", error}});
        return std::unexpected(std::move(error));
    }
    log::info("décision de validation journalisée", {{"agent", record.agent},
                                                     {"id", record.id},
                                                     {"tool", record.tool},
                                                     {"decision", record.decision},
                                                     {"outcome", record.outcome},
                                                     {"by", record.by}});
    return {};
}

std::expected<std::vector<ApprovalRecord>, std::string> Index::approvals_since(std::int64_t ms, std::size_t limit) {
    if (degraded()) return std::unexpected(std::string(OUT_OF_SERVICE));
    std::lock_guard lock(mu_);
    auto q = db_->query(JOURNAL_SINCE);
    if (!q) return std::unexpected(db_error(q.error()));
    q->bind(1, ms).bind(2, clamp_limit(limit, 50'000));
    return read_approvals(*q);
}

std::expected<std::vector<ApprovalRecord>, std::string>
Index::approvals_journal(std::optional<std::string_view> agent, std::size_t limit) {
    if (degraded()) return std::unexpected(std::string(OUT_OF_SERVICE));
    std::lock_guard lock(mu_);
    auto q = db_->query(JOURNAL);
    if (!q) return std::unexpected(db_error(q.error()));
    q->bind_or_null(1, agent).bind(2, clamp_limit(limit, 200));
    return read_approvals(*q);
}

namespace {

// The creation time last read from each agent.json, with the file's stamp at that read: every
// message posted checks its owner, and a record seldom changes.
struct Owner {
    common::stamp::Stamp stamp;
    std::int64_t created_ms = 0;
};
std::mutex OWNERS_MU;
std::map<fs::path, Owner, std::less<>> OWNERS;

} // namespace

std::optional<std::string> owner_alive(const home::Home* home, std::string_view agent,
                                       std::optional<std::int64_t> created_ms) {
    if (!home) return std::nullopt;
    // An id that is no folder name has no agent behind it (and must not reach a path).
    if (!store::valid_agent_id(agent)) return "agent supprimé";
    const fs::path path = store::agent_json_path(*home, agent);
    const auto stamp = common::stamp::of(path);
    const bool regular = stamp && *stamp && S_ISREG((*stamp)->mode);
    if (regular) {
        if (!created_ms) return std::nullopt;
        std::lock_guard lock(OWNERS_MU);
        if (auto it = OWNERS.find(path); it != OWNERS.end() && it->second.stamp == **stamp) {
            if (it->second.created_ms != *created_ms) return "agent recréé sous le même identifiant";
            return std::nullopt;
        }
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "agent supprimé";
    if (!created_ms) return std::nullopt;
    auto record = store::get(*home, agent);
    if (!record) return "config de l'agent illisible";
    if (regular && common::stamp::settled(stamp, std::chrono::system_clock::now())) {
        std::lock_guard lock(OWNERS_MU);
        OWNERS.insert_or_assign(path, Owner{**stamp, record->created_ms});
    }
    if (record->created_ms != *created_ms) return "agent recréé sous le même identifiant";
    return std::nullopt;
}

std::expected<std::string, std::string> fts_query(std::string_view query) {
    if (text::scalar_count(query) > QUERY_MAX_CHARS)
        return std::unexpected(fmt::format("requête trop longue ({} caractères au plus)", QUERY_MAX_CHARS));
    std::vector<std::string> words = query_words(query);
    if (words.empty()) return std::unexpected(std::string("requête vide"));
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += '"';
        out += word;
        out += '"';
    }
    return out;
}

std::optional<Match> first_match(std::string_view stored, std::string_view highlighted) {
    constexpr std::string_view open = "«", close = "»";
    // The highlighted text is the stored one with marks put in: the first place they differ is the
    // first opening mark, since a match begins on a token character and « is none.
    std::size_t s = 0, h = 0, at = 0;
    while (s < stored.size() && h < highlighted.size()) {
        std::size_t s_next = s, h_next = h;
        if (text::next_scalar(stored, s_next) != text::next_scalar(highlighted, h_next)) break;
        s = s_next;
        h = h_next;
        ++at;
    }
    if (s == stored.size() || !highlighted.substr(h).starts_with(open)) return std::nullopt;
    const std::size_t from = h + open.size();
    const std::size_t to = highlighted.find(close, from);
    if (to == std::string_view::npos || to == from) return std::nullopt;
    return Match{at, std::string(highlighted.substr(from, to - from))};
}

std::string make_snippet(std::string_view message, std::string_view query, const std::optional<Match>& match) {
    const std::u32string chars = text::to_u32(message);
    if (auto by_words = snippet_of_words(chars, folded_words(query))) return std::move(*by_words);
    const std::size_t n = chars.size();
    if (match) {
        // Masking may have moved the passage, or hidden it.
        const std::u32string matched = text::to_u32(match->text);
        const bool in_place = match->at + matched.size() <= n && chars.compare(match->at, matched.size(), matched) == 0;
        const std::size_t p = in_place ? match->at : chars.find(matched);
        if (!matched.empty() && p != std::u32string::npos) return passage(chars, p, matched.size());
    }
    if (n <= SNIPPET_FALLBACK) return std::string(message);
    return fmt::format("{}…", text::take_scalars(message, SNIPPET_FALLBACK));
}

} // namespace dudove::index
