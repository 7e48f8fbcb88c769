// The Chief's relaunch asks waiting for the app's watcher.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chief/retries.hpp"
#include "common/file.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"

namespace dudove::chief::mail {
namespace {

// Gives the tests direct access to the file behind the store, so they can check its exact bytes
// and plant broken content without going through the store's own functions.
class ChiefRetries : public store_test::HomeFixture {
protected:
    std::filesystem::path path() const { return home_.root / RETRIES_FILE; }
    // Reading a missing file gives the text "<absent>" here, so a comparison of bytes fails with a
    // readable message.
    std::string bytes() const { return common::file::read(path()).value_or("<absent>"); }
};

constexpr std::int64_t NOW_MS = 1'700'000'000'000;

// The length limit is tried on both sides: 64 characters pass and 65 are refused, for the machine
// and for the id. A space, a dot, an accented letter or an empty string is refused too, with the
// same message whichever of the two is wrong.
TEST_F(ChiefRetries, MachineAndIdMustBeSafeIdentifiers) {
    const std::string refusal = "machine et id : identifiants attendus (lettres, chiffres, - et _)";
    const struct {
        std::string machine, id;
        bool ok;
    } cases[] = {
        {"local", "r1", true},          {"Mac-mini_2", "A-b_9", true}, {std::string(64, 'm'), "r", true},
        {std::string(65, 'm'), "r", false}, {"m", std::string(65, 'i'), false}, {"mac mini", "r", false},
        {"mac.local", "r", false},      {"pétrin", "r", false},        {"m", "", false},
        {"", "r", false},
    };
    for (const auto& c : cases) {
        auto n = retry_request(home_, c.machine, c.id, "Chef", NOW_MS);
        EXPECT_EQ(n.has_value(), c.ok) << c.machine << " / " << c.id;
        if (!c.ok) {
            EXPECT_EQ(n.error(), common::Error::invalid(refusal));
        }
    }
    // The three accepted pairs all differ, so each has its own entry, and the seven refusals
    // stored nothing.
    EXPECT_EQ(retry_requests(home_)->size(), 3u);
}

TEST_F(ChiefRetries, OneAskPerRequestAHundredAtMostAndTheAskerOnOneLine) {
    test_support::LogCapture logs;
    auto first = retry_request(home_, "m2", "r1", "Le\nChef " + std::string(70, 'x'), NOW_MS);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), 8u);
    // A repeat for the same machine and id returns the first number. The new asker and the later
    // time are dropped, as the entry read back below still has the first ones.
    EXPECT_EQ(retry_request(home_, "m2", "r1", "Autre", NOW_MS + 9), *first);
    auto asks = retry_requests(home_);
    ASSERT_EQ(asks->size(), 1u);
    // The line break became a space and the name was cut: "Le Chef " is 8 characters, 52 x make
    // 60, then comes the ellipsis.
    EXPECT_EQ((*asks)[0], (RetryRequest{*first, "m2", "r1", "Le Chef " + std::string(52, 'x') + "…", NOW_MS}));
    EXPECT_EQ(bytes(), "[\n  {\n    \"n\": \"" + *first + "\",\n    \"machine\": \"m2\",\n    \"id\": \"r1\",\n    \"by\": \"Le Chef " +
                           std::string(52, 'x') + "…\",\n    \"ms\": " + std::to_string(NOW_MS) + "\n  }\n]");
    EXPECT_EQ(logs.count("chief: relance demandée, en attente du veilleur"), 2u);
    // This call also stores an entry, for "M2". With "m2"/"r1" and the 98 asks of the loop below
    // (r2 to r99) it makes exactly 100.
    EXPECT_EQ(retry_request(home_, "M2", "r1", "Chef", NOW_MS).value() == *first, false); // case counts

    for (int i = 2; i < 100; ++i) ASSERT_TRUE(retry_request(home_, "m2", "r" + std::to_string(i), "Chef", NOW_MS));
    auto full = retry_request(home_, "m2", "r100", "Chef", NOW_MS);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), common::Error::too_many("trop de relances en attente"));
    // At the limit a known pair still gets its number back, so the search for a duplicate has to
    // come before the check on the count.
    EXPECT_EQ(retry_request(home_, "m2", "r1", "Chef", NOW_MS), *first);
    EXPECT_EQ(retry_requests(home_)->size(), 100u);
}

TEST_F(ChiefRetries, DoneRemovesTheAskAndAnUnreadableFileIsLeftAlone) {
    const std::string n = retry_request(home_, "local", "r1", "Chef", NOW_MS).value();
    const std::string before = bytes();
    EXPECT_EQ(retry_done(home_, "nothere"), false);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(retry_done(home_, n), true);
    EXPECT_EQ(bytes(), "[]");

    // The first text is cut-off JSON. The second parses, but its entry has no "ms", and that one
    // entry makes the whole file unreadable, even for a removal that names its "n".
    for (const std::string broken : {"{", R"([{"n": "a", "machine": "m", "id": "i", "by": "b"}])"}) {
        std::ofstream(path()) << broken;
        const std::string head = home::quoted(path()) + " illisible : ";
        auto asked = retry_request(home_, "m", "i", "Chef", NOW_MS);
        ASSERT_FALSE(asked);
        EXPECT_TRUE(asked.error().text.starts_with(head)) << asked.error();
        EXPECT_FALSE(retry_done(home_, "a"));
        EXPECT_FALSE(retry_requests(home_));
        EXPECT_EQ(bytes(), broken);
    }
}

} // namespace
} // namespace dudove::chief::mail
