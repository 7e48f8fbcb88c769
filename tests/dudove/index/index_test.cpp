#include "index/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dudove::home::Home;
using dudove::index::ApprovalRecord;
using dudove::index::Hit;
using dudove::index::Index;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs one query through the sqlite3 C API on its own connection; rows joined by "\n",
// columns by "|".
std::string sql(const fs::path& db, const std::string& statement) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string out;
    sqlite3_exec(
        c, statement.c_str(),
        [](void* p, int n, char** values, char**) {
            auto& s = *static_cast<std::string*>(p);
            if (!s.empty()) s += '\n';
            for (int i = 0; i < n; ++i) s += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            return 0;
        },
        &out, nullptr);
    sqlite3_close(c);
    return out;
}

class IndexTest : public store_test::HomeFixture {
protected:
    dudove::store::AgentConfig agent(const std::string& name) {
        auto created = dudove::store::create(home_, {.name = name, .role = "r", .model = {}, .soul = {}});
        EXPECT_TRUE(created) << created.error();
        return *created;
    }
    fs::path db() const { return home_.root / "state.db"; }
    std::string logs() const { return log_.text(); }

    test_support::LogCapture log_;
};

ApprovalRecord approval(std::string id, std::string agent, std::int64_t asked) {
    ApprovalRecord r;
    r.id = std::move(id);
    r.agent = std::move(agent);
    r.asked_ms = asked;
    return r;
}

TEST_F(IndexTest, OpenLaysOutThePrivateWalDatabaseAndKeepsItsRows) {
    {
        auto index = Index::open_home(home_);
        ASSERT_FALSE(index->degraded());
        auto a = agent("Alpha");
        ASSERT_TRUE(index->insert_owned(a.id, a.created_ms, "user", "bonjour", 1, "turn"));
    }
    EXPECT_EQ(mode_of(db()), 0600u);
    EXPECT_EQ(sql(db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql(db(), "SELECT name FROM sqlite_master ORDER BY name"),
              "approvals\napprovals_agent\nmessages\nmessages_agent\nmessages_ai\nmessages_fts\n"
              "messages_fts_config\nmessages_fts_data\nmessages_fts_docsize\nmessages_fts_idx");
    EXPECT_THAT(sql(db(), "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'"),
                HasSubstr("tokenize='unicode61 remove_diacritics 2'"));
    EXPECT_EQ(sql(db(), "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              "CREATE TABLE messages(\n  id INTEGER PRIMARY KEY,\n  agent TEXT NOT NULL,\n  role TEXT NOT NULL,\n"
              "  text TEXT NOT NULL,\n  ms INTEGER NOT NULL,\n  source TEXT NOT NULL DEFAULT 'turn'\n)");

    // A reopen (a file made public meanwhile) keeps the rows and makes the file private again.
    ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
    auto again = Index::open_home(home_);
    EXPECT_EQ(mode_of(db()), 0600u);
    EXPECT_EQ(again->count(), 1);
    EXPECT_THAT(logs(), HasSubstr("index de recherche ouvert file="));
}

TEST_F(IndexTest, AnUnusableDatabaseGivesADegradedIndex) {
    {
        std::ofstream(db()) << "ceci n'est pas une base SQLite, ceci n'est pas une base SQLite, pas du tout";
    }
    auto bad = Index::open_home(home_);
    EXPECT_TRUE(bad->degraded());
    EXPECT_THAT(logs(), HasSubstr("index de recherche hors service error="));

    auto unwritable = Index::open(home_.root / "absent" / "state.db");
    EXPECT_TRUE(unwritable->degraded());
    EXPECT_THAT(logs(), HasSubstr("création de"));

    for (auto* index : {bad.get(), unwritable.get()}) {
        EXPECT_EQ(index->search("mot", std::nullopt, 5).error(), "index de recherche hors service");
        EXPECT_EQ(index->scroll(std::nullopt, 1, 1, 1).error(), "index de recherche hors service");
        EXPECT_EQ(index->count().error(), "index de recherche hors service");
        EXPECT_EQ(index->purge_agent("a").error(), "index de recherche hors service");
        EXPECT_EQ(index->approvals_journal(std::nullopt, 5).error(), "index de recherche hors service");
        EXPECT_EQ(index->approvals_since(0, 5).error(), "index de recherche hors service");
        EXPECT_EQ(index->record_approval(approval("p", "a", 0)).error(), "index de recherche hors service");
        EXPECT_EQ(index->insert_owned("a", std::nullopt, "user", "t", 1, "turn"), std::nullopt);
        EXPECT_EQ(index->backfill(home_), 0);
    }
    EXPECT_THAT(logs(), HasSubstr("décision de validation NON journalisée agent=\"a\" id=\"p\""));
}

TEST(FtsQuery, QuotesEveryWordSoNoOperatorReachesFts5) {
    using dudove::index::fts_query;
    EXPECT_EQ(fts_query("chat OR chien"), "\"chat\" \"OR\" \"chien\"");
    EXPECT_EQ(fts_query("  a\"b\"  NEAR(x y) c* ^d text:e  "),
              "\"ab\" \"NEAR(x\" \"y)\" \"c*\" \"^d\" \"text:e\"");
    EXPECT_EQ(fts_query("été\u00a0ça"), "\"été\" \"ça\""); // no-break space separates words
    EXPECT_EQ(fts_query(std::string("a\0b", 3)), "\"ab\"");
    EXPECT_EQ(fts_query("").error(), "requête vide");
    EXPECT_EQ(fts_query(" \" \"\" \t").error(), "requête vide");
    EXPECT_EQ(fts_query(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
    EXPECT_EQ(fts_query(std::string(201, 'a')).error(), "requête trop longue (200 caractères au plus)");
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "é"; // 400 bytes, 200 characters
    EXPECT_TRUE(fts_query(accents));
}

TEST(MakeSnippet, CutsSixtyCharactersAroundTheFirstWordFound) {
    using dudove::index::make_snippet;
    struct Case {
        std::string text, query, snippet;
    };
    const std::string pad61(61, 'y');
    const Case cases[] = {
        // Found at character 10 of 300: no leading mark, trailing one.
        {"0123456789Mot" + std::string(287, 'z'), "mot", "0123456789«Mot»" + std::string(60, 'z') + "…"},
        {pad61 + "MOTfin", "absent mot", "…" + std::string(60, 'y') + "«MOT»fin"},
        {"Élan vital", "élan", "«Élan» vital"},
        {"le Chat et le chien", "chien chat", "le Chat et le «chien»"},
        {"court", "\"\" zzz", "court"},
        {"xy", "xyz", "xy"}, // a word longer than the text is skipped
    };
    for (const Case& c : cases) EXPECT_EQ(make_snippet(c.text, c.query), c.snippet) << c.text;

    // Matched through diacritic folding only: the first 120 characters and a mark.
    std::string long_text = "ete";
    for (int i = 0; i < 130; ++i) long_text += "é";
    std::string head = "ete";
    for (int i = 0; i < 117; ++i) head += "é";
    EXPECT_EQ(make_snippet(long_text, "ête"), head + "…");
}

TEST_F(IndexTest, SearchFindsThroughDiacriticsRanksAndMasks) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha"), b = agent("Beta");
    const std::string secret = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdef";
    auto first = index->insert_owned(a.id, a.created_ms, "user", "Un été chaud à Paris", 10, "turn");
    auto second = index->insert_owned(b.id, b.created_ms, "agent", "ete " + secret, 20, "review");
    auto third = index->insert_owned(a.id, std::nullopt, "agent", "rien à voir", 30, "turn");
    ASSERT_TRUE(first && second && third);

    auto all = index->search("ETE", std::nullopt, 10);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    // Equal scores: the newest first.
    auto hit = (*all)[1];
    EXPECT_EQ(hit, (Hit{*first, a.id, "user", 10, "turn", "Un «été» chaud à Paris", "Un été chaud à Paris"}));
    EXPECT_EQ((*all)[0].text, "ete " + std::string(common::redact::mask));
    EXPECT_EQ((*all)[0].snippet, "«ete» " + std::string(common::redact::mask));
    EXPECT_EQ(hit.to_json().dump(),
              R"({"id":1,"agent":"alpha","role":"user","ms":10,"source":"turn","snippet":"Un «été» chaud à Paris","text":"Un été chaud à Paris"})");

    auto only_b = index->search("été", b.id, 10);
    ASSERT_TRUE(only_b);
    ASSERT_EQ(only_b->size(), 1u);
    EXPECT_EQ((*only_b)[0].id, *second);

    // Every word must occur; typed operators are plain words.
    EXPECT_EQ(index->search("été Paris", std::nullopt, 10)->size(), 1u);
    EXPECT_EQ(index->search("été OR rien", std::nullopt, 10)->size(), 0u);
    EXPECT_EQ(index->search("été", std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(index->search("\"", std::nullopt, 5).error(), "requête vide");
    // Punctuation alone forms no token: no match, no error.
    for (const std::string& odd : std::vector<std::string>{"-", "*", "(", ")", ":", "^", "NEAR", "AND", "{a b}", std::string("a\0b\"", 4), "\xff\xfe"}) {
        auto r = index->search(odd, std::nullopt, 5);
        ASSERT_TRUE(r) << odd << ": " << r.error();
    }
}

// What the tokenizer matched with its accents folded is marked like a word found as typed.
TEST_F(IndexTest, SnippetsMarkWhatTheTokenizerMatched) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha");
    const std::string secret = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdef";
    const std::string far = std::string(70, 'x') + " puis l'Été " + std::string(70, 'z');
    auto times = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string text, query, snippet;
    } cases[] = {
        {"Un été chaud", "ete", "Un «été» chaud"},
        {"Un ete chaud", "ÉTÉ", "Un «ete» chaud"},
        {"«Été» et «été»", "ete", "««Été»» et «été»"},
        {far, "ete", "…" + std::string(52, 'x') + " puis l'«Été» " + std::string(59, 'z') + "…"},
        {"garde " + secret + " puis été", "ete",
         "garde " + std::string(common::redact::mask) + " puis «été»"},
        {"sous le soleil de l'été", "soleil ete", "sous le «soleil» de l'été"},
        // The passage is counted in characters, not bytes, on both sides.
        {times("é", 70) + " PikaPa " + times("ô", 70), "pikapa",
         "…" + times("é", 59) + " «PikaPa» " + times("ô", 59) + "…"},
        // A replacement character goes the slower way, to the same passage.
        {"\xEF\xBF\xBD été", "été", "\xEF\xBF\xBD «été»"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(index->purge_agent(a.id));
        ASSERT_TRUE(index->insert_owned(a.id, std::nullopt, "user", c.text, 1, "turn"));
        auto found = index->search(c.query, a.id, 5);
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->size(), 1u) << c.text;
        EXPECT_EQ((*found)[0].snippet, c.snippet) << c.text;
    }
}

TEST(FirstMatch, ReadsTheFirstMarkedPassage) {
    using dudove::index::first_match;
    using dudove::index::Match;
    struct Case {
        std::string stored, highlighted;
        std::optional<Match> want;
    } cases[] = {
        {"Un été chaud", "Un «été» chaud", Match{3, "été"}},
        {"l'été, l'été", "l'«été», l'«été»", Match{2, "été"}},
        {"«Été» et été", "««Été»» et «été»", Match{1, "Été"}},
        {"l'été dernier", "«l'été» dernier", Match{0, "l'été"}},
        {"rien", "rien", std::nullopt},
        {"cut here", "cut here and «later»", std::nullopt},
        {"a «b", "a «b", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(first_match(c.stored, c.highlighted), c.want) << c.highlighted;
}

TEST_F(IndexTest, SearchKeepsFiftyAtMost) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha");
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(index->insert_owned(a.id, std::nullopt, "user", "mot", i, "turn"));
    EXPECT_EQ(index->search("mot", std::nullopt, 500)->size(), 50u);
}

TEST_F(IndexTest, LongTextsLoseTheirCutWord) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha");
    std::string blob; // no white space, yet many tokens
    while (blob.size() < 30'000) blob += "mot,";
    auto solid = index->insert_owned(a.id, std::nullopt, "user", blob, 1, "turn");
    // A long text with spaces: cut after its last space before character 20 000.
    std::string spaced = "cle ";
    while (spaced.size() < 19'990) spaced += "abcd ";
    spaced += std::string(20'000, 'q');
    auto cut = index->insert_owned(a.id, std::nullopt, "user", spaced, 2, "turn");
    ASSERT_TRUE(solid && cut);

    auto found = index->search("MOT", std::nullopt, 5);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].text, "");
    EXPECT_EQ((*found)[0].snippet, "");
    auto around = index->scroll(std::nullopt, *solid, 0, 1);
    ASSERT_TRUE(around);
    ASSERT_EQ(around->size(), 2u);
    EXPECT_EQ((*around)[0].text, "");
    EXPECT_EQ((*around)[1].text.size(), 2000u);
    EXPECT_EQ((*around)[1].text.substr(0, 9), "cle abcd ");

    auto hit = index->search("cle", std::nullopt, 5);
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_THAT((*hit)[0].snippet, ::testing::StartsWith("«cle» abcd abcd"));
    EXPECT_EQ((*hit)[0].text.size(), 500u);
}

TEST_F(IndexTest, ScrollStaysWithTheAnchorsAgent) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha"), b = agent("Beta");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) {
        auto& who = i % 2 ? b : a;
        ids.push_back(*index->insert_owned(who.id, std::nullopt, "user", "m" + std::to_string(i), i, "turn"));
    }
    auto ids_of = [](const std::vector<Hit>& hits) {
        std::vector<std::int64_t> out;
        for (const Hit& h : hits) {
            EXPECT_EQ(h.snippet, "");
            out.push_back(h.id);
        }
        return out;
    };
    const std::int64_t anchor = ids[10]; // Alpha's 6th
    EXPECT_THAT(ids_of(*index->scroll(std::nullopt, anchor, 2, 1)), ElementsAre(ids[6], ids[8], ids[10], ids[12]));
    EXPECT_THAT(ids_of(*index->scroll(a.id, anchor, 0, 0)), ElementsAre(anchor));
    EXPECT_TRUE(index->scroll(b.id, anchor, 3, 3)->empty());
    EXPECT_TRUE(index->scroll(std::nullopt, 9999, 3, 3)->empty());
    EXPECT_EQ(index->scroll(std::nullopt, ids[1], 100, 100)->size(), 15u);
    auto page = index->scroll(std::nullopt, ids[28], 100, 100);
    EXPECT_EQ(page->size(), 15u); // 14 before, clamped to 20, plus the anchor
}

TEST_F(IndexTest, IndexingChecksTheAgentsIncarnation) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha");
    struct Case {
        std::string agent;
        std::optional<std::int64_t> created;
        std::string why; // empty: indexed
    };
    const Case cases[] = {
        {a.id, a.created_ms, ""},
        {a.id, std::nullopt, ""},
        {a.id, a.created_ms + 1, "agent recréé sous le même identifiant"},
        {"inconnu", std::nullopt, "agent supprimé"},
        {"../alpha", std::nullopt, "agent supprimé"},
    };
    for (const Case& c : cases) {
        auto id = index->insert_owned(c.agent, c.created, "user", "texte", 1, "turn");
        EXPECT_EQ(id.has_value(), c.why.empty()) << c.agent;
        if (!c.why.empty()) {
            EXPECT_THAT(logs(), HasSubstr("message non indexé : l'agent n'est plus celui qui l'a produit agent=\"" +
                                          c.agent + "\" role=\"user\" source=\"turn\" why=\"" + c.why + "\""));
        }
    }
    {
        std::ofstream(dudove::store::agent_json_path(home_, a.id)) << "{";
    }
    EXPECT_FALSE(index->insert_owned(a.id, a.created_ms, "user", "texte", 1, "turn"));
    EXPECT_THAT(logs(), HasSubstr("why=\"config de l'agent illisible\""));
    fs::remove(dudove::store::agent_json_path(home_, a.id));
    EXPECT_FALSE(index->insert_owned(a.id, std::nullopt, "user", "texte", 1, "turn"));

    // The MCP server's index has no home and checks nothing.
    auto bare = Index::open(db());
    EXPECT_TRUE(bare->insert_owned("inconnu", 5, "user", "texte", 1, "turn"));
    EXPECT_EQ(dudove::index::owner_alive(nullptr, "x", 1), std::nullopt);
}

TEST_F(IndexTest, PurgeRemovesMessagesFullTextEntriesAndApprovals) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha"), b = agent("Beta");
    for (int i = 0; i < 3; ++i) index->insert_owned(a.id, std::nullopt, "user", "pomme", i, "turn");
    index->insert_owned(b.id, std::nullopt, "user", "pomme", 9, "turn");
    ASSERT_TRUE(index->record_approval(approval("p1", a.id, a.created_ms)));

    EXPECT_EQ(index->purge_agent(a.id), 3);
    EXPECT_EQ(index->search("pomme", std::nullopt, 10)->size(), 1u);
    EXPECT_TRUE(index->approvals_journal(a.id, 10)->empty());
    EXPECT_EQ(sql(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check'); SELECT 'ok'"), "ok");
    EXPECT_THAT(logs(), HasSubstr("index : journal des validations de l'agent purgé agent=\"alpha\" rows=1"));
    EXPECT_THAT(logs(), HasSubstr("index : historique de l'agent purgé agent=\"alpha\" rows=3"));
    EXPECT_EQ(index->purge_agent(a.id), 0);
}

TEST_F(IndexTest, JournalKeepsDecisionsOfTheCurrentAgentOnly) {
    auto index = Index::open_home(home_);
    auto a = agent("Alpha"), b = agent("Beta");
    const std::string secret = "ghp_" + std::string("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8");
    ApprovalRecord first{.id = "p1",
                         .agent = a.id,
                         .tool = "Bash",
                         .summary = "git push " + secret + " " + std::string(600, 's'),
                         .decision = "allow",
                         .outcome = "ok",
                         .by = "owner",
                         .sha = std::nullopt,
                         .asked_ms = a.created_ms + 5,
                         .decided_ms = a.created_ms + 9};
    ASSERT_TRUE(index->record_approval(first));
    ApprovalRecord second = first;
    second.id = "p2";
    second.agent = b.id;
    second.summary = "court";
    second.sha = "abc";
    second.asked_ms = b.created_ms + 100;
    ASSERT_TRUE(index->record_approval(second));

    // Asked before the agent's creation: an earlier agent of that id; gone: no agent at all.
    ApprovalRecord stale = second;
    stale.id = "p3";
    stale.asked_ms = b.created_ms - 1;
    EXPECT_TRUE(index->record_approval(stale));
    ApprovalRecord orphan = second;
    orphan.id = "p4";
    orphan.agent = "disparu";
    EXPECT_TRUE(index->record_approval(orphan));
    EXPECT_THAT(logs(), HasSubstr("décision non journalisée : agent recréé après la demande (homonyme)"));
    EXPECT_THAT(logs(), HasSubstr("décision non journalisée : agent supprimé agent=\"disparu\" id=\"p4\""));

    auto all = index->approvals_journal(std::nullopt, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u); // limit 0 counts as 1: the newest
    EXPECT_EQ((*all)[0], second);
    auto mine = index->approvals_journal(a.id, 10);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_THAT((*mine)[0].summary, ::testing::StartsWith("git push " + std::string(common::redact::mask)));
    EXPECT_EQ(common::text::scalar_count((*mine)[0].summary), 500u);
    EXPECT_EQ((*mine)[0].to_json().dump().substr(0, 40), R"({"id":"p1","agent":"alpha","tool":"Bash")");
    EXPECT_THAT((*mine)[0].to_json().dump(), HasSubstr(R"("by":"owner","sha":null,"asked_ms":)"));

    auto since = index->approvals_since(second.asked_ms, 10);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ((*since)[0].id, "p2");
    EXPECT_EQ(index->approvals_since(0, 10)->size(), 2u);
}

} // namespace

namespace {

void write_log(const fs::path& dir, const std::string& lines) {
    std::ofstream(dir / "messages.jsonl", std::ios::binary) << lines;
}

TEST_F(IndexTest, BackfillImportsTheLogsOnceOldestFirst) {
    auto a = agent("Alpha"), b = agent("Beta");
    write_log(home_.agent_dir(a.id),
              R"({"id":1,"ms":300,"role":"user","text":"L'été à Nice"})" "\n"
              "pas du json\n"
              R"({"id":2,"ms":100,"role":"agent","text":"réponse"})" "\n"
              R"({"id":3,"ms":"x","role":"user","text":"sans heure"})" "\n"
              R"({"id":4,"ms":5,"role":"user"})" "\n"
              R"([1,2])" "\n"
              R"({"id":5,"ms":18446744073709551615,"origin":{"kind":"peer","name":"Zoé"},"role":"user","text":"hors plage"})");
    write_log(home_.agent_dir(b.id),
              R"({"id":6,"ms":100,"origin":{"chat":"group","from":"@bob","kind":"telegram","owner":false},"role":"user","text":"de bob"})"
              "\r\n");

    auto index = Index::open_home(home_);
    EXPECT_EQ(index->backfill(home_), 5);
    // Time order; ties keep the listing order (Alpha created first), then the file order.
    EXPECT_EQ(sql(db(), "SELECT agent, role, ms, source, text FROM messages ORDER BY id"),
              "alpha|user|0|import|sans heure\n"
              "alpha|collègue « Zoé »|0|import|hors plage\n"
              "alpha|agent|100|import|réponse\n"
              "beta|utilisateur @bob (groupe Telegram), pas le propriétaire|100|import|de bob\n"
              "alpha|user|300|import|L'été à Nice");
    EXPECT_THAT(logs(), HasSubstr("index : journaux existants importés messages=5"));
    EXPECT_EQ(sql(db(), "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'ete'"), "5");

    // Logs that grew meanwhile are not imported again.
    write_log(home_.agent_dir(b.id), R"({"id":7,"ms":1,"role":"user","text":"nouveau"})" "\n");
    auto again = Index::open_home(home_);
    EXPECT_EQ(again->backfill(home_), 0);
    EXPECT_EQ(again->count(), 5);
}

TEST_F(IndexTest, BackfillOfNothingAndAFailedImport) {
    auto index = Index::open_home(home_);
    EXPECT_EQ(index->backfill(home_), 0);
    EXPECT_THAT(logs(), HasSubstr("index : journaux existants importés messages=0"));

    auto a = agent("Alpha");
    write_log(home_.agent_dir(a.id), R"({"ms":1,"role":"user","text":"un"})" "\n"
                                     R"({"ms":2,"role":"user","text":"deux"})" "\n");
    // A trigger that refuses the second row: the import is all or nothing.
    sql(db(), "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.text = 'deux' "
              "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    EXPECT_EQ(index->backfill(home_), 0);
    EXPECT_THAT(logs(), HasSubstr("index : import des journaux échoué error=\"state.db : refusé\""));
    EXPECT_EQ(index->count(), 0);
}

} // namespace

namespace {

// The agents' MCP servers read the daemon's file through connections of their own.
TEST_F(IndexTest, ASecondConnectionSeesWhatTheDaemonIndexes) {
    auto daemon = Index::open_home(home_);
    auto mcp = Index::open(db());
    auto a = agent("Alpha");
    ASSERT_TRUE(daemon->insert_owned(a.id, a.created_ms, "user", "première ligne", 1, "turn"));
    auto seen = mcp->search("premiere", a.id, 5);
    ASSERT_TRUE(seen) << seen.error();
    ASSERT_EQ(seen->size(), 1u);
    ASSERT_TRUE(daemon->insert_owned(a.id, a.created_ms, "user", "seconde ligne", 2, "turn"));
    EXPECT_EQ(mcp->scroll(a.id, (*seen)[0].id, 0, 5)->size(), 2u);
}

} // namespace

namespace {

// A kill between a line of the log and its row in the index: the next start indexes the lines
// the index lacks, once, and none it already holds (the same text twice is two lines).
TEST_F(IndexTest, CatchUpIndexesTheLogLinesAKillLeftOut) {
    auto a = agent("Alpha"), b = agent("Beta");
    write_log(home_.agent_dir(a.id),
              R"({"id":1,"ms":100,"role":"user","text":"premier"})" "\n"
              R"({"id":2,"ms":200,"role":"agent","text":"oui"})" "\n"
              R"({"id":3,"ms":200,"role":"agent","text":"oui"})" "\n"
              R"({"id":4,"ms":250,"notice":true,"role":"agent","text":"avis jamais indexé"})" "\n"
              R"({"id":5,"ms":300,"role":"user","text":"perdu au kill"})" "\n");
    write_log(home_.agent_dir(b.id), R"({"id":6,"ms":50,"role":"user","text":"tout seul"})" "\n");
    auto index = Index::open_home(home_);
    ASSERT_TRUE(index->insert_owned(a.id, a.created_ms, "user", "premier", 100, "turn"));
    ASSERT_TRUE(index->insert_owned(a.id, a.created_ms, "agent", "oui", 200, "turn"));

    EXPECT_EQ(index->catch_up(home_), 3);
    EXPECT_EQ(sql(db(), "SELECT agent, ms, source, text FROM messages ORDER BY id"),
              "alpha|100|turn|premier\n"
              "alpha|200|turn|oui\n"
              "alpha|200|import|oui\n"
              "alpha|300|import|perdu au kill\n"
              "beta|50|import|tout seul");
    auto found = index->search("perdu", std::nullopt, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    EXPECT_THAT(logs(), HasSubstr("index : lignes des journaux absentes de l'index — rattrapées messages=3"));
    EXPECT_EQ(index->catch_up(home_), 0);
    EXPECT_EQ(index->count(), 5);
}

} // namespace

namespace {

TEST(ApprovalRecordJson, EveryFieldIsWrittenInItsOrder) {
    const ApprovalRecord r{.id = "p1", .agent = "a", .tool = "Bash", .summary = "ls", .decision = "deny",
                           .outcome = "refusé", .by = "owner", .sha = "abc", .asked_ms = 1, .decided_ms = 2};
    EXPECT_EQ(r.to_json().dump(),
              R"({"id":"p1","agent":"a","tool":"Bash","summary":"ls","decision":"deny","outcome":"refusé","by":"owner","sha":"abc","asked_ms":1,"decided_ms":2})");
}

} // namespace
