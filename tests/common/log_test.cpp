#include "common/log.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace {

TEST(Log, FieldsQuoteTextAndLeaveNumbersBare) {
    using common::log::Bare;
    EXPECT_EQ(common::log::line("verrou", {{"lock", "/a \"b\""}, {"port", 8080}, {"backend", Bare{"null"}}}),
              R"(verrou lock="/a \"b\"" port=8080 backend=null)");
}

TEST(Log, ControlCharactersAreEscaped) {
    EXPECT_EQ(common::log::quoted("a\nb\\c\x01"), R"("a\nb\\c\u{1}")");
}

TEST(LogThrottle, OneLinePerKindAndWindowWithTheCountHeldBack) {
    common::ManualClock clock;
    common::log::Throttle throttle(clock, std::chrono::seconds(1));
    EXPECT_EQ(throttle.admit("a"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(throttle.admit("a"), std::nullopt);
    EXPECT_EQ(throttle.admit("b"), std::optional<std::uint64_t>(0)); // kinds are counted apart
    clock.advance_ms(999);
    EXPECT_EQ(throttle.admit("a"), std::nullopt);
    clock.advance_ms(1);
    EXPECT_EQ(throttle.admit("a"), std::optional<std::uint64_t>(2));
    EXPECT_EQ(throttle.admit("a"), std::nullopt);
    clock.advance_ms(5'000);
    EXPECT_EQ(throttle.admit("a"), std::optional<std::uint64_t>(1));
    EXPECT_EQ(throttle.admit("b"), std::optional<std::uint64_t>(0));
}

} // namespace
