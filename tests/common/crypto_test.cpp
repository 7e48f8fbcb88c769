/*
 * Checks the hashing, encoding, encryption and P-256 functions against published vectors, and then
 * against the inputs they have to refuse. The vectors are written in hex: `unhex` turns them into
 * bytes, and `fixed` presents those bytes as the spans of fixed length that the key, nonce and
 * scalar parameters take. Results go back through `hex` for comparison, so a mistake there would
 * show in several tests.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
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
    // The length serves as the label, because printing a million letters on a failure would bury
    // the message.
    for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.data)), c.want) << c.data.size();
}

// RFC 4231, HMAC-SHA256.
TEST(Crypto, HmacMatchesRfc4231) {
    // The key of this case is the bytes 1 to 25 in order.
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
    // The keys of 131 bytes exceed SHA-256's block of 64 and take the path where the key is hashed
    // first; the shorter ones are padded.
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex(std::string_view()), "");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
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
    // The steps grow with the length: 0, 1, 2, 3, 4, 6, 8, 11 and so on. That covers all three
    // remainders by 3, and so no fill, one and two.
    for (std::size_t n = 0; n <= all.size(); n += 1 + n / 4) {
        // Data is taken from the end of the table, so even the shortest piece has a byte above
        // 127: for n = 1 it is 0xff.
        const std::string data = all.substr(all.size() - n);
        EXPECT_EQ(base64_decode(base64(data)), data) << n;
    }
}

// Only the one canonical form decodes.
TEST(Crypto, Base64DecodeRefusesEveryOtherForm) {
    // "Zh==" shows why the spare bits matter: its first eight bits are those of "Zg==", so a lax
    // decoder would give "f" for both. Refusing it leaves one text for each piece of data.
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
    // Empty text is valid and gives an empty string, which is not the same as a refusal.
    EXPECT_EQ(base64_decode(""), std::string());
}

// Fed in pieces of any size, the digest is the one-shot digest; finishing starts afresh.
TEST(Crypto, Sha256InPiecesEqualsTheWhole) {
    const std::string data(200'000, 'q');
    Sha256 h;
    // Pieces of 1, 4, 13, 40, 121 bytes and so on end at uneven places in the 64-byte blocks, so
    // both the carried rest and runs of several blocks are used. `substr` shortens the last piece.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        h.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(h.finish(), sha256(data));
    // Nothing was fed since the last `finish`, so this is the digest of empty input.
    EXPECT_EQ(hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Beyond the 256 bytes one kernel call gives, every part of the buffer is filled.
TEST(Crypto, RandomBytesFillLongBuffers) {
    std::vector<std::uint8_t> a(1000, 0), b(1000, 0);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    // A fill that stopped after the first 256 bytes would leave these last 100 at zero. By chance
    // that happens once in 2^800.
    const auto tail_zero = std::all_of(a.begin() + 900, a.end(), [](std::uint8_t x) { return x == 0; });
    EXPECT_FALSE(tail_zero);
}

// Reads two digits per byte; a single digit left at the end is ignored.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The span only points into `s`, which has to live as long as the span is used and hold at least N
// bytes; neither is checked. A temporary string passed in a call lasts until the call has
// returned.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::string& s) {
    return std::span<const std::uint8_t, N>(reinterpret_cast<const std::uint8_t*>(s.data()), N);
}

// RFC 5869, test cases 1 and 3.
TEST(Crypto, HkdfSha256MatchesTheRfcVectors) {
    // The size of the buffer sets how much is derived. With 42 bytes a second round is needed,
    // since one SHA-256 output gives 32.
    std::vector<std::uint8_t> out(42);
    ASSERT_TRUE(hkdf_sha256(unhex("000102030405060708090a0b0c"), unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                            unhex("f0f1f2f3f4f5f6f7f8f9"), out));
    EXPECT_EQ(hex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    ASSERT_TRUE(hkdf_sha256("", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", out));
    EXPECT_EQ(hex(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte additional data).
TEST(Crypto, Aes256GcmSealsAndOpensTheNistVector) {
    const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string iv = unhex("cafebabefacedbaddecaf888");
    const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const std::string plain = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                                    "49a6b525b16aedf5aa0de657ba637b39");
    auto sealed = aes256gcm_seal(fixed<32>(key), fixed<12>(iv), aad, plain);
    ASSERT_TRUE(sealed);
    // The ciphertext is as long as the plaintext, 60 bytes, and the 16-byte tag follows it.
    EXPECT_EQ(hex(*sealed), "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
                            "828838c5f61e6393ba7a0abcc9f662"
                            "76fc6ece0f4e1768cddf8853bb2d551b");
    auto opened = aes256gcm_open(fixed<32>(key), fixed<12>(iv), aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), plain);
    std::string tampered = *sealed;
    // One flipped bit in the ciphertext is enough for the opening to fail, and so is other
    // additional data.
    tampered[3] ^= 1;
    EXPECT_FALSE(aes256gcm_open(fixed<32>(key), fixed<12>(iv), aad, tampered));
    EXPECT_FALSE(aes256gcm_open(fixed<32>(key), fixed<12>(iv), "other", *sealed));
    // 15 bytes cannot even hold the tag, so the input is refused for its length.
    EXPECT_FALSE(aes256gcm_open(fixed<32>(key), fixed<12>(iv), aad, sealed->substr(0, 15)));
    auto empty = aes256gcm_seal(fixed<32>(key), fixed<12>(iv), "", "");
    ASSERT_TRUE(empty);
    // Empty plaintext leaves the tag alone, which still opens, to nothing.
    EXPECT_EQ(empty->size(), 16u);
    EXPECT_EQ(aes256gcm_open(fixed<32>(key), fixed<12>(iv), "", *empty)->size(), 0u);
}

TEST(Crypto, P256ScalarsPointsAndAgreement) {
    // The order of the curve's group. Private scalars run from 1 to n - 1, so zero and n are
    // refused and n - 1 is the largest accepted.
    const std::string n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    std::string n_minus_1 = n;
    // The last byte is 0x51, so taking one away needs no borrow.
    n_minus_1[31] = static_cast<char>(n_minus_1[31] - 1);
    EXPECT_FALSE(p256::valid_scalar(fixed<32>(std::string(32, '\0'))));
    EXPECT_FALSE(p256::valid_scalar(fixed<32>(n)));
    EXPECT_TRUE(p256::valid_scalar(fixed<32>(n_minus_1)));
    // 1 × G is the generator.
    std::string one(32, '\0');
    one[31] = 1;
    auto g = p256::public_of(fixed<32>(one));
    ASSERT_TRUE(g);
    // An uncompressed point has 65 bytes: the mark 04, then x and y with 32 each.
    EXPECT_EQ(hex(*g), "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                       "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    EXPECT_TRUE(p256::on_curve(*g));
    auto off = *g;
    // Byte 64 is the last of y. For a given x only y and its negative lie on the curve, so this
    // neighbour does not.
    off[64] ^= 1;
    EXPECT_FALSE(p256::on_curve(off));
    EXPECT_FALSE(p256::public_of(fixed<32>(n)));

    std::string a = unhex("c42d6dbddcc74ad8f71a3083eec090505ab2e934ef905ccef4fc1031464e1e45");
    std::string b = unhex("1518d8553d40f5bfe6e07c06c7e60ed21154fbf97532499fe79154f12b2987fc");
    auto pa = p256::public_of(fixed<32>(a)), pb = p256::public_of(fixed<32>(b));
    std::array<std::uint8_t, 32> ab{}, ba{};
    ASSERT_TRUE(p256::ecdh_x(fixed<32>(a), *pb, ab));
    ASSERT_TRUE(p256::ecdh_x(fixed<32>(b), *pa, ba));
    EXPECT_EQ(ab, ba);
    EXPECT_FALSE(p256::ecdh_x(fixed<32>(a), off, ab));
    // `ab` still held the shared value from above. A refused point clears it, so a caller who
    // overlooks the failure is not left with an old secret.
    EXPECT_EQ(ab, (std::array<std::uint8_t, 32>{}));

    // A signature is r followed by s, and each must lie between 1 and n - 1. The cases that follow
    // put n in s and then zero in r.
    std::string rs = n_minus_1 + n_minus_1;
    EXPECT_TRUE(p256::well_formed_signature(fixed<64>(rs)));
    rs = n_minus_1 + n;
    EXPECT_FALSE(p256::well_formed_signature(fixed<64>(rs)));
    rs = std::string(32, '\0') + n_minus_1;
    EXPECT_FALSE(p256::well_formed_signature(fixed<64>(rs)));

    // A signature verifies under its own key only, over its own digest only.
    const Digest digest = sha256("signed text");
    auto signed_by_a = p256::sign(fixed<32>(a), digest);
    ASSERT_TRUE(signed_by_a);
    EXPECT_TRUE(p256::verify(*pa, digest, *signed_by_a));
    EXPECT_FALSE(p256::verify(*pb, digest, *signed_by_a));
    EXPECT_FALSE(p256::verify(*pa, sha256("signed texT"), *signed_by_a));
    EXPECT_NE(p256::sign(fixed<32>(a), digest), signed_by_a); // a fresh nonce each time
    EXPECT_FALSE(p256::sign(fixed<32>(n), digest));
}

} // namespace
} // namespace common::crypto
