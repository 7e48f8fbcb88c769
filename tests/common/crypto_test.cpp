#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common::crypto {
namespace {

// FIPS 180-2 examples, and the million "a".
TEST(Crypto, Sha256MatchesTheStandardVectors) {
    struct Case {
        std::string data, want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.data)), c.want) << c.data.size();
}

// RFC 4231, HMAC-SHA256.
TEST(Crypto, HmacMatchesRfc4231) {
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
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex(std::string_view()), "");
    EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// RFC 4648, section 10; and every byte value survives.
TEST(Crypto, Base64MatchesRfc4648) {
    struct Case {
        std::string data, want;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) EXPECT_EQ(base64(c.data), c.want) << c.data;
}

// Decoding gives back what encoding made, for every length and byte value.
TEST(Crypto, Base64DecodeRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (std::size_t n = 0; n <= all.size(); n += 1 + n / 4) {
        const std::string data = all.substr(all.size() - n);
        EXPECT_EQ(base64_decode(base64(data)), data) << n;
    }
}

// Only the one canonical form decodes.
TEST(Crypto, Base64DecodeRefusesEveryOtherForm) {
    const char* refused[] = {
        "Zg",        // fill missing
        "Zg=",       // fill short
        "Zm9v\n",   // not a multiple of four
        "Zm9v Yg==", // white space
        "Zh==",      // bits set after the last byte
        "Zm9=",      // the same with one fill
        "-_8A",      // URL-safe alphabet
        "Zg==Zg==",  // fill in the middle
        "Z===",      // three fills
        "====",      // fill alone
        "Zm=v",      // fill before a digit
    };
    for (const char* text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(base64_decode(""), std::string());
}

// Fed in pieces of any size, the digest is the one-shot digest; finishing starts afresh.
TEST(Crypto, Sha256InPiecesEqualsTheWhole) {
    const std::string data(200'000, 'q');
    Sha256 h;
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        h.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(h.finish(), sha256(data));
    EXPECT_EQ(hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Beyond the 256 bytes one kernel call gives, every part of the buffer is filled.
TEST(Crypto, RandomBytesFillLongBuffers) {
    std::vector<std::uint8_t> a(1000, 0), b(1000, 0);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    const auto tail_zero = std::all_of(a.begin() + 900, a.end(), [](std::uint8_t x) { return x == 0; });
    EXPECT_FALSE(tail_zero);
}

} // namespace
} // namespace common::crypto
