// When the daemon's guard holds the chosen account, as its GET /quota tells it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"

namespace {

using Json = nlohmann::json;

TEST(AgentsLinkHold, ActiveOrAHoldStillRunningKeepsTheAccount) {
    constexpr std::int64_t NOW = 1'800'000'000'000;
    struct Case {
        const char* quota;
        bool held;
    } cases[] = {
        {R"([{"account":"a","active":true}])", true},
        {R"([{"account":"a","active":false,"held_until":1800000000001}])", true},
        {R"([{"account":"a","active":false,"held_until":1800000000000}])", false},
        {R"([{"account":"a","active":false,"held_until":null}])", false},
        {R"([{"account":"a","held_until":1.8e12}])", false},
        {R"([{"account":"a","held_until":18446744073709551615}])", false},
        {R"([{"account":"b","active":true},{"account":"a"}])", false},
        {R"([{"account":"a"},{"account":"a","active":true}])", false}, // the first entry for it decides
        {R"({"error":"pas de garde"})", false},
        {R"([7,{"account":"a","active":true}])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(app::accounts::held_by_daemon(Json::parse(c.quota), "a", NOW), c.held) << c.quota;
}

} // namespace
