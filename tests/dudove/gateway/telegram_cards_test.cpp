// The pure side of the Telegram cards: button data, the approval card's text and keyboard, the
// outcome line, the split of a long action card, and the bounded records the cards keep.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "chief/actions.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "gateway/card_book.hpp"
#include "gateway/cards.hpp"
#include "gateway/relay_book.hpp"
#include "telegram/texts.hpp"
#include "telegram/updates.hpp"

namespace {

using namespace dudove::telegram;
using common::json::Json;
using rules::Decision;

// The form is "ap:", an id, a colon and one of three lower-case words. An empty id, a missing or
// extra field, another prefix or another case gives nullopt rather than a guess, so a malformed
// button can't settle a request.
TEST(ParseCallback, OnlyTheExactApprovalFormIsRead) {
    struct Case {
        std::string data;
        std::optional<std::pair<std::string, Decision>> want;
    };
    // Telegram allows 64 bytes of callback data, and the last two cases sit on each side of that
    // limit: 3 for "ap:", 55 for the id and 6 for ":allow" make 64, and one more id character
    // makes 65.
    const std::vector<Case> cases = {
        {"ap:abc:allow", std::pair{std::string("abc"), Decision::Allow}},
        {"ap:abc:deny", std::pair{std::string("abc"), Decision::Deny}},
        {"ap:abc:always", std::pair{std::string("abc"), Decision::Always}},
        {"ap:abc:Always", std::nullopt},
        {"ap::allow", std::nullopt},
        {"ap:abc:allow:x", std::nullopt},
        {"ap:abc", std::nullopt},
        {"ca:abc:allow", std::nullopt},
        {"ap:" + std::string(55, 'i') + ":allow", std::pair{std::string(55, 'i'), Decision::Allow}}, // 64 bytes
        {"ap:" + std::string(56, 'i') + ":allow", std::nullopt},                                    // 65 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(rules::parse_callback(c.data), c.want) << c.data;
}

TEST(ApprovalHtml, ShowsHiddenCharactersAndCutsWithWarnings) {
    const std::string zwsp = "\u200B";
    // The flags report what was done to the text: a hidden character replaced by its marker sets
    // invisible but not truncated. The last argument says that parts were masked; here it is
    // false, so that warning is missing from the exact text below.
    auto hidden = texts::approval_html("Alpha", "Bash", "rm" + zwsp + " -rf x", "", false);
    EXPECT_TRUE(hidden.invisible);
    EXPECT_FALSE(hidden.truncated);
    EXPECT_EQ(hidden.html, "🔐 <b>Alpha</b> veut : <code>rm⟨U+200B⟩ -rf x</code>"
                           "\n<i>outil : Bash · sans réponse en 30 min → refus</i>"
                           "\n<b>⚠️ caractères invisibles signalés ⟨U+…⟩ — vérifie le détail complet dans l'app</b>");

    // A summary of 700 characters keeps its first 600 and gains an ellipsis, inside a code tag
    // that is still closed.
    auto cut = texts::approval_html("Alpha", "Bash", std::string(700, 'a'), "", true);
    EXPECT_TRUE(cut.truncated);
    EXPECT_NE(cut.html.find("<code>" + std::string(600, 'a') + "…</code>"), std::string::npos);
    // Masked first, then cut, in that order.
    const auto masked_at = cut.html.find("⚠️ des parties sont masquées");
    const auto cut_at = cut.html.find("⚠️ détail tronqué — complet dans l'app");
    // Both positions must be found before they are compared: npos is the largest value, so a
    // missing second warning would otherwise pass the order check.
    ASSERT_NE(masked_at, std::string::npos);
    ASSERT_NE(cut_at, std::string::npos);
    EXPECT_LT(masked_at, cut_at);

    // A detail that only repeats the summary is not shown; another one is, escaped.
    EXPECT_EQ(texts::approval_html("A", "Bash", "ls", "  ls \n", false).html.find("<pre>"), std::string::npos);
    // The detail is compared with the summary after trimming, which is why "  ls \n" counted as a
    // repeat of "ls" above. This one differs, so it gets its own block.
    EXPECT_NE(texts::approval_html("A", "Bash", "ls", "a<b&c", false).html.find("\n<pre>a&lt;b&amp;c</pre>"),
              std::string::npos);
}

TEST(ApprovalHtml, ALongDetailKeepsTheCardWithinTelegramsLimit) {
    // Escaping turns "&" into five characters and "<" into four, so this detail alone would take
    // 36,000 units. The limit therefore has to hold for the escaped text, not for the input.
    auto card = texts::approval_html(std::string(300, 'N'), std::string(300, 'T'), std::string(900, '&'),
                                     std::string(9000, '<'), true);
    EXPECT_TRUE(card.truncated);
    // The cut must fall before the closing tag, or the card would no longer be well-formed HTML.
    EXPECT_NE(card.html.find("\n…</pre>"), std::string::npos);
    // The room kept for the outcome line stays free.
    EXPECT_LE(common::text::utf16_units(card.html), 4000u - 250u);
}

TEST(ApprovalKeyboard, ButtonsFitTheirDataOrThereAreNone) {
    // Plays the part of the check that finds a host in a tool's input. It receives the parsed
    // JSON, so input that doesn't parse can't satisfy it.
    const auto host = [](std::string_view, const Json& input) { return input.contains("host"); };
    // The lasting choice has a row of its own below the two one-time answers. Bash gets it even
    // with empty input, as the host only matters for network access.
    auto both = texts::approval_keyboard("id1", "Bash", "", true, host);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, Json::parse(R"({"inline_keyboard":[
        [{"text":"✅ Autoriser","callback_data":"ap:id1:allow"},{"text":"❌ Refuser","callback_data":"ap:id1:deny"}],
        [{"text":"✅ Toujours pour ça","callback_data":"ap:id1:always"}]]})"));

    struct Case {
        std::string name;
        std::string id;
        std::string tool;
        std::string input;
        bool offer;
        std::optional<std::size_t> rows; // none: no keyboard
    };
    // Two different limits are at work. If a button's data can't be valid, the whole keyboard is
    // dropped: with a 55-character id, ":allow" gives 64 bytes but ":always" gives 65, so offering
    // the lasting choice leaves no keyboard. If a network request has no readable host, only the
    // lasting choice is withheld and one row remains.
    const std::vector<Case> cases = {
        {"colon in the id", "a:b", "Bash", "", false, std::nullopt},
        {"55 characters, no always", std::string(55, 'x'), "Bash", "", false, 1},
        {"55 characters, always", std::string(55, 'x'), "Bash", "", true, std::nullopt},
        {"network, not JSON", "n1", "SandboxNetworkAccess", "host", true, 1},
        {"network, no host", "n1", "SandboxNetworkAccess", "{}", true, 1},
        {"network, a host", "n1", "SandboxNetworkAccess", R"({"host":"example.com"})", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyboard = texts::approval_keyboard(c.id, c.tool, c.input, c.offer, host);
        // Presence is asserted first, so the row count below is read only when both the keyboard
        // and the expected number exist.
        ASSERT_EQ(keyboard.has_value(), c.rows.has_value());
        if (keyboard) {
            EXPECT_EQ((*keyboard)["inline_keyboard"].size(), *c.rows);
        }
    }
    // With a host the lasting button changes its label, because the permission then covers that
    // host on every port and not just this request.
    auto network = texts::approval_keyboard("n1", "SandboxNetworkAccess", R"({"host":"example.com"})", true, host);
    EXPECT_EQ((*network)["inline_keyboard"][1][0]["text"], "✅ Toujours pour cet hôte (tous ports)");
}

TEST(DecisionLine, EveryOutcomeHasItsLine) {
    namespace o = texts::outcome;
    // The line is plain text: the name "@<b>" comes through unescaped. The same decision is worded
    // differently according to who took it, and a missing answer reads as a refusal.
    const std::vector<std::pair<texts::CardOutcome, std::string>> cases = {
        {o::User{Decision::Allow, "@u1"}, "✅ autorisé par @u1"},
        {o::User{Decision::Deny, "42"}, "❌ refusé par 42"},
        {o::User{Decision::Always, "@<b>"}, "✅ toujours autorisé par @<b>"},
        {o::App{true}, "✅ autorisé depuis l'app"},
        {o::App{false}, "❌ refusé depuis l'app"},
        {o::Lead{true}, "✅ décidé par le sous-chef : autorisé"},
        {o::Lead{false}, "❌ décidé par le sous-chef : refusé"},
        {o::Expired{}, "⌛ sans réponse en 30 min — refusé"},
        {o::Withdrawn{}, "— demande retirée (tour arrêté ou déjà traité)"},
    };
    for (const auto& [outcome, line] : cases) EXPECT_EQ(texts::decision_line(outcome), line);
}

TEST(SplitCard, LongTextsComeInNumberedPartsCutAtLineFeeds) {
    namespace actions = dudove::chief::actions;
    // Empty text still gives one part, so the caller has something to send, and text that fits
    // carries no number.
    EXPECT_EQ(actions::split_card("", 3500), std::vector<std::string>{""});
    EXPECT_EQ(actions::split_card("court", 3500), std::vector<std::string>{"court"});

    std::string text;
    // Fifty lines of 99 letters and a line feed make 5,000 characters, less the last line feed.
    // With the six-character heading, at most 34 full lines (3,400) fit in a part of 3,500, hence
    // two parts.
    for (int i = 0; i < 50; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    text.pop_back();
    ASSERT_EQ(common::text::scalar_count(text), 4999u);
    auto parts = actions::split_card(text, 3500);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].starts_with("(1/2)\n"));
    EXPECT_TRUE(parts[1].starts_with("(2/2)\n"));
    std::string joined;
    for (const auto& p : parts) {
        EXPECT_LE(common::text::utf16_units(p), 3500u);
        // Skips the heading, "(1/2)\n" being six bytes long. Joining the rest must give back the
        // text exactly, so a cut neither drops nor doubles a line feed.
        joined += p.substr(6); // each line keeps its line feed
    }
    EXPECT_EQ(joined, text);

    // A single line longer than a part is cut where the part is full, and goes on after "│ ".
    auto one_line = actions::split_card(std::string(40, 'z'), 20);
    // The first part carries 16 letters and the last 10, which leaves 14 for the middle one, where
    // "│ " takes two places.
    ASSERT_EQ(one_line.size(), 3u);
    EXPECT_EQ(one_line[0], "(1/3)\n" + std::string(16, 'z'));
    EXPECT_EQ(one_line[2], "(3/3)\n│ " + std::string(10, 'z'));
}

TEST(CardRecords, PruneByAgeThenByCount) {
    constexpr std::int64_t DAY = approvals::RECORD_AGE_MS;
    std::map<std::string, std::int64_t, std::less<>> map;
    for (int i = 0; i < 1000; ++i) {
        // Pruning comes before the insertion, so it has to leave room for one more entry. During
        // this loop the map holds at most 999 entries beforehand and nothing is evicted.
        approvals::prune(map, 1'000'000 + i, DAY, approvals::RECORD_CAP);
        map.emplace("k" + std::to_string(i), 1'000'000 + i);
    }
    // The 1001st evicts the oldest.
    approvals::prune(map, 1'002'000, DAY, approvals::RECORD_CAP);
    map.emplace("new", 1'002'000);
    // The full map went down to 999 before "new" was added. Only two seconds separate k0 from this
    // moment, so it left because of the count and not its age.
    EXPECT_EQ(map.size(), 1000u);
    EXPECT_FALSE(map.contains("k0"));
    EXPECT_TRUE(map.contains("k1"));

    // An entry exactly a day old goes at the next insertion; one a millisecond younger stays.
    std::map<std::string, std::int64_t, std::less<>> aged = {{"old", 0}, {"young", 1}};
    // The age test includes its limit: at time DAY, "old" is exactly DAY old and goes, while
    // "young" is DAY - 1 old. The return value is the number of entries removed.
    EXPECT_EQ(approvals::prune(aged, DAY, DAY, approvals::DECIDED_CAP), 1u);
    EXPECT_EQ(aged, (std::map<std::string, std::int64_t, std::less<>>{{"young", 1}}));
}

// A card's three threads race: the bus queues it, the outbox sends it, a decision settles it. The
// outcome line always reaches the card, whichever comes first, and is never applied twice.
TEST(CardBook, TheOutcomeReachesTheCardWhateverTheOrder) {
    const ApprovalMsg msg{"a", "<b>carte</b>", 42, 7, 1000};
    {
        CardBook book; // settled while queued: never sent
        book.queued("x", 1000);
        // No message exists yet, so there is nothing to hand back for editing. The outcome is
        // remembered until the sender asks, and asking uses it up.
        EXPECT_EQ(book.settled("x", "refusé"), std::nullopt);
        EXPECT_TRUE(book.settled_before_sending("x"));
        EXPECT_FALSE(book.settled_before_sending("x"));
    }
    {
        CardBook book; // settled during the sending: the sender edits it, nothing stays tracked
        book.queued("x", 1000);
        // This false answer lets the sender go ahead. A decision arriving from here on is kept for
        // sent, which returns it so that the sender makes the edit itself.
        EXPECT_FALSE(book.settled_before_sending("x"));
        EXPECT_EQ(book.settled("x", "autorisé"), std::nullopt);
        EXPECT_EQ(book.sent("x", msg), std::optional<std::string>("autorisé"));
        EXPECT_EQ(book.find_sent("x"), std::nullopt);
    }
    {
        CardBook book; // settled once sent: the card is handed over once for its edit
        book.queued("x", 1000);
        EXPECT_EQ(book.sent("x", msg), std::nullopt);
        EXPECT_EQ(book.sent_for("a", {"x"}), 1u);
        EXPECT_EQ(book.sent_for("b", {"x"}), 0u);
        // Handing over the message also removes it from the book. A second settling, or a late
        // take_sent, then finds nothing and can't edit the card again.
        ASSERT_TRUE(book.settled("x", "expiré"));
        EXPECT_EQ(book.settled("x", "expiré"), std::nullopt);
        EXPECT_EQ(book.take_sent("x"), std::nullopt);
    }
}

TEST(CardBook, NotesAreTakenOnceAndDecisionsAgeOut) {
    CardBook book;
    book.withhold_always("x", 0);
    // Reading a note with a take_ method removes it, so the same note can't act on two decisions.
    EXPECT_TRUE(book.take_always_withheld("x"));
    EXPECT_FALSE(book.take_always_withheld("x"));
    book.note_lead_decision("y", 0);
    book.forget_lead_decision("y");
    EXPECT_FALSE(book.take_lead_decision("y"));
    book.mark_decided("z", 0);
    // The window is open at its end: a decision still counts one millisecond before RECORD_AGE_MS
    // and no longer counts at that age.
    EXPECT_TRUE(book.recently_decided("z", approvals::RECORD_AGE_MS - 1));
    EXPECT_FALSE(book.recently_decided("z", approvals::RECORD_AGE_MS));
    book.note_app_only("w", 0);
    EXPECT_TRUE(book.app_only("w"));
    EXPECT_FALSE(book.app_only("z"));
}

TEST(RelayBook, OneRelayPerTargetAndTurnAndOneReplyCountEach) {
    RelayBook book;
    EXPECT_TRUE(book.first_relay("a", "b")); // no turn: nothing to hold the rule
    EXPECT_TRUE(book.first_relay("a", "b"));
    dudove::events::Origin origin;
    origin.chat_id = -100;
    origin.message_id = 3;
    // From here the turn remembers its targets, and a second relay to "b" is refused while "c" is
    // still free.
    book.start_turn("a", Turn{{}, origin, std::nullopt, 0});
    EXPECT_TRUE(book.first_relay("a", "b"));
    EXPECT_FALSE(book.first_relay("a", "b"));
    EXPECT_TRUE(book.first_relay("a", "c"));
    ASSERT_TRUE(book.count_reply("a"));
    // This call counts a reply too, as did the one just above, hence the 2 expected once the turn
    // ends.
    EXPECT_EQ(book.count_reply("a")->origin, origin);
    // Ending the turn hands over its record and clears it from the book: replies are no longer
    // counted, and "b" can be relayed to again.
    const auto turn = book.end_turn("a");
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->replies, 2u);
    EXPECT_EQ(turn->relayed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(book.count_reply("a"), std::nullopt);
    EXPECT_TRUE(book.first_relay("a", "b"));

    // A waiting /model change stays until its settling says it goes.
    EXPECT_FALSE(book.defer_model("a", [] { return false; }));
    EXPECT_TRUE(book.defer_model("a", [] { return true; }));
    int asked = 0;
    // The first call answers false and the change stays; the second answers true and it goes. The
    // third finds nothing waiting, so its function isn't run and asked stays at 2.
    book.settle_model("a", [&] { return ++asked == 2; });
    book.settle_model("a", [&] { return ++asked == 2; });
    book.settle_model("a", [&] { return ++asked == 2; });
    EXPECT_EQ(asked, 2);
}

} // namespace
