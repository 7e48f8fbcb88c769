// The pure pieces of the event relay and of relays between bots: mentions and hops, the Chief's
// mail heading, headed chunks, chain pruning and the typing board.
#include <gtest/gtest.h>

#include "chief/wake.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/typing.hpp"
#include "telegram/format.hpp"
#include "telegram/hops.hpp"
#include "telegram_html.hpp"

namespace {

using namespace dudove;
using namespace dudove::telegram;
using rules::Hop;
using rules::Relay;
using rules::TooDeep;

TEST(TelegramMentions, NamesAsTheyAreRead) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"@Beta_Bot et @gamma_bot", {"beta_bot", "gamma_bot"}},
        {"@beta_bot puis @BETA_BOT", {"beta_bot"}},   // a second occurrence in another case
        {"@ab @abc", {"abc"}},                        // two characters are no name
        {"mail@beta_bot", {}},                        // glued to a letter
        {"é@beta_bot 9@x_bot _@y_bot", {}},           // glued to a letter, a digit, an underscore
        {"(@beta_bot), «@gamma_bot»", {"beta_bot", "gamma_bot"}},
        {"@@beta_bot", {"beta_bot"}},                 // an "@" stands before, not a letter
        {"@beta_bot's", {"beta_bot"}},
        {"@" + std::string(33, 'a'), {}},             // longer than 32
        {"@" + std::string(32, 'a'), {std::string(32, 'a')}},
        {"@beta-bot", {"beta"}},                      // the name stops at the dash
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::mentioned_usernames(c.text), c.names) << c.text;
}

TEST(TelegramMentions, HopsByDepthAndSender) {
    const std::vector<std::pair<std::string, std::string>> bots = {
        {"alpha", "alpha_bot"}, {"beta", "beta_bot"}, {"gamma", "gamma_bot"}};
    struct Case {
        std::string text;
        std::uint8_t depth;
        std::vector<Hop> hops;
    };
    const Case cases[] = {
        {"@beta_bot", 0, {Relay{"beta", 1}}},
        {"@gamma_bot puis @beta_bot", 2, {Relay{"gamma", 3}, Relay{"beta", 3}}},
        {"@alpha_bot seul", 0, {}},              // the sender's own bot
        {"@inconnu_bot", 0, {}},
        {"@beta_bot", 3, {TooDeep{}}},
        {"@beta_bot @gamma_bot", 4, {TooDeep{}}}, // one refusal, whatever the count
        {"@alpha_bot", 3, {}},                   // nothing to refuse
    };
    for (const auto& c : cases) EXPECT_EQ(rules::hops(c.text, "alpha", c.depth, bots), c.hops) << c.text;
    EXPECT_TRUE(rules::hops("@beta_bot", "alpha", 0, {}).empty());
}

TEST(ChiefWake, SenderLabelsAreCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"Rémi  Dupont", "Rémi Dupont"},
        {"  a\tb\nc  ", "a b c"},
        {"<script>x</script>", "scriptxscript"},
        {"", "?"},
        {"@#!", "?"},
        {std::string(50, 'x'), std::string(40, 'x')},
        {"机器-1.prod_2", "机器-1.prod_2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(chief::wake::clean_from(in), out) << in;
}

TEST(EventRelay, MailHeaderNamesEverySender) {
    EXPECT_EQ(mail_header("Léa, bob <x>,"),
              "📬 Chef — suite à un courrier de Léa, bob x, ? (pas une demande de ta part)");
    EXPECT_EQ(mail_header("?"), "📬 Chef — suite à un courrier de ? (pas une demande de ta part)");
}

TEST(EventRelay, HeadedChunksRepeatTheHeadingWithinTheLimit) {
    // A heading that grows fourfold once escaped, with a character outside the BMP at the cut.
    std::string header = std::string(299, '<') + "😀";
    std::string md;
    for (int i = 0; i < 900; ++i) md += "ligne <" + std::to_string(i) + "> & **gras** é😀\n";
    const auto chunks = headed_chunks(header, md);
    ASSERT_GT(chunks.size(), 2u);
    const std::string head = format::escape(std::string(299, '<')) + "\n\n";
    std::string seen;
    for (const auto& chunk : chunks) {
        ASSERT_TRUE(chunk.starts_with(head));
        EXPECT_LE(common::text::utf16_units(chunk), 4096u);
        EXPECT_EQ(test_support::telegram_html::check(chunk), std::nullopt);
        seen += chunk.substr(head.size());
    }
    EXPECT_NE(seen.find("ligne &lt;899&gt; &amp; <b>gras</b> é😀"), std::string::npos);
}

TEST(BotRelays, ChainPruningByAgeThenCap) {
    std::map<ChainKey, Chain> chains;
    const std::int64_t now = 10'000'000;
    chains[{1, 1}] = {now - 3'600'000, 0, false}; // exactly one hour: goes
    chains[{1, 2}] = {now - 3'599'999, 0, false};
    EXPECT_EQ(prune_chains(chains, now, 3'600'000, 1000), 1u);
    EXPECT_EQ(chains.size(), 1u);

    chains.clear();
    for (int i = 0; i < 1000; ++i) chains[{-5, i}] = {now - 1000 + (i == 500 ? -1 : i), 0, false};
    EXPECT_EQ(prune_chains(chains, now, 3'600'000, 1000), 1u);
    EXPECT_EQ(chains.size(), 999u);
    EXPECT_FALSE(chains.contains({-5, 500})); // the oldest, wherever it sits
    EXPECT_EQ(prune_chains(chains, now, 3'600'000, 1000), 0u);
}

TEST(Typing, BoardRepeatsEveryPeriodUntilStopOrAge) {
    using namespace std::chrono_literals;
    typing::Board board;
    const typing::Instant t0{};
    board.apply({"alpha", 42}, t0);
    board.apply({"beta", -7}, t0);
    using Due = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(board.due(t0), (Due{{"alpha", 42}, {"beta", -7}}));
    EXPECT_EQ(board.due(t0 + 3999ms), Due{});
    board.apply({"beta", std::nullopt}, t0 + 3999ms);
    EXPECT_EQ(board.due(t0 + 4s), (Due{{"alpha", 42}}));
    // A new Start moves the chat and restarts the age.
    board.apply({"alpha", 43}, t0 + 1000s);
    EXPECT_EQ(board.due(t0 + 1000s), (Due{{"alpha", 43}}));
    EXPECT_EQ(board.due(t0 + 1000s + 1799s), (Due{{"alpha", 43}}));
    EXPECT_EQ(board.due(t0 + 1000s + 1800s), Due{});
    EXPECT_EQ(board.size(), 0u);
}

TEST(Typing, ChannelEndsAfterClose) {
    typing::Channel channel;
    channel.send({"alpha", 1});
    auto [got, order] = channel.recv_for(std::chrono::milliseconds(0));
    EXPECT_EQ(got, typing::Channel::Got::order);
    EXPECT_EQ(order, (typing::Order{"alpha", 1}));
    EXPECT_EQ(channel.recv_for(std::chrono::milliseconds(0)).first, typing::Channel::Got::timeout);
    channel.close();
    channel.send({"alpha", 2});
    EXPECT_EQ(channel.recv_for(std::chrono::milliseconds(5000)).first, typing::Channel::Got::closed);
}

} // namespace
