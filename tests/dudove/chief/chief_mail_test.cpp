// The Chief's list files, its outbox mail and its inbox.
#include "chief/mail.hpp"

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/home.hpp"
#include "chief/board.hpp"
#include "chief/trust.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mail = dudove::chief::mail;
using common::ErrorKind;
using common::json::Json;
using ::testing::StartsWith;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

class ChiefMail : public test_support::BareHomeFixture {
protected:
    fs::path outbox() const { return home_.root / "chief-outbox.json"; }
    fs::path inbox() const { return home_.root / "chief-inbox.json"; }
    void put(const fs::path& path, std::string_view bytes) { std::ofstream(path) << bytes; }
    std::string posted(const Json& body, bool from_mail = false) {
        auto id = mail::post(home_, body, from_mail);
        EXPECT_TRUE(id) << (id ? "" : id.error().text);
        return id ? *id : std::string();
    }
    Json stored(const fs::path& path) { return *common::json::parse(slurp(path)); }
};

TEST_F(ChiefMail, ListsThatDoNotReadAreReportedWithTheirQuotedPathAndNeverWritten) {
    EXPECT_TRUE(mail::read_inbox(home_)->empty()); // missing
    const std::string prefix = dudove::home::quoted(inbox()) + " illisible : ";
    const std::vector<std::string> bad = {
        "",
        "{}",
        R"([{"machine": "m", "text": "t"}])",                            // no from
        R"([{"machine": "m", "from": "f", "from": "g", "text": "t"}])", // twice the same key
        R"([{"machine": "m", "from": "f", "text": 3}])",
    };
    for (const auto& bytes : bad) {
        put(inbox(), bytes);
        auto len = mail::inbox_len(home_);
        ASSERT_FALSE(len) << bytes;
        EXPECT_THAT(len.error().text, StartsWith(prefix)) << bytes;
        EXPECT_EQ(len.error().kind, ErrorKind::unreadable);
        auto delivered = mail::deliver(home_, Json{{"machine", "m"}, {"from", "f"}, {"text", "t"}});
        ASSERT_FALSE(delivered) << bytes;
        EXPECT_FALSE(mail::read_inbox(home_)) << bytes;
        EXPECT_EQ(slurp(inbox()), bytes) << bytes;
    }
    put(inbox(), "[]");
    EXPECT_EQ(*mail::inbox_len(home_), 0u);

    // An outbox entry without `to` spoils the whole outbox; without `text` it reads empty.
    const std::string no_to = R"([{"id": "a", "kind": "send", "text": "x"}])";
    put(outbox(), no_to);
    auto refused = mail::post(home_, Json{{"kind", "send"}, {"to", "bob"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unreadable);
    EXPECT_EQ(slurp(outbox()), no_to);
    EXPECT_FALSE(mail::out_done(home_, "a"));
    EXPECT_EQ(slurp(outbox()), no_to);
}

TEST_F(ChiefMail, AnOutboxWrittenBackKeepsNullMachinesAndDropsDefaultsAndUnknownKeys) {
    put(outbox(), R"([{"id": "a", "kind": "send", "to": "bob", "extra": 1}, {"id": "b", "kind": "read", "to": "x", "machine": "m2", "at_ms": 5, "releases": 0, "taken": false, "from_mail": true}])");
    ASSERT_TRUE(mail::out_done(home_, "nothing"));
    EXPECT_EQ(slurp(outbox()), R"([
  {
    "id": "a",
    "kind": "send",
    "machine": null,
    "to": "bob",
    "text": "",
    "at_ms": 0
  },
  {
    "id": "b",
    "kind": "read",
    "machine": "m2",
    "to": "x",
    "text": "",
    "at_ms": 5,
    "from_mail": true
  }
])");
    ASSERT_TRUE(mail::out_done(home_, "a"));
    auto left = mail::read_outs(outbox());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().id, "b");
}

TEST_F(ChiefMail, PostRefusalsInOrder) {
    struct Case {
        Json body;
        std::string error;
    };
    const std::string looks = "regard : disque, processus, memoire, services";
    const std::vector<Case> cases = {
        {Json{{"kind", "mail"}, {"to", "bob"}}, "kind : send, read ou look"},
        {Json{{"to", "bob"}}, "kind : send, read ou look"},
        {Json::array(), "kind : send, read ou look"},
        {Json{{"kind", "send"}}, "to requis"},
        {Json{{"kind", "send"}, {"to", ""}}, "to requis"},
        {Json{{"kind", "read"}, {"to", 3}}, "to requis"},
        {Json{{"kind", "look"}, {"to", "Disque"}}, looks},
        {Json{{"kind", "look"}, {"to", "cpu"}}, looks},
    };
    for (const auto& c : cases) {
        auto id = mail::post(home_, c.body, false);
        ASSERT_FALSE(id) << c.body.dump();
        EXPECT_EQ(id.error().kind, ErrorKind::invalid);
        EXPECT_EQ(id.error().text, c.error) << c.body.dump();
    }
    EXPECT_FALSE(fs::exists(outbox()));
}

TEST_F(ChiefMail, PostedMailIsStoredAsTheRecordSaysPrivateAndCutByCharacters) {
    const std::string first = posted(Json{{"kind", "send"}, {"to", "bob"}, {"text", "salut"}, {"machine", 7}});
    const std::string second = posted(Json{{"kind", "look"}, {"to", "disque"}, {"machine", ""},
                                           {"text", repeat("é", 8001)}},
                                      true);
    const std::string third = posted(Json{{"kind", "read"}, {"to", "bob"}, {"text", repeat("a", 8001)}});
    for (const auto& id : {first, second, third}) {
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_EQ(std::set<std::string>({first, second, third}).size(), 3u);

    const std::string bytes = slurp(outbox());
    EXPECT_EQ(bytes.back(), ']');
    EXPECT_EQ(mode_of(outbox()), 0600u);
    auto list = *common::json::parse_ordered(bytes);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "machine", "to", "text", "at_ms"}));
    EXPECT_TRUE(list[0]["machine"].is_null());
    EXPECT_EQ(list[0]["text"], "salut");
    EXPECT_GT(list[0]["at_ms"].get<std::int64_t>(), 0);
    EXPECT_EQ(list[1]["machine"], "");
    EXPECT_EQ(list[1]["from_mail"], true);
    EXPECT_EQ(common::text::scalar_count(list[1]["text"].get<std::string>()), 8000u);
    EXPECT_EQ(list[2]["text"].get<std::string>().size(), 8000u);
}

TEST_F(ChiefMail, AFullOutboxRefusesUntilAnEntryIsDone) {
    for (int i = 0; i < 100; ++i) posted(Json{{"kind", "send"}, {"to", "bob"}});
    const std::string before = slurp(outbox());
    auto full = mail::post(home_, Json{{"kind", "send"}, {"to", "bob"}}, false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::too_many);
    EXPECT_EQ(full.error().text, "sortie pleine");
    EXPECT_EQ(slurp(outbox()), before);
    ASSERT_TRUE(mail::out_done(home_, mail::read_outs(outbox())->front().id));
    posted(Json{{"kind", "send"}, {"to", "bob"}});
    EXPECT_EQ(mail::read_outs(outbox())->size(), 100u);
}

TEST(ChiefMailText, HeaderFields) {
    const std::string zw = "\u200B\u200D\uFEFF";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json("   "), "?"},
        {Json(zw), "?"},
        {Json(" \t" + zw + " "), "?"},
        {Json(nullptr), "?"},
        {Json(12), "?"},
        {Json(" m2 "), " m2 "},
        {Json("a\nb\x7f" "c\u0085d"), "abcd"},
        {Json("a\u200Bb"), "ab"},
        {Json(repeat("x", 100)), repeat("x", 80)},
        {Json(repeat("é", 79) + zw + "ab"), repeat("é", 79) + "a"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(mail::head_field(&value), want) << value.dump();
    EXPECT_EQ(mail::head_field(nullptr), "?");
}

TEST(ChiefMailText, EmailMasking) {
    const std::string M = "«email masqué»";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"écris à jean.dupont@exemple.fr.", "écris à " + M + "."},
        {"a@b.fr...", M + "..."},
        {"(josé@café.côte)", "(" + M + ")"},
        {"x@site.рф fin", M + " fin"},
        {"x@site.é", M}, // one letter, two bytes
        {"x@site.e", "x@site.e"},
        {"x@site.fr2", "x@site.fr2"},
        {"x@site", "x@site"},
        {"x@.site.fr", "x@.site.fr"},
        {"@site.fr", "@site.fr"},
        {"a @b.fr", "a @b.fr"},
        {"a@b.frc@d.fr", M + "@d.fr"}, // back to back: the second has no local part left
        {"a@b.fr b@c.de", M + " " + M},
        {"@@", "@@"},
        {"x@y@z.fr", "x@" + M},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(mail::mask_emails(in), want) << in;
}

// A listing of the app's sessions reaches the Chief with the ids it names back; a secret beside
// them is still masked.
TEST_F(ChiefMail, DeliveredMailKeepsSessionIds) {
    const std::string id = "5e0c1d2a-7b3f-4a9e-8c61-0d2f4b6a8e10", token = "ghp_" + repeat("A1b2", 9);
    ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "local"}, {"from", "sessions de l'app"},
                                          {"text", id + " · Demo · libre\nBearer " + id + " " + token}}));
    auto mails = mail::read_mails(inbox());
    ASSERT_EQ(mails->size(), 1u);
    EXPECT_EQ((*mails)[0].text, id + " · Demo · libre\nBearer «…masqué…» «…masqué…»");
}

TEST_F(ChiefMail, DeliveredMailIsCleanedCutMaskedAndKeptToAHundred) {
    const std::string token = "ghp_" + repeat("A1b2", 9);
    ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "m2"}, {"from", "  "}, {"text", "écris à jean.dupont@exemple.fr. " + token}}));
    ASSERT_TRUE(mail::deliver(home_, Json::array()));
    auto first = mail::read_mails(inbox());
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].machine, "m2");
    EXPECT_EQ((*first)[0].from, "?");
    EXPECT_EQ((*first)[0].text.find(token), std::string::npos);
    EXPECT_THAT((*first)[0].text, StartsWith("écris à «email masqué». "));
    EXPECT_EQ((*first)[1], (mail::Mail{"?", "?", ""}));
    EXPECT_EQ(mode_of(inbox()), 0600u);

    for (int i = 0; i < 99; ++i)
        ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "m"}, {"from", "f"}, {"text", std::to_string(i)}}));
    ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "m"}, {"from", "f"}, {"text", repeat("é", 9000)}}));
    auto mails = mail::read_mails(inbox());
    ASSERT_EQ(mails->size(), 100u);
    EXPECT_EQ(mails->front().text, "0"); // the two first ones went
    EXPECT_EQ((*mails)[98].text, "98");
    EXPECT_EQ(mails->back().text, repeat("é", 8000));
}

TEST_F(ChiefMail, ReadingMarksTheSessionFirstThenEmptiesTheInbox) {
    auto none = mail::read_inbox(home_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(home_.root / "chief-taint.json"));
    EXPECT_FALSE(fs::exists(inbox()));

    ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "m2"}, {"from", "veilleur"}, {"text", "un"}}));
    ASSERT_TRUE(mail::deliver(home_, Json{{"machine", "m3"}, {"from", "bob"}, {"text", "deux"}}));
    EXPECT_EQ(*mail::inbox_len(home_), 2u);

    // The mark cannot be written: nothing is handed over, nothing removed.
    fs::create_directories(home_.root / "chief-taint.json" / "x");
    const std::string before = slurp(inbox());
    EXPECT_FALSE(mail::read_inbox(home_));
    EXPECT_EQ(slurp(inbox()), before);
    fs::remove_all(home_.root / "chief-taint.json");

    auto read = mail::read_inbox(home_);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<mail::Mail>{{"m2", "veilleur", "un"}, {"m3", "bob", "deux"}}));
    EXPECT_EQ(slurp(inbox()), "[]");
    EXPECT_EQ(stored(home_.root / "chief-taint.json")["why"], "boîte du chef lue");
    EXPECT_TRUE(dudove::chief::trust::tainted(home_));
}

} // namespace
