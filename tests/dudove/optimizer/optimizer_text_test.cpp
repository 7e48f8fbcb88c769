// The optimizer's small text and number rules: the cleaner, the message key, error kinds, the
// duplicate share, the median and the day key.
#include <gtest/gtest.h>

#include "optimizer/audit.hpp"
#include "optimizer/optimizer.hpp"
#include "store/owner_tz.hpp"

namespace {

using namespace dudove;
namespace audit = optimizer::audit;

struct Offset final : clock::Tz {
    explicit Offset(std::int64_t s) : s_(s) {}
    std::int64_t offset_s(std::int64_t) const override { return s_; }
    std::int64_t s_;
};

TEST(OptimizerShown, CollapsesBlanksDropsInvisiblesAndCutsWithAnEllipsis) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"  deux\x01\x02\t\n mots  ", 80, "deux mots"},
        {"a\u200Bb\u00ADc\u0085d", 80, "abc d"}, // U+0085 is white space
        {"écrire à bob@example.com", 80, "écrire à «e-mail masqué»"},
        {std::string(100, 'x'), 80, std::string(79, 'x') + "…"},
        {"ééé", 3, "ééé"},
        {"éééé", 3, "éé…"},
        {"texte", 0, "…"},
        {"   ", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(optimizer::shown(c.in, c.max), c.want) << c.in;
}

TEST(OptimizerAudit, NormalizedKeysIgnoreDigitsCaseAndSpacing) {
    EXPECT_EQ(audit::normalized("Tâche 12 FAITE"), audit::normalized("tâche  3   faite"));
    EXPECT_EQ(audit::normalized("  Rapport ٣ du  jour Ⅻ "), "rapport du jour");
    // A collapsed space comes with the character after it: at most 81 characters.
    const std::string long_text = std::string(79, 'a') + " bcd";
    EXPECT_EQ(audit::normalized(long_text), std::string(79, 'a') + " b");
    EXPECT_EQ(audit::normalized(std::string(90, 'z')).size(), 80u);
}

TEST(OptimizerAudit, ErrorKindsFirstMatchWins) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Le NAVIGATEUR est déconnecté", "browser_disconnected"},
        {"navigateur injoignable, site non accordé", "browser_disconnected"},
        {"site non accordé", "site_not_granted"},
        {"⚠️ tâche : limite d'abonnement", "quota"},
        {"garde-fou quota actif", "quota"},
        {"push rejeté par le dépôt", "push_refused"},
        {"push réussi", std::nullopt},
        {"navigateur ouvert", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(audit::error_kind(text), want) << text;
}

TEST(OptimizerAudit, DuplicateShareCountsTextsSeenThreeTimesOrMore) {
    EXPECT_EQ(audit::duplicate_share({}), 0.0);
    EXPECT_EQ(audit::duplicate_share({"a", "a", "a", "b"}), 0.75);
    std::vector<std::string> ten = {"a", "a", "b", "c", "d", "e", "f", "g", "h", "i"};
    EXPECT_EQ(audit::duplicate_share(ten), 0.0);
    ten[2] = "a";
    EXPECT_EQ(audit::duplicate_share(ten), 0.3);
    // 3 of 8 is 37.5 %: halves away from zero.
    EXPECT_EQ(audit::duplicate_share({"a", "a", "a", "b", "c", "d", "e", "f"}), 0.38);
}

TEST(OptimizerAudit, MedianIsTheUpperMiddle) {
    EXPECT_EQ(audit::median({30, 10, 20, 40}), 30);
    EXPECT_EQ(audit::median({5}), 5);
    EXPECT_EQ(audit::median({3, 1, 2}), 2);
    EXPECT_EQ(audit::median({}), std::nullopt);
}

TEST(OptimizerAudit, DayKeysFollowTheZoneAndFloorBeforeTheEpoch) {
    const std::int64_t late = 1'741'303'800'000; // 2025-03-06 23:30 UTC
    EXPECT_EQ(audit::day_key(late, Offset(0)), "2025-03-06");
    EXPECT_EQ(audit::day_key(late, Offset(3600)), "2025-03-07");
    EXPECT_EQ(audit::day_key(late, *proactive::owner_tz::resolve("Europe/Paris")), "2025-03-07");
    EXPECT_EQ(audit::day_key(-1, Offset(0)), "1969-12-31");
    EXPECT_EQ(audit::day_key(0, Offset(-1)), "1969-12-31");
}

} // namespace
