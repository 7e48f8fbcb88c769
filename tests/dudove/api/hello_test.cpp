#include "api/hello.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dudove::hello {
namespace {

TEST(HelloTest, LabelIsTwentyFourCharacters) { EXPECT_EQ(LABEL.size(), 24u); }

// Computed with: printf 'LABEL\nPORT\nNONCE' | openssl dgst -sha256 -hmac TOKEN
TEST(HelloTest, ProofMatchesOpenSslAndMovesWithEveryInput) {
    const std::string token(64, 'a');
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof1 = proof(token, 8137, nonce);
    EXPECT_EQ(proof1, "80428350c4552e9a69af8f2efcf39cde323e619009d20dd23e06fdb3c6c48311");
    EXPECT_EQ(proof(token, 8138, nonce), "2d63c572cb9bad6cda66d7503f9c0972f4a6b9e4520520a173b6bf1f78643440");
    EXPECT_EQ(proof(token, 8137, nonce), proof1);

    std::string other_nonce = nonce;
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
