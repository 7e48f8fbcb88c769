#include "common/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, FieldsQuoteTextAndLeaveNumbersBare) {
    using common::log::Bare;
    EXPECT_EQ(common::log::line("verrou", {{"lock", "/a \"b\""}, {"port", 8080}, {"backend", Bare{"null"}}}),
              R"(verrou lock="/a \"b\"" port=8080 backend=null)");
}

TEST(Log, ControlCharactersAreEscaped) {
    EXPECT_EQ(common::log::quoted("a\nb\\c\x01"), R"("a\nb\\c\u{1}")");
}

} // namespace
