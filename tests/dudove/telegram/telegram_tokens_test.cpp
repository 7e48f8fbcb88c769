/*
 * Checks how bot tokens and their hand-overs are kept in the telegram section of secrets.json. A
 * token sits under bots, moves to handoff_pending when a hand-over begins, and then goes back on
 * restore, is dropped on clear, or is taken over by another agent that stores the same token. The
 * file tests compare the raw bytes, mode or inode afterwards, so a refused or needless operation
 * must be seen to write nothing. Captured log lines are compared too, and the last tests check
 * that no secret reaches them and that parallel writers lose no token.
 */
#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"
#include "telegram/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;
using cfg::HandoffSlot;
using cfg::HandoffStart;
using cfg::Json;
using Kind = HandoffStart::Kind;

// A valid token whose secret part is easy to look for in logs and errors.
std::string token(int n) { return std::to_string(100000 + n) + ":SeCrEt_" + std::to_string(n) + std::string(30, 'q'); }
// Gives what follows the first colon. For token(1) that is SeCrEt_1 and thirty q, 38 characters,
// within the accepted 30 to 64. Text without a colon comes back whole, since npos + 1 wraps to 0.
std::string secret_of(const std::string& t) { return t.substr(t.find(':') + 1); }

// Fixed text, compared in full by the form check: it can carry nothing taken from the refused
// input.
const std::string TOKEN_ERROR = "jeton de bot invalide (forme attendue : 123456789:AA…, donné par @BotFather)";
const std::string TARGET_ERROR = "to : cible <machine>/<agent> attendue ([a-z0-9-], 64 caractères au plus chacun)";

class SecretsFile : public test_support::BareHomeFixture {
protected:
    fs::path file() const { return home_.root / "secrets.json"; }
    // Uses the printer that the expected results are built with, so a before and an after state
    // share one layout.
    void put_json(const Json& obj) { spit(file(), common::json::pretty(obj)); }
    void put(std::string_view bytes) { spit(file(), bytes); }
    Json content() const { return Json::parse(slurp(file())); }
    // A rewrite replaces the file through a rename, so the inode tells whether it was written.
    ino_t inode() const {
        struct stat st {};
        // Zero stands for a file that cannot be examined, such as a missing one.
        return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Lines pile up across calls, so loops that count them per case clear this first.
    test_support::LogCapture logs_;
};

TEST(BotToken, FormCheck) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The accepted form is 1 to 20 digits, a colon, then 30 to 64 letters, digits, hyphens or
    // underscores, with nothing around it. The cases sit on each side of these limits: 20 and 21
    // digits, 29 and 30 characters, 64 and 65. In the mixed-alphabet case, 8 characters plus 22 x
    // make exactly 30.
    const Case cases[] = {
        {std::string(20, '1') + ":" + std::string(30, 'a'), true},
        {std::string(21, '1') + ":" + std::string(30, 'a'), false},
        {":" + std::string(30, 'a'), false},
        {"1:" + std::string(30, 'a'), true},
        {"1:" + std::string(29, 'a'), false},
        {"1:" + std::string(64, 'a'), true},
        {"1:" + std::string(65, 'a'), false},
        {"1:AZaz09-_" + std::string(22, 'x'), true},
        {"1:" + std::string(29, 'a') + "+", false},
        {"1:" + std::string(29, 'a') + ".", false},
        {"1:" + std::string(29, 'a') + ":", false},
        {" 1:" + std::string(30, 'a'), false},
        {"1:" + std::string(30, 'a') + " ", false},
        {"1a:" + std::string(30, 'a'), false},
        {std::string(40, 'a'), false},
        {"", false},
    };
    for (const Case& k : cases) {
        auto r = cfg::validate_token(k.text);
        EXPECT_EQ(r.has_value(), k.ok) << k.text;
        if (r) continue;
        EXPECT_EQ(r.error().text, TOKEN_ERROR);
        EXPECT_EQ(r.error().kind, common::ErrorKind::invalid);
    }
    // Nothing of a refused secret shows, not even its first characters.
    auto r = cfg::validate_token("42:Zk" + std::string(28, 'w') + "+");
    // The secret part has 2 + 28 + 1 = 31 characters, so its length is fine and only the final
    // plus sign causes the refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.find("Zk"), std::string::npos);
}

TEST(BotToken, Mask) {
    struct Case {
        std::string text;
        std::string masked;
    };
    // A well-formed token shows its number and its last four characters. Anything else is reduced
    // to the ellipsis alone, because text of unknown shape could expose a secret: 29 characters
    // after the colon, one too few, already hide everything.
    const Case cases[] = {
        {"123456:" + std::string(26, 'a') + "WXyz", "123456:…WXyz"},
        {"7:" + std::string(64, 'b'), "7:…bbbb"},
        {"no colon at all, long enough to be a token", "…"},
        {"123:abc", "…"},
        {"123:" + std::string(29, 'a'), "…"},
        {"", "…"},
    };
    for (const Case& k : cases) EXPECT_EQ(cfg::mask_token(k.text), k.masked) << k.text;
}

TEST_F(SecretsFile, ReadsTokensSkippingMalformedEntries) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::string, std::string>> tokens;
        const char* warning; // a line logged, or nullptr
    };
    // Reading is lenient about entries but not about the file. A value that is not a string is
    // skipped with a warning while its neighbours are still returned, sorted by agent. Strings are
    // not checked against the token form, so "z:1" comes back as stored.
    const Case cases[] = {
        {"no file", "", {}, nullptr},
        {"no telegram section", R"({"claude":{}})", {}, nullptr},
        {"bots null", R"({"telegram":{"bots":null}})", {}, nullptr},
        {"bots not an object", R"({"telegram":{"bots":[1]}})", {},
         "telegram: secrets.json, telegram.bots n'est pas un objet : aucun jeton lu"},
        {"a number among strings, sorted, stored form unchecked",
         R"({"telegram":{"bots":{"zed":"z:1","beta":7,"alpha":"a:2"}}})",
         {{"alpha", "a:2"}, {"zed", "z:1"}},
         "telegram: jeton ignoré (entrée de secrets.json qui n'est pas une chaîne) agent=\"beta\""},
    };
    for (const Case& k : cases) {
        logs_.clear();
        put(k.bytes);
        auto tokens = cfg::bot_tokens(home_);
        ASSERT_TRUE(tokens) << k.name;
        EXPECT_EQ(*tokens, k.tokens) << k.name;
        if (k.warning) {
            EXPECT_EQ(logs_.count(k.warning), 1u) << k.name << "\n" << logs_.text();
        }
    }
    put(R"({"telegram":{"bots":{"alpha":"a:2"}}})");
    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), std::optional<std::string>("a:2"));
    // An agent without a token is a successful result holding nothing. An error is kept for a file
    // that cannot be read, as the next lines show.
    EXPECT_EQ(cfg::bot_token(home_, "beta").value(), std::nullopt);
    put("{not json");
    ASSERT_FALSE(cfg::bot_tokens(home_));
    EXPECT_EQ(cfg::bot_token(home_, "alpha").error().kind, common::ErrorKind::unreadable);
}

TEST_F(SecretsFile, StoringATokenEndsParkedHandOvers) {
    const std::string t1 = token(1), t2 = token(2);
    // Two slots with different tokens, because a take-over depends on the parked token matching
    // the one being stored.
    const Json slot_t1 = {{"token", t1}, {"since_ms", 5}};
    const Json slot_t2 = {{"token", t2}, {"since_ms", 6}};
    struct Case {
        const char* name;
        Json before;
        // None means that the agent's token is removed.
        std::optional<std::string> token;
        // The agent whose parked slot may be taken over, named F in the case names; A is the agent
        // "a" being written.
        std::optional<std::string> from;
        Json after;
        // True only when another agent's slot held the same token and was consumed. Removing A's
        // own slot is reported separately as cleared.
        bool taken;
        bool cleared;
    };
    // Storing or removing A's token ends A's own parked slot, otherwise a later restore could
    // bring an old token back. F's slot goes only if it is readable and holds the token being
    // stored: with since_ms at 1.5 it does not read, so it stays even though its token matches.
    // When F is A itself, the slot counts as cleared, not as taken. Entries of other agents, even
    // the malformed 3 under b, pass through unchanged.
    const Case cases[] = {
        {"first token creates both objects", Json::object(), t1, std::nullopt,
         {{"telegram", {{"bots", {{"a", t1}}}, {"handoff_pending", Json::object()}}}}, false, false},
        {"replaces, clears A's own slot, keeps other sections",
         {{"claude", {{"k", 1}}}, {"telegram", {{"bots", {{"a", "old"}, {"b", t2}}}, {"handoff_pending", {{"a", slot_t2}}}}}},
         t1, std::nullopt,
         {{"claude", {{"k", 1}}}, {"telegram", {{"bots", {{"a", t1}, {"b", t2}}}, {"handoff_pending", Json::object()}}}},
         false, true},
        {"takes over F's slot holding the same token", {{"telegram", {{"handoff_pending", {{"f", slot_t1}}}}}}, t1, "f",
         {{"telegram", {{"bots", {{"a", t1}}}, {"handoff_pending", Json::object()}}}}, true, false},
        {"F's slot with another token stays", {{"telegram", {{"handoff_pending", {{"f", slot_t2}}}}}}, t1, "f",
         {{"telegram", {{"bots", {{"a", t1}}}, {"handoff_pending", {{"f", slot_t2}}}}}}, false, false},
        {"F equal to A is no take-over", {{"telegram", {{"handoff_pending", {{"a", slot_t1}}}}}}, t1, "a",
         {{"telegram", {{"bots", {{"a", t1}}}, {"handoff_pending", Json::object()}}}}, false, true},
        {"F's unreadable slot stays",
         {{"telegram", {{"handoff_pending", {{"f", {{"token", t1}, {"since_ms", 1.5}}}}}}}}, t1, "f",
         {{"telegram", {{"bots", {{"a", t1}}}, {"handoff_pending", {{"f", {{"token", t1}, {"since_ms", 1.5}}}}}}}},
         false, false},
        {"removal also ends A's slot", {{"telegram", {{"bots", {{"a", t1}, {"b", 3}}}, {"handoff_pending", {{"a", slot_t1}}}}}},
         std::nullopt, std::nullopt, {{"telegram", {{"bots", {{"b", 3}}}, {"handoff_pending", Json::object()}}}}, false,
         true},
        {"removing what is not there still writes", Json::object(), std::nullopt, std::nullopt,
         {{"telegram", {{"bots", Json::object()}, {"handoff_pending", Json::object()}}}}, false, false},
    };
    for (const Case& k : cases) {
        logs_.clear();
        put_json(k.before);
        auto taken = cfg::set_bot_token_taking(home_, "a", k.token, k.from);
        ASSERT_TRUE(taken) << k.name << ": " << taken.error().text;
        EXPECT_EQ(*taken, k.taken) << k.name;
        EXPECT_EQ(content(), k.after) << k.name;
        // The parsed comparison above ignores layout; this one fixes the exact bytes as well.
        EXPECT_EQ(slurp(file()), common::json::pretty(k.after)) << k.name;
        EXPECT_EQ(mode_of(file()), 0600u) << k.name;
        // The same line is logged for a removal, and it must appear once per call. The token stays
        // out of it, so the two flags are what tells the outcomes apart.
        auto line = logs_.matching("telegram: jeton de bot enregistré (valeur jamais journalisée)");
        ASSERT_EQ(line.size(), 1u) << k.name;
        EXPECT_NE(line[0].find(fmt::format("pending_cleared={} taken={}", k.cleared, k.taken)), std::string::npos)
            << line[0];
    }
}

TEST_F(SecretsFile, RefusedStoresLeaveTheFileByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string token;
        std::string error;
        common::ErrorKind kind;
    };
    // The first two cases share the same garbage bytes. Getting the token error in the first shows
    // that the argument is checked before the file is opened. The others put a wrong type at each
    // level in turn, since replacing such a value with a fresh object would discard what it held.
    const Case cases[] = {
        {"bad token checked before the file is read", "{garbage", "1:short", TOKEN_ERROR, common::ErrorKind::invalid},
        {"unreadable file", "{garbage", token(1), home_.root.native() + "/secrets.json illisible : ",
         common::ErrorKind::unreadable},
        {"not an object", "[]", token(1), home_.root.native() + "/secrets.json : objet JSON attendu",
         common::ErrorKind::unreadable},
        {"telegram not an object", R"({"telegram": 3})", token(1), "section « telegram » : objet attendu",
         common::ErrorKind::unreadable},
        {"bots not an object", R"({"telegram": {"bots": "x"}})", token(1), "section « bots » : objet attendu",
         common::ErrorKind::unreadable},
        {"handoff_pending not an object", R"({"telegram": {"bots": {}, "handoff_pending": []}})", token(1),
         "section « handoff_pending » : objet attendu", common::ErrorKind::unreadable},
    };
    for (const Case& k : cases) {
        put(k.bytes);
        ::chmod(file().c_str(), 0600);
        auto r = cfg::set_bot_token_taking(home_, "a", k.token);
        ASSERT_FALSE(r) << k.name;
        // Only the start is compared, because parser details may follow it.
        EXPECT_TRUE(r.error().text.starts_with(k.error)) << k.name << ": " << r.error().text;
        EXPECT_EQ(r.error().kind, k.kind) << k.name;
        EXPECT_EQ(slurp(file()), k.bytes) << k.name;
        EXPECT_EQ(mode_of(file()), 0600u) << k.name;
        // Nor does a removal write anything.
        if (k.kind != common::ErrorKind::invalid) {
            // The bad-token case is left out since a removal has no token to check; its bytes are
            // the same as those of the unreadable-file case.
            EXPECT_FALSE(cfg::set_bot_token_taking(home_, "a", std::nullopt)) << k.name;
            EXPECT_EQ(slurp(file()), k.bytes) << k.name;
        }
    }
}

TEST(HandoffTarget, Check) {
    // Lengths on both sides of the limit, which applies to the machine and the agent separately:
    // 64 + 1 + 64 characters are accepted in total.
    const std::string p64(64, 'a'), p65(65, 'a');
    for (const std::string& ok : {std::string("lab/chef"), std::string("vps-2/agent-7"), p64 + "/" + p64})
        EXPECT_TRUE(cfg::validate_handoff_target(ok)) << ok;
    // Exactly one slash with a non-empty part on each side is required. Capitals, spaces and
    // underscores are refused rather than normalised.
    for (const std::string& bad : {std::string("Lab/chef"), std::string("lab/"), std::string("/chef"), std::string("lab"),
                                   std::string("lab/chef/x"), std::string("lab/ch ef"), std::string(" lab/chef"),
                                   std::string("lab_1/chef"), p65 + "/chef", "lab/" + p65, std::string("")}) {
        auto r = cfg::validate_handoff_target(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, TARGET_ERROR);
        EXPECT_EQ(r.error().kind, common::ErrorKind::invalid);
    }
}

TEST(HandoffTarget, SlotReading) {
    struct Case {
        const char* json;
        std::optional<HandoffSlot> slot;
    };
    // The token must be a string and since_ms a JSON integer within 64 signed bits, or the slot
    // does not read at all. That rules out 5.0 despite its whole value, and 9223372036854775808,
    // one past the maximum, while -5 is accepted. The target is optional: a malformed one is
    // dropped and the rest is kept, so a bad target cannot make the token unreachable.
    const Case cases[] = {
        {R"({"token":"t","since_ms":5,"to":"lab/chef","extra":[1]})", HandoffSlot{"t", "lab/chef", 5}},
        {R"({"token":"t","since_ms":-5})", HandoffSlot{"t", std::nullopt, -5}},
        {R"({"token":"t","since_ms":5,"to":"Lab/Chef"})", HandoffSlot{"t", std::nullopt, 5}},
        {R"({"token":"t","since_ms":5,"to":7})", HandoffSlot{"t", std::nullopt, 5}},
        {R"({"token":"t","since_ms":5.5})", std::nullopt},
        {R"({"token":"t","since_ms":5.0})", std::nullopt},
        {R"({"token":"t","since_ms":"5"})", std::nullopt},
        {R"({"token":"t","since_ms":9223372036854775808})", std::nullopt},
        {R"({"token":"t"})", std::nullopt},
        {R"({"since_ms":5})", std::nullopt},
        {R"({"token":1,"since_ms":5})", std::nullopt},
        {R"("t")", std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(cfg::slot_of(*common::json::parse(k.json)), k.slot) << k.json;
}

TEST_F(SecretsFile, HandOverBeginsOnceAndNotesANewTarget) {
    const std::string t = token(1);
    // The second bot and the claude section are there to show that starting a hand-over for alpha
    // leaves them alone.
    put_json(Json{{"claude", {{"k", 1}}}, {"telegram", {{"bots", {{"alpha", t}, {"beta", token(2)}}}}}});

    auto first = cfg::handoff_begin_to(home_, "alpha", 1000, "lab/chef");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, (HandoffStart{Kind::Started, t}));
    // The token has left bots and exists only in the slot, so reading the bot tokens no longer
    // returns alpha while the hand-over is pending.
    const Json parked = {{"claude", {{"k", 1}}},
                         {"telegram",
                          {{"bots", {{"beta", token(2)}}},
                           {"handoff_pending", {{"alpha", {{"since_ms", 1000}, {"to", "lab/chef"}, {"token", t}}}}}}}};
    EXPECT_EQ(slurp(file()), common::json::pretty(parked));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(logs_.count("telegram: jeton mis en remise (valeur jamais journalisée) agent=\"alpha\" to=\"lab/chef\""), 1u);

    // The same target, or none: nothing to write.
    const ino_t before = inode();
    // Passing no target means keeping the noted one, not erasing it. Both calls return the parked
    // token, so a caller can retry without starting anew.
    for (std::optional<std::string_view> to : {std::optional<std::string_view>("lab/chef"), std::optional<std::string_view>()}) {
        auto again = cfg::handoff_begin_to(home_, "alpha", 2000, to);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, (HandoffStart{Kind::AlreadyPending, t}));
        EXPECT_EQ(inode(), before);
    }
    auto moved = cfg::handoff_begin_to(home_, "alpha", 3000, "vps-2/chef");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (HandoffStart{Kind::AlreadyPending, t}));
    // Only the target changes. The time stays at 1000 although this call passed 3000, so the slot
    // keeps telling when the hand-over began.
    EXPECT_EQ(content()["telegram"]["handoff_pending"]["alpha"],
              (Json{{"since_ms", 1000}, {"to", "vps-2/chef"}, {"token", t}}));
    EXPECT_EQ(logs_.count("telegram: remise déjà en cours — nouvelle cible notée agent=\"alpha\" to=\"vps-2/chef\""), 1u);

    auto none = cfg::handoff_begin_to(home_, "gamma", 1, std::nullopt);
    ASSERT_TRUE(none);
    // An agent with neither a token nor a slot is no error: the result is a default HandoffStart,
    // without a token.
    EXPECT_EQ(*none, HandoffStart{});

    auto slots = cfg::handoff_slots(home_);
    ASSERT_TRUE(slots);
    EXPECT_EQ(*slots, (std::vector<std::pair<std::string, HandoffSlot>>{{"alpha", {t, "vps-2/chef", 1000}}}));
}

TEST_F(SecretsFile, HandOverRefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> to;
        std::string error;
    };
    // As with storing a token, the first two cases use the same bytes, and the target error wins
    // because the target is checked before the file is read.
    const Case cases[] = {
        {"bad target before the file is read", "{garbage", "Lab/chef", TARGET_ERROR},
        {"unreadable file", "{garbage", "lab/chef", home_.root.native() + "/secrets.json illisible : "},
        {"bots not an object", R"({"telegram":{"bots":1}})", std::nullopt, "section « bots » : objet attendu"},
    };
    for (const Case& k : cases) {
        put(k.bytes);
        auto r = cfg::handoff_begin_to(home_, "alpha", 1, k.to);
        ASSERT_FALSE(r) << k.name;
        EXPECT_TRUE(r.error().text.starts_with(k.error)) << r.error().text;
        EXPECT_EQ(slurp(file()), k.bytes) << k.name;
    }
    // Listing, restoring and clearing need the parsed file too, so each must fail on garbage
    // instead of treating it as having no slots.
    put("{garbage");
    EXPECT_FALSE(cfg::handoff_slots(home_));
    EXPECT_FALSE(cfg::handoff_restore(home_, "alpha"));
    EXPECT_FALSE(cfg::handoff_clear(home_, "alpha"));
    EXPECT_EQ(slurp(file()), "{garbage");

    // Nothing parked and no token: the missing file is not created.
    fs::remove(file());
    auto r = cfg::handoff_begin_to(home_, "alpha", 1, "lab/chef");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::NoBot);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SecretsFile, RestoreAndClearSlotsReadableOrNot) {
    const std::string t = token(1);
    // The time is a string, so this slot does not read even though its token is well formed.
    const Json broken = {{"token", t}, {"since_ms", "5"}};
    // Alpha has both a readable slot and an older token under bots. Beta and delta hold unreadable
    // slots, one to restore and one to clear. Gamma's slot reads, but its target is invalid.
    put_json(Json{{"telegram",
              {{"bots", {{"alpha", "stale"}}},
               {"handoff_pending",
                {{"alpha", {{"token", t}, {"since_ms", 5}, {"to", "lab/chef"}}},
                 {"beta", broken},
                 {"delta", broken},
                 {"gamma", {{"token", token(3)}, {"since_ms", 7}, {"to", "NOT/valid"}}}}}}}});

    auto slots = cfg::handoff_slots(home_);
    ASSERT_TRUE(slots);
    // Beta and delta are left out, while gamma is listed without its target.
    EXPECT_EQ(*slots, (std::vector<std::pair<std::string, HandoffSlot>>{{"alpha", {t, "lab/chef", 5}},
                                                                        {"gamma", {token(3), std::nullopt, 7}}}));
    EXPECT_EQ(logs_.count("telegram: remise illisible dans secrets.json — ignorée agent=\"beta\""), 1u);

    auto restored = cfg::handoff_restore(home_, "alpha");
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, t);
    // The parked token replaces the "stale" one that was stored under bots.
    EXPECT_EQ(content()["telegram"]["bots"]["alpha"], t);
    EXPECT_FALSE(content()["telegram"]["handoff_pending"].contains("alpha"));
    // The slot is consumed by the first restore, so a second one succeeds with nothing to give
    // back.
    EXPECT_EQ(cfg::handoff_restore(home_, "alpha").value(), std::nullopt);

    auto unreadable = cfg::handoff_restore(home_, "beta");
    ASSERT_TRUE(unreadable);
    // An unreadable slot is removed, yet its token is not put back under bots and the result is
    // empty. To a caller this looks the same as having no slot; the log line makes the difference.
    EXPECT_EQ(*unreadable, std::nullopt);
    EXPECT_FALSE(content()["telegram"]["handoff_pending"].contains("beta"));
    EXPECT_FALSE(content()["telegram"]["bots"].contains("beta"));
    EXPECT_EQ(logs_.count("telegram: remise illisible retirée (aucun jeton à reposer) agent=\"beta\""), 1u);

    auto cleared = cfg::handoff_clear(home_, "delta");
    ASSERT_TRUE(cleared);
    // Clearing looks only at whether a slot is present, so an unreadable one still counts as
    // removed.
    EXPECT_TRUE(*cleared);
    // Gamma keeps its invalid target in the file after several rewrites. It is ignored on reading,
    // but operations on other agents do not tidy it away.
    EXPECT_EQ(content()["telegram"]["handoff_pending"], (Json{{"gamma", {{"since_ms", 7}, {"to", "NOT/valid"}, {"token", token(3)}}}}));

    const ino_t before = inode();
    auto again = cfg::handoff_clear(home_, "delta");
    // Clearing twice is harmless: the second call reports false and leaves the inode unchanged,
    // but still logs its line with had=false.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(logs_.count("telegram: remise terminée (jeton retiré de cette machine) agent=\"delta\" had=false"), 1u);
    EXPECT_EQ(mode_of(file()), 0600u);

    put(R"({"telegram":{"handoff_pending":[]}})");
    logs_.clear();
    // Listing tolerates a handoff_pending that is not an object and returns nothing with a
    // warning. Storing a token refuses the same shape, since it would have to write over it.
    EXPECT_EQ(cfg::handoff_slots(home_)->size(), 0u);
    EXPECT_EQ(logs_.count("telegram: secrets.json, telegram.handoff_pending n'est pas un objet — ignoré"), 1u);
}

TEST_F(SecretsFile, NoTokenInAnyLogLineOrError) {
    const std::string t1 = token(1), t2 = token(2);
    // The calls from here on depend on each other's state. Alpha's token is parked, retargeted,
    // then taken over by gamma; beta's is parked and restored, and must be parked again so that
    // the clear has a slot to remove.
    ASSERT_TRUE(cfg::set_bot_token_taking(home_, "alpha", t1));
    ASSERT_TRUE(cfg::set_bot_token_taking(home_, "beta", t2));
    ASSERT_TRUE(cfg::bot_tokens(home_));
    ASSERT_TRUE(cfg::handoff_begin_to(home_, "alpha", 1, "lab/chef"));
    ASSERT_TRUE(cfg::handoff_begin_to(home_, "alpha", 2, "lab/autre"));
    ASSERT_TRUE(cfg::handoff_slots(home_));
    ASSERT_TRUE(cfg::set_bot_token_taking(home_, "gamma", t1, "alpha"));
    ASSERT_TRUE(cfg::handoff_begin_to(home_, "beta", 3, std::nullopt));
    ASSERT_TRUE(cfg::handoff_restore(home_, "beta"));
    ASSERT_TRUE(cfg::handoff_begin_to(home_, "beta", 4, std::nullopt));
    ASSERT_TRUE(cfg::handoff_clear(home_, "beta"));
    ASSERT_TRUE(cfg::set_bot_token_taking(home_, "gamma", std::nullopt));
    // Passes a bare secret without its number and colon, so the refused input is itself sensitive
    // and could leak through the error text.
    auto refused = cfg::set_bot_token_taking(home_, "delta", secret_of(t1));
    ASSERT_FALSE(refused);

    const std::string all = logs_.text();
    // Makes sure that the operations really were logged. With an empty capture, the searches below
    // would pass without proving anything.
    EXPECT_GE(logs_.count("valeur jamais journalisée"), 6u) << all;
    for (const std::string& secret : {secret_of(t1), secret_of(t2)}) {
        // Looks for the first eight characters only, SeCrEt_1 or SeCrEt_2, so that a truncated
        // secret is caught as well as a complete one.
        EXPECT_EQ(all.find(secret.substr(0, 8)), std::string::npos) << all;
        EXPECT_EQ(refused.error().text.find(secret.substr(0, 8)), std::string::npos);
    }
}

TEST_F(SecretsFile, ConcurrentWritersKeepEachOthersTokens) {
    // Gives 8 × 10 = 80 stores, each for a different agent, so no write may legitimately replace
    // another.
    constexpr int threads = 8, each = 10;
    {
        // The inner block matters: jthread joins in its destructor, so every writer has finished
        // before the tokens are read.
        std::vector<std::jthread> writers;
        for (int w = 0; w < threads; ++w)
            writers.emplace_back([this, w] {
                // The index w is captured by value because the loop goes on changing it while the
                // thread runs. With w * each + i, the tokens are numbered 0 to 79 without repeats.
                for (int i = 0; i < each; ++i)
                    EXPECT_TRUE(cfg::set_bot_token_taking(home_, fmt::format("agent-{}-{}", w, i), token(w * each + i)));
            });
    }
    auto tokens = cfg::bot_tokens(home_);
    ASSERT_TRUE(tokens);
    // Each store reads the whole file and replaces it. If two of them overlapped, the later rename
    // would drop the other's agent and the count would fall below 80.
    EXPECT_EQ(tokens->size(), static_cast<std::size_t>(threads * each));
}

} // namespace
