/*
 * Checks the keyed hash, its hexadecimal form and the proof built from them against known values.
 * The hash is tested by itself with published vectors, so when only the proof test fails, the
 * fault lies in how the label, port and nonce are joined.
 */
#include "api/hello.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dudove::hello {
namespace {

// RFC 4231, HMAC-SHA256.
TEST(HelloTest, HmacMatchesRfc4231) {
    // Builds the 25-byte key 0x01 to 0x19.
    std::string key4;
    for (char c = 1; c <= 0x19; ++c) key4 += c;
    struct Case {
        std::string key, data, want;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The 131-byte keys exceed SHA-256's 64-byte block, so they cover the branch where the key is
    // hashed first.
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.want) << c.data;
}

// The label opens the authenticated message, so changing it changes the proofs expected below.
TEST(HelloTest, LabelIsTwentyFourCharacters) { EXPECT_EQ(LABEL.size(), 24u); }

TEST(HelloTest, HexIsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex(std::string_view()), "");
    // The explicit length is needed because the text starts with a zero byte, where a plain C
    // string would end. The byte 0x0f must keep its leading zero, and 0xa0 and 0xff must not be
    // sign-extended.
    EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// Computed with: printf 'LABEL\nPORT\nNONCE' | openssl dgst -sha256 -hmac TOKEN
TEST(HelloTest, ProofMatchesOpenSslAndMovesWithEveryInput) {
    const std::string token(64, 'a');
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof1 = proof(token, 8137, nonce);
    EXPECT_EQ(proof1, "80428350c4552e9a69af8f2efcf39cde323e619009d20dd23e06fdb3c6c48311");
    EXPECT_EQ(proof(token, 8138, nonce), "2d63c572cb9bad6cda66d7503f9c0972f4a6b9e4520520a173b6bf1f78643440");
    // Equal inputs must give equal proofs, so nothing random or time-based may enter.
    EXPECT_EQ(proof(token, 8137, nonce), proof1);

    std::string other_nonce = nonce;
    // The nonce ends in "f", so this changes one character only.
    other_nonce.back() = 'e';
    std::string other_token = token;
    other_token[10] = 'b';
    EXPECT_NE(proof(token, 8137, other_nonce), proof1);
    EXPECT_NE(proof(other_token, 8137, nonce), proof1);
    EXPECT_EQ(proof1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(proof1.size(), 64u);
}

} // namespace
} // namespace dudove::hello
