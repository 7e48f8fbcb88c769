/*
 * Checks how terminal output is decoded when reads cut characters apart, and which session ids are
 * accepted as folder names.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sessions/terminal_commands.hpp"
#include "sessions/terminals.hpp"

namespace {

using app::sessions::terminal_commands::decode_chunk;

TEST(DecodeChunk, ACharacterCutBetweenReadsArrivesWhole) {
    // The literal is split because a hex escape would otherwise swallow the "b" or "c" after it.
    const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80";
    // Both ends are included, so one of the two chunks may be empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::string carry;
        std::string out = decode_chunk(carry, text.substr(0, cut));
        out += decode_chunk(carry, text.substr(cut));
        EXPECT_EQ(out, text) << cut;
        EXPECT_TRUE(carry.empty());
    }
}

TEST(DecodeChunk, InvalidBytesStillBecomeReplacementCharacters) {
    std::string carry;
    EXPECT_EQ(decode_chunk(carry, "x\xFFy"), "x\xEF\xBF\xBDy");
    // 0xC3 may begin a character, so it waits in carry; "z" cannot complete it.
    EXPECT_EQ(decode_chunk(carry, "\xC3"), "");
    EXPECT_EQ(carry, "\xC3");
    EXPECT_EQ(decode_chunk(carry, "z"), "\xEF\xBF\xBDz");
}

TEST(SessionIds, OnlyPlainIdsMayNameAFolder) {
    using app::sessions::valid_session_id;
    EXPECT_TRUE(valid_session_id("0f0e0d0c-0b0a-4908-8706-050403020100"));
    EXPECT_TRUE(valid_session_id(std::string(128, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", "..", "../..", "a/b", "a b", "é", std::string(129, 'a')})
        EXPECT_FALSE(valid_session_id(bad)) << bad;
}

} // namespace
