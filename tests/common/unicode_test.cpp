/*
 * Checks that idna_to_unicode turns punycode labels into readable text, whatever the case of their
 * prefix, and gives back unchanged a name that it cannot convert.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace {

TEST(IdnaToUnicode, ShowsPunycodeLabelsAndKeepsWhatItCannotRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"xn--caf-dma.fr", "café.fr"},
        {"shop.XN--BCHER-KVA.example", "shop.bücher.example"},
        {"example.com", "example.com"},
        {"xn--zz-.com", "xn--zz-.com"},         // not valid punycode
        {"a..b", "a..b"},                       // an empty label is an error
        {"xn--mgbh0fb.xn--kgbechtv", "مثال.إختبار"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(common::unicode::idna_to_unicode(in), out) << in;
}

} // namespace
