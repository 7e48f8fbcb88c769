// The persistent Telegram outbox: its file, its failure policy, its order per chat, and delivery
// through the Bot API stand-in, including a writer killed at random points.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "botapi.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "telegram/bot_api.hpp"
#include "telegram/outbox.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dudove::telegram;
using namespace dudove::telegram::outbox;
using common::json::Json;
using fakes::Fault;
using fakes::FakeBotApi;

// Start of the fixture's manual clock and default creation time in item_of, in milliseconds, so
// that expected deadlines can be written as T0 plus a wait.
constexpr std::int64_t T0 = 1'700'000'000'000;
const std::string NOTE = "⌛ demande expirée (redémarrage)";

// Gives the item one time for both its creation and its earliest send, so it is due at once and
// its age is simply now minus `created`. Tests of the age limit therefore only have to move `now`.
Item item_of(Op op, std::uint32_t attempts = 0, std::int64_t created = T0) {
    return Item{1, "alpha", std::move(op), attempts, created, created};
}

// Sends each item through the agent's bot, as the gateway does.
Sender bots_sender(std::map<std::string, std::shared_ptr<BotApi>> bots) {
    // The returned function owns the map, and the shared pointers in it keep the bots alive for as
    // long as a worker holds the sender. A send or a file yields the new message id, an edit
    // yields an empty optional, and a failure is passed on unchanged so that the outbox can choose
    // the next step from it.
    return [bots = std::move(bots)](const Item& item) -> SendResult {
        auto bot = bots.find(item.agent);
        // A local error makes the outbox give the item up. A network error here would be retried
        // until the item is a day old, although no bot would appear in this map meanwhile.
        if (bot == bots.end()) return std::unexpected(TgError::local("pas de bot pour cet agent"));
        const BotApi& api = *bot->second;
        if (const auto* s = std::get_if<Send>(&item.op)) {
            auto id = api.send_message(s->chat_id, s->text, s->html, s->reply_to, s->keyboard);
            if (!id) return std::unexpected(id.error());
            return *id;
        }
        if (const auto* e = std::get_if<Edit>(&item.op)) {
            auto done = api.edit_message(e->chat_id, e->message_id, e->text, true);
            if (!done) return std::unexpected(done.error());
            return std::nullopt;
        }
        // Send and Edit have returned above, so File is what remains. A further kind of operation
        // added without its own branch would make std::get throw here.
        const auto& f = std::get<File>(item.op);
        auto id = api.send_file(f.chat_id, f.path, f.caption, f.reply_to);
        if (!id) return std::unexpected(id.error());
        return *id;
    };
}

// The cap is 65,536 bytes with the mark included. The mark takes 14 bytes in UTF-8 (3 for the
// ellipsis, 2 for the é, 9 for the rest), which leaves 65,536 - 14 = 65,522 bytes of text.
TEST(OutboxRules, TextsAreCappedAtACharacterBoundary) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t kept; // bytes kept before the mark; npos: whole
    };
    // The single leading byte puts the start of each two-byte é at an odd offset. The cut at
    // 65,522 then falls inside a character, and the text has to go back to 65,521, for a result of
    // 65,535 bytes.
    std::string accented = "a";
    while (accented.size() < 65'537) accented += "é";
    const std::vector<Case> cases = {
        {"at the cap", std::string(65'536, 'x'), std::string::npos},
        {"one byte over", std::string(65'537, 'x'), 65'522},
        {"a character across the cut", accented, 65'521},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = cap_text(c.text);
        if (c.kept == std::string::npos) {
            EXPECT_EQ(out, c.text);
            continue;
        }
        EXPECT_EQ(out, c.text.substr(0, c.kept) + "… (tronqué)");
        EXPECT_LE(out.size(), 65'536u);
        EXPECT_TRUE(common::text::is_valid_utf8(out));
    }
}

// Checks after_failure as a pure function of item, error and time. The age limit comes first, then
// the kind of error: 429 follows the server's delay, 5xx and network errors back off, and other
// refusals end the item unless its HTML can be dropped.
TEST(OutboxRules, FailuresLeadToRetryPlainOrGivingUp) {
    const Item html_send = item_of(Send{.chat_id = 1, .text = "<b>x</b>", .html = true});
    const Item plain_send = item_of(Send{.chat_id = 1, .text = "x", .html = false});
    const Item edit = item_of(Edit{1, 2, "x"});
    // Ten milliseconds after creation, so a wait counted from the creation time instead of from
    // now would give a different deadline and fail.
    const std::int64_t now = T0 + 10;
    // For the saturation case: adding 10 s to max - 5 would overflow a signed integer, which is
    // undefined behaviour, so the deadline has to stop at max.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string name;
        Item item;
        TgError error;
        std::int64_t now;
        FailureStep step;
    };
    // The backoff is 1 s doubled per earlier attempt and capped at 300 s: attempt 3 gives 8 s,
    // attempt 8 gives 256 s, and attempt 9 would give 512 s but gets 300 s. Attempt 40 shows that
    // the doubling doesn't overflow before the cap applies. A 429 ignores the attempt count and
    // waits the server's delay, held between 1 s and one day.
    const std::vector<Case> cases = {
        {"429 after 7 s", plain_send, TgError::api(429, "Too Many Requests", 7), now, Retry{now + 7000}},
        {"429 with 0 waits 1 s", plain_send, TgError::api(429, "x", 0), now, Retry{now + 1000}},
        {"429 without a delay waits 1 s", plain_send, TgError::api(429, "x"), now, Retry{now + 1000}},
        {"429 waits at most a day", plain_send, TgError::api(429, "x", 100'000), now, Retry{now + 86'400'000}},
        {"502 at attempt 0", plain_send, TgError::api(502, "sans description"), now, Retry{now + 1000}},
        {"502 at attempt 3", item_of(plain_send.op, 3), TgError::api(502, "x"), now, Retry{now + 8000}},
        {"502 at attempt 9", item_of(plain_send.op, 9), TgError::api(502, "x"), now, Retry{now + 300'000}},
        {"network at attempt 8", item_of(plain_send.op, 8), TgError::network("x"), now, Retry{now + 256'000}},
        {"network at attempt 40", item_of(plain_send.op, 40), TgError::network("x"), now, Retry{now + 300'000}},
        {"wait saturates", item_of(plain_send.op, 0, max - 5), TgError::api(429, "x", 10), max - 5, Retry{max}},
        {"exactly 24 h old is retried", plain_send, TgError::network("x"), T0 + 86'400'000,
         Retry{T0 + 86'400'000 + 1000}},
        {"older than 24 h, even on 429", plain_send, TgError::api(429, "x", 1), T0 + 86'400'001,
         GiveUp{"trop vieux (24 h)"}},
        {"unparsable html", html_send, TgError::api(400, "Bad Request: can't parse entities: Unsupported start tag"),
         now, Plain{}},
        {"unparsable plain text", plain_send, TgError::api(400, "Bad Request: can't parse entities: x"), now,
         GiveUp{"refusé par Telegram"}},
        {"unparsable edit", edit, TgError::api(400, "Bad Request: can't parse entities: x"), now,
         GiveUp{"refusé par Telegram"}},
        {"case matters", html_send, TgError::api(400, "Bad Request: Can't Parse Entities"), now,
         GiveUp{"refusé par Telegram"}},
        {"not modified", edit, TgError::api(400, "Bad Request: message is not modified: same"), now,
         GiveUp{"déjà à jour"}},
        {"other 400", plain_send, TgError::api(400, "Bad Request: chat not found"), now, GiveUp{"refusé par Telegram"}},
        {"403", plain_send, TgError::api(403, "Forbidden"), now, GiveUp{"refusé par Telegram"}},
        {"local", plain_send, TgError::local("pas de bot"), now, GiveUp{"erreur locale"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after_failure(c.item, c.error, c.now), c.step);
    }
    // These short codes end up in the log lines that later tests match, such as code="429" or
    // code="réseau", so changing one breaks those expectations too.
    EXPECT_EQ(err_code(TgError::api(429, "x")), "429");
    EXPECT_EQ(err_code(TgError::network("x")), "réseau");
    EXPECT_EQ(err_code(TgError::local("x")), "local");
}

// Compares the exact bytes, so key order, nulls for absent send and file fields, and number forms
// are all part of the file format. Reading the same text back must give an equal value, which
// covers both directions with one sample.
TEST(OutboxFile, ItemsAreWrittenInTheirFixedOrderAndReadBack) {
    Saved saved;
    saved.next_id = 9;
    saved.items.push_back(Item{3, "alpha",
                               Send{.chat_id = -100,
                                    .text = "a\"b",
                                    .html = true,
                                    .reply_to = 4,
                                    .keyboard = Json{{"inline_keyboard", Json::array()}},
                                    .approval = "ap1"},
                               2, 5, 6});
    saved.items.push_back(Item{4, "beta", Send{.chat_id = 1, .text = "t"}, 0, 7, 7});
    saved.items.push_back(Item{5, "beta", Edit{1, 2, "e"}, 0, 8, 8});
    saved.items.push_back(Item{6, "beta", File{1, "/run/outfiles/x.pdf", "légende", 3}, 0, 8, 8});
    saved.items.push_back(Item{7, "beta", File{1, "/p", std::nullopt, std::nullopt}, 1, -1, 8});
    // An edit writes its html key when it is false; the edit with id 5 above leaves it at its
    // default and has no such key in the output. The round trip shows that an absent key is read
    // back as that default.
    saved.items.push_back(Item{8, "beta", Edit{1, 3, "a < b", false}, 0, 9, 9});
    const std::string expected =
        R"({"next_id":9,"items":[)"
        R"({"id":3,"agent":"alpha","op":{"op":"send","chat_id":-100,"text":"a\"b","html":true,"reply_to":4,"keyboard":{"inline_keyboard":[]},"approval":"ap1"},"attempts":2,"not_before_ms":5,"created_ms":6},)"
        R"({"id":4,"agent":"beta","op":{"op":"send","chat_id":1,"text":"t","html":false,"reply_to":null,"keyboard":null,"approval":null},"attempts":0,"not_before_ms":7,"created_ms":7},)"
        R"({"id":5,"agent":"beta","op":{"op":"edit","chat_id":1,"message_id":2,"text":"e"},"attempts":0,"not_before_ms":8,"created_ms":8},)"
        R"({"id":6,"agent":"beta","op":{"op":"file","chat_id":1,"path":"/run/outfiles/x.pdf","caption":"légende","reply_to":3},"attempts":0,"not_before_ms":8,"created_ms":8},)"
        R"({"id":7,"agent":"beta","op":{"op":"file","chat_id":1,"path":"/p","caption":null,"reply_to":null},"attempts":1,"not_before_ms":-1,"created_ms":8},)"
        R"({"id":8,"agent":"beta","op":{"op":"edit","chat_id":1,"message_id":3,"text":"a < b","html":false},"attempts":0,"not_before_ms":9,"created_ms":9}]})";
    EXPECT_EQ(serialize(saved), expected);
    auto back = parse(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, saved);
}

TEST(OutboxFile, ReaderIsStrictOnWhatItNeedsAndLenientOnTheRest) {
    const std::string good_op = R"({"op":"edit","chat_id":1,"message_id":2,"text":"e"})";
    // In a format string a doubled brace stands for one brace, so this wraps the given fields as
    // {"items":[{...}]}. The fields are passed as an argument, and their own braces are therefore
    // left alone.
    auto item = [&](std::string_view fields) {
        return fmt::format(R"({{"items":[{{{}}}]}})", fields);
    };
    // Leaves out `attempts` on purpose. It is the missing-field case as it stands, and the other
    // cases append the value they want to test, or append it twice for the duplicate key.
    const std::string base = fmt::format(R"("id":1,"agent":"a","op":{},"not_before_ms":0,"created_ms":0)", good_op);
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error; // a part of the message; none: accepted
    };
    // Unknown keys and absent optional ones are accepted, but a key that is present must have the
    // right type: an edit may omit html, yet html:1 is refused. 4294967296 is 2^32, one more than
    // the 32-bit attempt counter can hold, and must be an error rather than wrap to 0.
    const std::vector<Case> cases = {
        {"empty object", "{}", std::nullopt},
        {"unknown keys", item(base + R"(,"attempts":0,"extra":[1])") , std::nullopt},
        {"optional keys absent",
         item(R"("id":1,"agent":"a","op":{"op":"send","chat_id":1,"text":"t","html":false},"attempts":0,"not_before_ms":0,"created_ms":0)"),
         std::nullopt},
        {"missing attempts", item(base), "missing field `attempts`"},
        {"duplicate key", item(base + R"(,"attempts":0,"attempts":1)"), "duplicate field `attempts`"},
        {"unknown variant", item(R"("id":1,"agent":"a","op":{"op":"fax","chat_id":1},"attempts":0,"not_before_ms":0,"created_ms":0)"),
         "unknown variant `fax`"},
        {"missing tag", item(R"("id":1,"agent":"a","op":{"chat_id":1},"attempts":0,"not_before_ms":0,"created_ms":0)"),
         "missing field `op`"},
        {"wrong type", item(R"("id":1,"agent":"a","op":{"op":"edit","chat_id":"1","message_id":2,"text":"e"},"attempts":0,"not_before_ms":0,"created_ms":0)"),
         "chat_id"},
        {"an edit's html not a boolean",
         item(R"("id":1,"agent":"a","op":{"op":"edit","chat_id":1,"message_id":2,"text":"e","html":1},"attempts":0,"not_before_ms":0,"created_ms":0)"),
         "html"},
        {"attempts beyond 32 bits", item(base + R"(,"attempts":4294967296)"), "attempts"},
        {"negative id", R"({"items":[{"id":-1}]})", "id"},
        {"not an object", "[]", "object"},
        {"float attempts", item(base + R"(,"attempts":1.0)"), "attempts"},
        {"truncated", R"({"next_id":3,"items":[)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse(c.text);
        if (!c.error) {
            EXPECT_TRUE(read) << read.error().message;
        } else {
            // Fatal on purpose: calling error() on a result that holds a value is undefined
            // behaviour, so the message may be read only after this check.
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(*c.error), std::string::npos) << read.error().message;
        }
    }
}

// Gives each test its own directory, log capture and clock. Nothing is opened in SetUp, so a test
// can put a file in place first and then see how opening deals with it.
class OutboxTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        path = dir_ / "telegram-outbox.json";
    }
    // The box follows this clock after it is opened, which is why advance_ms in a test changes
    // what is due. Calling open again on the same path plays the part of a restart.
    std::shared_ptr<Outbox> open() { return Outbox::open(path, clock); }

    test_support::LogCapture log;
    common::ManualClock clock{T0};
    fs::path path;
};

// A missing file is a normal first start and logs nothing, whereas a file that was read logs its
// item count, even when that is 0.
TEST_F(OutboxTest, OpeningMissingSavedAndEmptyFiles) {
    auto fresh = open();
    EXPECT_EQ(fresh->queued(), 0u);
    EXPECT_TRUE(fresh->persist_ok());
    EXPECT_EQ(log.count("telegram: file d'envoi"), 0u);
    EXPECT_EQ(fresh->push("alpha", Send{.chat_id = 1, .text = "a"}), 1u);
    EXPECT_EQ(mode_of(path), 0600u);

    // The stored next_id is the last id handed out, and push adds one before using it: 41 in the
    // file makes the next item 42. Keeping the number with an empty queue prevents ids from being
    // reused after a restart.
    spit(path, R"({"next_id":41,"items":[]})");
    auto reloaded = open();
    EXPECT_EQ(log.count("telegram: file d'envoi rechargée items=0"), 1u);
    EXPECT_EQ(reloaded->push("alpha", Send{.chat_id = 1, .text = "a"}), 42u);

    spit(path, "{}");
    auto empty = open();
    EXPECT_EQ(empty->snapshot(), Saved{});
    EXPECT_EQ(empty->push("alpha", Send{.chat_id = 1, .text = "a"}), 1u);
}

TEST_F(OutboxTest, AMalformedFileIsSetAsideAndTheOutboxStarts) {
    // Valid JSON with a field missing: the item has no `attempts`. The log reports it as category
    // "data", while the text that stops early further down is reported as "eof".
    const std::string bad = R"({"next_id":7,"items":[{"id":7,"agent":"a","op":{"op":"edit","chat_id":1,"message_id":2,"text":"e"},"not_before_ms":0,"created_ms":0}]})";
    spit(path, bad);
    auto box = open();
    // The suffix is the clock's time in milliseconds, known in advance here because the manual
    // clock stands at T0. The bad content must survive byte for byte under that name, so that
    // queued messages can still be recovered by hand.
    const fs::path aside = dir_ / fmt::format("telegram-outbox.bad-{}", T0);
    EXPECT_EQ(slurp(aside), bad);
    // Once the bad file has been moved away its path is free, so writing stays enabled. That is
    // the difference from a file that can't be read at all, where persistence is switched off.
    EXPECT_TRUE(box->persist_ok());
    EXPECT_EQ(box->queued(), 0u);
    const auto lines = log.matching("telegram: file d'envoi illisible — mise de côté, file vide");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("category=\"data\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(aside.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("persist_ok=true"), std::string::npos) << lines[0];
    // Ids start again, and the file is written anew.
    EXPECT_EQ(box->push("alpha", Send{.chat_id = 1, .text = "a"}), 1u);
    ASSERT_TRUE(parse(slurp(path)));

    spit(path, "{\"items\":[\n");
    auto syntax = open();
    EXPECT_EQ(syntax->queued(), 0u);
    const auto eof = log.matching("mise de côté");
    // The capture keeps the lines of the first opening too, so the second one is at index 1.
    ASSERT_EQ(eof.size(), 2u);
    EXPECT_NE(eof[1].find("category=\"eof\""), std::string::npos) << eof[1];
}

TEST_F(OutboxTest, AnUnreadableFileIsNeverOverwritten) {
    // A directory in place of the file makes reading fail for any user, root included, which
    // removing a permission would not do.
    fs::create_directory(path);
    spit(path / "inside", "x");
    auto box = open();
    EXPECT_FALSE(box->persist_ok());
    EXPECT_EQ(log.count("telegram: file d'envoi illisible — file vide, persistance désactivée"), 1u);
    // The queue goes on working in memory when persistence is off. The pushes make no attempt to
    // write, hence no "non écrite" line in the log.
    box->push("alpha", Send{.chat_id = 1, .text = "a"});
    box->push("alpha", Send{.chat_id = 1, .text = "b"});
    EXPECT_EQ(box->queued(), 2u);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(slurp(path / "inside"), "x");
    EXPECT_EQ(log.count("non écrite"), 0u);
    // One entry, the directory itself: neither a set-aside copy nor a temporary file was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The limit is 500 items. The file starts with 499, one from beta (id 1, the oldest of all) and
// the rest from alpha, so the first push fits and the second has to evict.
TEST_F(OutboxTest, AFullQueueEvictsThePushingAgentsOldestItem) {
    Saved full;
    full.next_id = 500;
    for (std::uint64_t id = 1; id <= 499; ++id)
        full.items.push_back(Item{id, id == 1 ? "beta" : "alpha", Send{.chat_id = 1, .text = "t"}, 0, T0, T0});
    spit(path, serialize(full));
    auto box = open();
    std::vector<std::uint64_t> hooked;
    bool written_first = false;
    box->set_on_drop([&](const Item& victim) {
        hooked.push_back(victim.id);
        // Compares the last item on disk with the last one in memory at the moment the hook runs,
        // to show that the file is already up to date by then. The hook also calls snapshot(), so
        // it must not be run while the box holds a lock that snapshot() needs.
        written_first = parse(slurp(path))->items.back().id == box->snapshot().items.back().id;
    });
    box->push("gamma", Send{.chat_id = 1, .text = "fills"});
    EXPECT_TRUE(hooked.empty());
    const std::uint64_t id = box->push("alpha", Send{.chat_id = 1, .text = "new"});
    // Alpha pays for its own push: its oldest item is id 2, although beta's id 1 is older. A busy
    // agent thus can't push out another agent's messages while it has some of its own.
    ASSERT_EQ(hooked, std::vector<std::uint64_t>{2});
    EXPECT_TRUE(written_first);
    EXPECT_EQ(box->queued(), 500u);
    EXPECT_EQ(box->snapshot().items.front().id, 1u); // beta's older item stays
    EXPECT_EQ(box->snapshot().items.back().id, id);
    const auto warned = log.matching("telegram: file d'envoi pleine — plus ancien envoi écarté");
    ASSERT_EQ(warned.size(), 1u);
    // The count in the log is taken after the removal and before the new item goes in, so it reads
    // 499 while the queue ends at 500.
    EXPECT_NE(warned[0].find("dropped_id=2 queued=499 max=500"), std::string::npos) << warned[0];

    // Delta has nothing queued to give up, so the choice falls back to the oldest item of the
    // whole queue, beta's id 1.
    box->push("delta", Send{.chat_id = 1, .text = "nobody's"});
    EXPECT_EQ(hooked, (std::vector<std::uint64_t>{2, 1}));
}

// The cap applies when an item is pushed, whatever its kind, so neither the queue nor the file
// holds the longer text. These inputs are ASCII, so the cut needs no step back and the result is
// exactly 65,536 bytes.
TEST_F(OutboxTest, PushCapsTextsAndCaptions) {
    auto box = open();
    box->push("a", Send{.chat_id = 1, .text = std::string(70'000, 's')});
    box->push("a", Edit{1, 2, std::string(70'000, 'e')});
    box->push("a", File{1, "/p", std::string(70'000, 'c'), std::nullopt});
    const Saved saved = box->snapshot();
    EXPECT_EQ(std::get<Send>(saved.items[0].op).text.size(), 65'536u);
    EXPECT_EQ(std::get<Edit>(saved.items[1].op).text.size(), 65'536u);
    EXPECT_EQ(std::get<File>(saved.items[2].op).caption->size(), 65'536u);
    EXPECT_EQ(saved.items[0].created_ms, T0);
    EXPECT_EQ(saved.items[0].not_before_ms, T0);
}

// An item counts as an approval card because of its approval id, not its keyboard: the third one
// has buttons but no id and must come through unchanged.
TEST_F(OutboxTest, ApprovalCardsFromBeforeARestartLoseTheirButtons) {
    Saved saved;
    const Json keyboard = {{"inline_keyboard", Json::array()}};
    saved.items.push_back(Item{1, "a", Send{.chat_id = 1, .text = "<b>Valider ?</b>", .html = true,
                                            .keyboard = keyboard, .approval = "ap1"}, 0, T0, T0});
    saved.items.push_back(Item{2, "a", Send{.chat_id = 1, .text = "Valider ?", .keyboard = keyboard,
                                            .approval = "ap2"}, 0, T0, T0});
    saved.items.push_back(Item{3, "a", Send{.chat_id = 1, .text = "autre", .keyboard = keyboard}, 0, T0, T0});
    spit(path, serialize(saved));
    auto box = open();
    // The note contains < and & to show that it is escaped for the HTML card, where it is also set
    // in bold, and appended as it is to the plain one. Unescaped, it could make Telegram refuse
    // the whole message.
    EXPECT_EQ(box->expire_approvals("a<b & " + NOTE), 2u);
    const Saved after = box->snapshot();
    EXPECT_EQ(std::get<Send>(after.items[0].op),
              (Send{.chat_id = 1, .text = "<b>Valider ?</b>\n\n<b>a&lt;b &amp; " + NOTE + "</b>", .html = true}));
    EXPECT_EQ(std::get<Send>(after.items[1].op), (Send{.chat_id = 1, .text = "Valider ?\n\na<b & " + NOTE}));
    EXPECT_EQ(std::get<Send>(after.items[2].op), std::get<Send>(saved.items[2].op));
    // The change has to reach the file as well, or another restart would load the cards with their
    // old buttons.
    EXPECT_EQ(*parse(slurp(path)), after);
    EXPECT_EQ(log.count("telegram: validations en file d'avant le redémarrage — envoyées sans boutons count=2"), 1u);

    // Nothing left to expire: the file is not rewritten.
    fs::remove(path);
    EXPECT_EQ(box->expire_approvals(NOTE), 0u);
    // With the file removed beforehand, any write would create it again, so its absence proves
    // that none took place.
    EXPECT_FALSE(fs::exists(path));
}

// A failed item holds back the later ones of its chat until its retry is due, while other chats go
// on. Here "second" may not overtake "first", but the message for chat 2 goes out during the 1 s
// wait.
TEST_F(OutboxTest, WithinAChatOrderHoldsWhileOtherChatsGoAhead) {
    auto box = open();
    box->push("a", Send{.chat_id = 1, .text = "first"});
    box->push("a", Send{.chat_id = 1, .text = "second"});
    box->push("a", Send{.chat_id = 2, .text = "other chat"});
    std::vector<std::string> sent;
    bool fail_first = true;
    const Sender sender = [&](const Item& item) -> SendResult {
        const std::string text = std::get<Send>(item.op).text;
        sent.push_back(text);
        // The text is compared first, so the other messages don't use up the flag. std::exchange
        // clears it on the first failure, and the retry of "first" then succeeds.
        if (text == "first" && std::exchange(fail_first, false)) return std::unexpected(TgError::network("coupure"));
        return std::optional<std::int64_t>(1);
    };
    box->run_once(sender);
    EXPECT_EQ(box->snapshot().items[0].attempts, 1u);
    EXPECT_EQ(box->snapshot().items[0].not_before_ms, T0 + 1000);
    box->run_once(sender);
    EXPECT_EQ(sent, (std::vector<std::string>{"first", "other chat"}));
    clock.advance_ms(1000);
    box->run_once(sender);
    box->run_once(sender);
    EXPECT_EQ(sent, (std::vector<std::string>{"first", "other chat", "first", "second"}));
    // Delivered items leave the file as well, and next_id stays at 3, so a restart would go on
    // with id 4.
    EXPECT_EQ(slurp(path), R"({"next_id":3,"items":[]})");
    EXPECT_EQ(log.count("telegram: envoi en échec — nouvel essai plus tard agent=\"a\" id=1 attempts=1 wait_ms=1000 code=\"réseau\""),
              1u);
}

TEST_F(OutboxTest, GivenUpItemsReachTheHookAndFailuresInsideAreContained) {
    auto box = open();
    std::vector<std::uint64_t> dropped;
    box->set_on_drop([&](const Item& item) {
        dropped.push_back(item.id);
        // The id is recorded before the throw, so the list shows that the hook was called even for
        // the item on which it fails.
        if (item.id == 1) throw std::runtime_error("crochet");
    });
    box->push("a", Send{.chat_id = 1, .text = "local"});
    box->push("a", Send{.chat_id = 2, .text = "throws"});
    box->push("a", Send{.chat_id = 3, .text = "fine"});
    const Sender sender = [&](const Item& item) -> SendResult {
        const std::string& text = std::get<Send>(item.op).text;
        if (text == "local") return std::unexpected(TgError::local("pas de bot"));
        // An exception from the sender is turned into a local error. The item is therefore given
        // up and reaches the hook, which is why the "erreur locale" line is expected twice, for
        // ids 1 and 2.
        if (text == "throws") throw std::runtime_error("boum");
        return std::nullopt;
    };
    for (int i = 0; i < 3; ++i) box->run_once(sender);
    EXPECT_EQ(dropped, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(box->queued(), 0u);
    EXPECT_EQ(log.count("telegram: panique dans le crochet d'abandon agent=\"a\" id=1"), 1u);
    EXPECT_EQ(log.count("telegram: panique dans l'envoi — traitée comme un échec agent=\"a\" id=2"), 1u);
    EXPECT_EQ(log.count("why=\"erreur locale\" code=\"local\""), 2u);
}

// Adds a Bot API server and real BotApi clients to the outbox fixture, with one token per agent,
// so that a refusal can be aimed at one bot and requests can be told apart by sender.
class OutboxDeliveryTest : public OutboxTest {
protected:
    void SetUp() override {
        OutboxTest::SetUp();
        auto started = FakeBotApi::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        server->add_bot("1:alpha", {.id = 1, .username = "alpha_bot"});
        server->add_bot("2:beta", {.id = 2, .username = "beta_bot"});
        bots = {{"alpha", BotApi::create(server->base_url(), "1:alpha")},
                {"beta", BotApi::create(server->base_url(), "2:beta")}};
    }
    void TearDown() override {
        // The clients go before the server whose address they use, and the base fixture with the
        // directory comes last.
        bots.clear();
        server.reset();
        OutboxTest::TearDown();
    }
    // Lists sendMessage texts for one bot, refused requests included, so a message that was
    // retried shows up twice.
    std::vector<std::string> texts(const std::string& token) {
        std::vector<std::string> out;
        for (const auto& r : server->requests("sendMessage"))
            if (r.token == token) out.push_back(r.json.value("text", ""));
        return out;
    }

    std::unique_ptr<FakeBotApi> server;
    std::map<std::string, std::shared_ptr<BotApi>> bots;
};

// A 429 applies to the whole bot, unlike a network failure, which holds back a single chat: a2
// goes to another chat than a1 but has to wait too. Beta uses the same chat number 10 and isn't
// affected.
TEST_F(OutboxDeliveryTest, AFloodRefusalHoldsThatBotWhileAnotherGoesOut) {
    server->fail_next("1:alpha", "sendMessage", Fault::too_many(2));
    auto box = open();
    box->push("alpha", Send{.chat_id = 10, .text = "a1"});
    box->push("alpha", Send{.chat_id = 11, .text = "a2"}); // another chat, same bot
    box->push("beta", Send{.chat_id = 10, .text = "b1"});
    box->push("beta", Send{.chat_id = 10, .text = "b2"});
    auto worker = Worker::start(box, bots_sender(bots));
    ASSERT_TRUE(worker) << worker.error();

    ASSERT_TRUE(log.wait_for("telegram: envoi mis en file", 1s, 4));
    // beta's items go out while alpha waits.
    ASSERT_TRUE(server->wait_requests("sendMessage", 3, 10s));
    // Three requests may have arrived before both of beta's are among them in this view, so the
    // test polls for them with a deadline instead of relying on the total.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (texts("2:beta").size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(texts("2:beta"), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(texts("1:alpha"), (std::vector<std::string>{"a1"}));
    // The server sees a request before the worker has dealt with the answer. Waiting for this line
    // ensures that the new deadlines are set before the snapshot below is read.
    EXPECT_TRUE(log.wait_for("wait_ms=2000 code=\"429\"", 5s));
    for (const Item& item : box->snapshot().items) {
        if (item.agent == "alpha") {
            EXPECT_GE(item.not_before_ms, T0 + 2000) << item.id;
        }
    }

    // 1.999 s later alpha still waits; at 2 s its items go, in order.
    clock.advance_ms(1999);
    // Moving the manual clock doesn't wake a thread that is waiting in real time; notify makes the
    // worker look at the clock again. The short sleep then gives a send that comes too early the
    // time to show up.
    box->notify();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(texts("1:alpha").size(), 1u);
    clock.advance_ms(1);
    box->notify();
    // Five in all: the refused a1, b1 and b2, then a1 again and a2.
    ASSERT_TRUE(server->wait_requests("sendMessage", 5, 10s));
    EXPECT_EQ(texts("1:alpha"), (std::vector<std::string>{"a1", "a1", "a2"}));
    // Destroys the worker, which ends its thread, before the queue and file are checked. The last
    // request is visible on the server a moment before the worker has removed its item.
    worker->reset();
    EXPECT_EQ(box->queued(), 0u);
    EXPECT_EQ(slurp(path), R"({"next_id":4,"items":[]})");
}

TEST_F(OutboxDeliveryTest, UnparsableHtmlIsResentAsPlainText) {
    // Refuses an unclosed <i> in HTML mode with the phrase "can't parse entities", which is what
    // after_failure looks for before it chooses plain text.
    server->set_html_check([](std::string_view text, bool html) -> std::optional<std::string> {
        if (html && text.find("<i>") != std::string_view::npos && text.find("</i>") == std::string_view::npos)
            return "Bad Request: can't parse entities: Can't find end tag corresponding to start tag \"i\"";
        return std::nullopt;
    });
    auto box = open();
    box->push("alpha", Send{.chat_id = 10, .text = "<i>a &amp; &lt;b&gt;", .html = true});
    box->run_once(bots_sender(bots));
    ASSERT_EQ(box->queued(), 1u);
    EXPECT_EQ(box->snapshot().items[0].attempts, 1u);
    // Tags are removed before entities are decoded. The other way round, &lt;b&gt; would become
    // <b> and then be stripped as a tag, and the reader would lose part of the text.
    EXPECT_EQ(std::get<Send>(box->snapshot().items[0].op), (Send{.chat_id = 10, .text = "a & <b>"}));
    // The clock hasn't moved, so the plain version is due at once, without the backoff of an
    // ordinary retry.
    box->run_once(bots_sender(bots));
    EXPECT_EQ(box->queued(), 0u);
    const auto sent = server->requests("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json["parse_mode"], "HTML");
    EXPECT_FALSE(sent[1].json.contains("parse_mode"));
    EXPECT_EQ(sent[1].json["text"], "a & <b>");
    EXPECT_EQ(log.count("telegram: HTML refusé — renvoi en texte brut agent=\"alpha\" id=1 code=\"400\""), 1u);
    EXPECT_EQ(slurp(path), R"({"next_id":1,"items":[]})");
}

TEST_F(OutboxDeliveryTest, EditsThatChangeNothingAreDone) {
    // Sent directly through the bot to get a real message id for the edits. It doesn't pass
    // through the outbox, so the two edits have ids 1 and 2.
    auto first = bots["alpha"]->send_message(10, "carte", true, std::nullopt, std::nullopt);
    ASSERT_TRUE(first);
    auto box = open();
    box->push("alpha", Edit{10, *first, "carte ✅"});
    // By the time this second edit goes out the message already has this text. The refusal for an
    // unchanged message ends the item as up to date instead of retrying it.
    box->push("alpha", Edit{10, *first, "carte ✅"});
    box->run_once(bots_sender(bots));
    box->run_once(bots_sender(bots));
    EXPECT_EQ(box->queued(), 0u);
    EXPECT_EQ(server->message_text("1:alpha", 10, *first), "carte ✅");
    EXPECT_EQ(log.count("telegram: envoi abandonné agent=\"alpha\" id=2 why=\"déjà à jour\" code=\"400\""), 1u);
}

TEST_F(OutboxDeliveryTest, TheWorkerStopsPromptlyWithItemsWaiting) {
    auto box = open();
    box->push("alpha", Send{.chat_id = 10, .text = "later"});
    // Set before the worker starts, so that its first attempt is sure to meet the 502. The manual
    // clock then stands still and the item doesn't come due again.
    server->fail_next("1:alpha", "sendMessage", Fault::server_error(502));
    auto worker = Worker::start(box, bots_sender(bots));
    ASSERT_TRUE(worker);
    ASSERT_TRUE(log.wait_for("nouvel essai plus tard", 5s));
    const auto start = std::chrono::steady_clock::now();
    // Stopping has to interrupt the worker's wait: a thread that slept through the 1 s retry delay
    // would miss the 500 ms bound. The waiting item stays queued for a later start.
    worker->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(log.count("telegram: fil d'envoi arrêté"), 1u);
    EXPECT_EQ(box->queued(), 1u);
}

// Reads the child's lines, each within `limit`.
class Lines {
public:
    // Borrows the descriptor and doesn't close it; the child process object must outlive this
    // reader.
    explicit Lines(int fd) : fd_(fd) {}
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        // One deadline for the whole call, so output that trickles in without a newline can't
        // extend the wait.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looks in the buffer before polling, since one read can bring several lines. This
            // also lets a call with a limit of 0 return lines that have already been read.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Clamped at 0 because poll takes a negative timeout as no time limit, and the time
            // left can go below zero once the deadline has passed.
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            // A signal only interrupted the wait, so the loop starts again and works out the
            // remaining time afresh.
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // At end of file an unfinished last line is dropped. A child killed while printing
            // could otherwise leave a cut-off text that would be counted as accepted and then
            // reported as lost.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

// Each round runs a child on the same outbox file and kills it, so the backlog passes from one
// round to the next. At the end a worker in this process empties the queue, and each text a child
// reported as accepted must have reached the server.
TEST(OutboxCrash, NothingAcceptedIsLostWhenTheWriterIsKilledAtRandomPoints) {
    test_support::TempDir dir;
    auto started = FakeBotApi::start();
    ASSERT_TRUE(started);
    auto& server = **started;
    const std::string token = "5:crash";
    server.add_bot(token, {.id = 5, .username = "crash_bot"});
    const fs::path file = dir.path() / "telegram-outbox.json";
    const unsigned seed = std::random_device{}();
    // Puts the seed into any failure message, so that the same sequence of kill points and delays
    // can be drawn again.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    constexpr int ROUNDS = 50, PER_ROUND = 8;

    std::set<std::string> accepted;
    // Bounds the total time on a slow machine: once it has passed no new round starts, and the
    // final check runs on what was accepted so far.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < limit; ++round) {
        common::process::Spec command{.program = OUTBOX_CHILD_BIN,
                                   .args = {file.string(), server.base_url(), token, fmt::format("r{}", round),
                                            std::to_string(PER_ROUND)},
                                   .in = common::process::Stdio::Pipe,
                                   .out = common::process::Stdio::Pipe,
                                   .err = common::process::Stdio::Inherit};
        auto child = common::process::spawn(command);
        ASSERT_TRUE(child) << child.error();
        Lines lines(child->stdout_pipe().get());
        // Killed after some accepted pushes (all of them, then during the sends, for the last values).
        const int kill_after = static_cast<int>(rng() % (PER_ROUND + 3));
        int seen = 0;
        // With 8 pushes per round the target lies between 0 and 10. At 0 the loop is skipped and
        // the child may be killed while still starting; 9 and 10 are more than 8 pushes can reach,
        // so those rounds go on until "pushed".
        while (seen < kill_after) {
            auto line = lines.next(20s);
            ASSERT_TRUE(line) << "round " << round;
            if (line->starts_with("accepted ")) {
                accepted.insert(line->substr(9));
                ++seen;
            } else if (*line == "pushed") {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000)); // lands anywhere after
        child->kill(SIGKILL);
        // The child has to be gone before its remaining output is drained and before the next
        // round opens the same file. After that nothing more can be written to the pipe, so a
        // limit of 0 ms is enough below.
        child->wait();
        // A push that returned just before the kill may have printed its line too.
        while (auto line = lines.next(0ms))
            if (line->starts_with("accepted ")) accepted.insert(line->substr(9));
    }

    auto box = Outbox::open(file);
    auto worker = Worker::start(box, bots_sender({{"alpha", BotApi::create(server.base_url(), token)},
                                                  {"beta", BotApi::create(server.base_url(), token)}}));
    ASSERT_TRUE(worker);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (box->queued() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    worker->reset();
    // Fatal, because items still waiting in the queue would otherwise be reported below as lost.
    ASSERT_EQ(box->queued(), 0u);

    // A set, since duplicates are allowed: a child killed after the server took a message but
    // before the item left the file makes the next run send it again. The promise tested is at
    // least once, not exactly once.
    std::set<std::string> sent;
    for (const auto& r : server.requests("sendMessage")) sent.insert(r.json.value("text", ""));
    std::vector<std::string> lost;
    // Goes through the accepted texts only. A text that was sent although its "accepted" line
    // never got out is no error.
    for (const auto& text : accepted)
        if (!sent.contains(text)) lost.push_back(text);
    EXPECT_TRUE(lost.empty()) << fmt::format("{} perdus sur {}, dont {}", lost.size(), accepted.size(),
                                             lost.empty() ? "" : lost.front());
    // Without at least one accepted text the check for losses would pass without testing anything.
    EXPECT_GT(accepted.size(), 0u);
    // A kill in the middle of a write must leave a file that can still be parsed. A .bad- file
    // here would mean that some later opening found a damaged one and set its items aside.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
}

} // namespace
