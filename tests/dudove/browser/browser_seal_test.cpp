// Sealed cookie copies, the transport key and the pinned signing keys, with copies sealed by
// node's WebCrypto as the extension seals them.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/files.hpp"
#include "browser/seal.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;
namespace crypto = common::crypto;

// The private half of the built-in test transport key; it lives only here.
constexpr const char* TEST_TRANSPORT_SECRET = "c42832518ab35d59e105b87b412fdfac96dd94271ea6c1b222b6d0fab85e7034";
// The private half of the built-in test signing key.
constexpr const char* TEST_SIGNING_SECRET = "15163f45cba3364148ca2f63e90cb047bd8981e80cefd642b07eb75b509b4abb";

// Reads two digits at a time, so "ba78" gives the bytes ba and 78. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Encodes the raw point bytes, the same text form that decode_point reads and public_text returns.
std::string text_of(const crypto::p256::Point& p) {
    return crypto::base64(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

// One list serves both as the input sealed under node and as the source of the expected result.
// The two entries differ on purpose: a domain cookie with a fractional expiry, and a host-only
// session cookie with no expirationDate at all.
const nlohmann::json COOKIES = nlohmann::json::parse(R"([
  {"name":"sid","value":"s3cr3t-value-1","domain":".example.com","path":"/","secure":true,"httpOnly":true,
   "sameSite":"lax","hostOnly":false,"session":false,"expirationDate":1893456000.5},
  {"name":"pref","value":"x","domain":"www.example.com","path":"/a","secure":false,"httpOnly":false,
   "sameSite":"unspecified","hostOnly":true,"session":true}
])");

class Seal : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "browser"; }
};

TEST(SealShared, LabelsAndTestKeysAreWellFormed) {
    const auto& s = b::seal::shared();
    EXPECT_EQ(s.signature_label.size(), 22u);
    EXPECT_EQ(s.encryption_label.size(), 18u);
    EXPECT_EQ(s.vault_label.size(), 17u);
    ASSERT_TRUE(b::seal::decode_point(s.test_transport_key));
    ASSERT_TRUE(b::seal::decode_point(s.test_signing_key));
    // The private halves kept for tests match the built-in public keys.
    auto t = unhex(TEST_TRANSPORT_SECRET), g = unhex(TEST_SIGNING_SECRET);
    // A fixed-size span must be given exactly 32 bytes, which the 64 hex digits of each secret
    // provide. It only borrows them, so the vector has to outlive the call.
    EXPECT_EQ(text_of(*crypto::p256::public_of(std::span<const std::uint8_t, 32>(t.data(), 32))), s.test_transport_key);
    EXPECT_EQ(text_of(*crypto::p256::public_of(std::span<const std::uint8_t, 32>(g.data(), 32))), s.test_signing_key);
}

TEST(SealCodecs, PointsAndIdentifiers) {
    // Four base64 characters decode to 3 bytes, too short for a point. The next case has the right
    // length, 88 characters, but uses one outside the base64 alphabet.
    EXPECT_EQ(b::seal::decode_point("AAAA").error(), "clé publique illisible");
    EXPECT_EQ(b::seal::decode_point(std::string(88, '!')).error(), "clé publique illisible");
    std::string off(65, '\x01');
    // A leading 4 marks an uncompressed point, so with 65 bytes the form is right and only the
    // curve equation fails. That is why this refusal has its own message.
    off[0] = 4;
    EXPECT_EQ(b::seal::decode_point(crypto::base64(off)).error(), "clé publique hors courbe");
    std::string compressed(65, '\x01');
    // A leading 2 belongs to the compressed form, so the text is refused as unreadable before the
    // curve matters.
    compressed[0] = 2;
    EXPECT_EQ(b::seal::decode_point(crypto::base64(compressed)).error(), "clé publique illisible");
    EXPECT_TRUE(b::seal::is_hex16("0123456789abcdef"));
    // Only lowercase digits pass, and exactly 16 of them; the next two cases are one digit short
    // and one letter past f.
    EXPECT_FALSE(b::seal::is_hex16("0123456789ABCDEF"));
    EXPECT_FALSE(b::seal::is_hex16("0123456789abcde"));
    EXPECT_FALSE(b::seal::is_hex16("0123456789abcdeg"));
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    // SHA-256("abc") begins ba7816bf8f01cfea.
    EXPECT_EQ(b::seal::hex16(bytes), "ba7816bf8f01cfea");
}

TEST_F(Seal, TransportKeyIsCreatedOnceThenLoaded) {
    test_support::LogCapture logs;
    auto first = b::TransportKey::load_or_create(dir());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(mode_of(dir() / "transport.key"), 0600u);
    EXPECT_EQ(fs::file_size(dir() / "transport.key"), 32u);
    // The public point takes 65 bytes, and base64 turns each started group of 3 into 4 characters:
    // 22 groups make 88.
    EXPECT_EQ(first->public_text().size(), 88u);
    EXPECT_TRUE(b::seal::is_hex16(first->kid()));
    EXPECT_EQ(logs.count("navigateur: clé de transport créée"), 1u);
    auto again = b::TransportKey::load_or_create(dir());
    ASSERT_TRUE(again);
    // An equal kid shows that the key was read back from disk, not generated again.
    EXPECT_EQ(again->kid(), first->kid());
    EXPECT_EQ(logs.count("navigateur: clé de transport chargée"), 1u);
    // A zeroed key (an interrupted replacement) is renewed under a new kid.
    spit(dir() / "transport.key", std::string(32, '\0'));
    auto renewed = b::TransportKey::load_or_create(dir());
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->kid(), first->kid());
    // n, the group order, is not a scalar.
    spit(dir() / "transport.key",
         std::string(reinterpret_cast<const char*>(
                         unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551").data()),
                     32));
    // Valid scalars run from 1 to n - 1, so n is the first value above the range. It is reported
    // as an error and not replaced by a new key.
    EXPECT_EQ(b::TransportKey::load_or_create(dir()).error().text, "clé de transport invalide");
}

TEST_F(Seal, TestTransportKeyIsRefusedAndStays) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    auto secret = unhex(TEST_TRANSPORT_SECRET);
    ASSERT_TRUE(b::replace_key(dir(), "transport.key", secret));
    // The second round shows that the first refusal neither removed the file nor put a fresh key
    // in its place.
    for (int i = 0; i < 2; ++i) {
        auto key = b::TransportKey::load_or_create(dir());
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().text, "clé de transport de test refusée");
    }
    EXPECT_EQ(slurp(dir() / "transport.key"), std::string(secret.begin(), secret.end()));
}

TEST_F(Seal, SignersLoadPinAndUnpin) {
    test_support::LogCapture logs;
    auto none = b::Signers::load_or_create(dir());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->pins().empty());
    // Despite the method's name, loading with no pins writes no file.
    EXPECT_FALSE(fs::exists(dir() / "signers.json"));
    EXPECT_EQ(logs.count("navigateur: clés d'extension épinglées chargées count=0"), 1u);

    auto g = unhex(TEST_SIGNING_SECRET);
    // Flipping the lowest bit gives the neighbouring scalar. The change is needed because pin
    // refuses the built-in test key.
    g[31] ^= 1; // another valid key
    const std::string text = text_of(*crypto::p256::public_of(std::span<const std::uint8_t, 32>(g.data(), 32)));
    // The sid is derived from the decoded point bytes, not from their base64 text.
    const std::string sid = b::seal::hex16(*b::seal::decode_point(text));
    std::string upper = sid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The same key is stored under its proper sid and under an uppercase copy, which is_hex16 does
    // not accept.
    spit(dir() / "signers.json", nlohmann::json{{sid, text}, {upper, text}}.dump());
    ASSERT_EQ(::chmod((dir() / "signers.json").c_str(), 0600), 0);
    auto loaded = b::Signers::load_or_create(dir());
    ASSERT_TRUE(loaded);
    // A bad sid costs only its own entry: the other pin still loads, and the log gives the length
    // of the bad one, not its text.
    EXPECT_EQ(loaded->pins().size(), 1u);
    EXPECT_EQ(logs.count("navigateur: épinglage invalide ignoré sid_len=16"), 1u);
    EXPECT_TRUE(loaded->key(sid));
    EXPECT_FALSE(loaded->key("0000000000000000"));

    // pin and unpin return true when they changed something and false when there was nothing to
    // do. Errors are kept for input that is refused.
    EXPECT_EQ(loaded->pin(sid, text), false);
    EXPECT_EQ(loaded->unpin("0000000000000000"), false);
    EXPECT_EQ(loaded->pin("0000000000000000", text).error().text, "sid ne correspond pas à la clé");
    EXPECT_EQ(loaded->pin(upper, text).error().text, "sid ne correspond pas à la clé");
    const auto& test_key = b::seal::shared().test_signing_key;
    // The sid given here does match the key, so the refusal comes from the key being the test one.
    EXPECT_EQ(loaded->pin(b::seal::hex16(*b::seal::decode_point(test_key)), test_key).error().text,
              "clé de signature de test refusée");
    // The pin rewrites the file, dropping the entry left out at load.
    EXPECT_EQ(loaded->unpin(sid), true);
    // The file is rewritten from the pins in memory. The uppercase entry never got there, so
    // removing the one valid pin leaves an empty object.
    EXPECT_EQ(slurp(dir() / "signers.json"), "{}");
    EXPECT_EQ(loaded->pin(sid, text), true);
    EXPECT_EQ(slurp(dir() / "signers.json"), "{\n  \"" + sid + "\": \"" + text + "\"\n}");
    EXPECT_EQ(mode_of(dir() / "signers.json"), 0600u);

    spit(dir() / "signers.json", R"({"a": 1})");
    // A value that is not text makes the whole file unreadable, unlike a malformed sid, which is
    // skipped alone.
    EXPECT_EQ(b::Signers::load_or_create(dir()).error().text, "signers.json illisible");
}

// Copies sealed for the daemon's key by the extension's own sealing script under node, and their
// altered forms.
struct NodeCopies {
    std::string signing_key, sid;
    std::map<std::string, b::Sealed> copies;
};

// The time is passed in so that the script can date its copies relative to the value the test
// later gives to open, whatever the real clock says.
NodeCopies seal_with_node(const b::TransportKey& key, std::int64_t now_ms) {
    nlohmann::json input{{"seal_script", SEAL_SCRIPT_FILE}, {"public_key", key.public_text()}, {"kid", key.kid()},
                         {"site", "example.com"},   {"now_ms", now_ms},                 {"cookies", COOKIES}};
    common::process::Spec spec;
    spec.program = "node";
    spec.args = {SEAL_COPY_SCRIPT};
    auto run = common::process::run(spec, std::chrono::seconds(60), input.dump());
    NodeCopies out;
    EXPECT_TRUE(run && run->status == 0) << (run ? run->err : run.error());
    // gtest's ASSERT macros need a function returning void, so a failed run is recorded with
    // EXPECT and an empty result is returned. The caller must check that copies is not empty
    // before using it.
    if (!run || run->status != 0) return out;
    auto parsed = nlohmann::json::parse(run->out);
    out.signing_key = parsed.at("signing_key").get<std::string>();
    out.sid = parsed.at("sid").get<std::string>();
    for (auto& [name, copy] : parsed.at("copies").items()) {
        auto sealed = b::Sealed::from_json(copy);
        EXPECT_TRUE(sealed) << name;
        // A copy that does not parse is recorded as a failure and left out, so a later at() with
        // its name throws.
        if (sealed) out.copies.emplace(name, std::move(*sealed));
    }
    return out;
}

TEST_F(Seal, OpensWhatWebCryptoSealedAndRefusesItsAlteredCopies) {
    auto key = b::TransportKey::load_or_create(dir());
    ASSERT_TRUE(key);
    auto signers = b::Signers::load_or_create(dir());
    ASSERT_TRUE(signers);
    const std::int64_t now = 1'760'000'000'000;
    const NodeCopies node = seal_with_node(*key, now);
    ASSERT_FALSE(node.copies.empty());
    // Pinning has to come before opening: open looks the copy's sid up in these signers and
    // refuses one it does not find.
    ASSERT_EQ(signers->pin(node.sid, node.signing_key), true);

    test_support::LogCapture logs;
    auto opened = key->open(node.copies.at("valid"), *signers, now);
    ASSERT_TRUE(opened) << opened.error().text;
    std::vector<b::PlainCookie> expected;
    // The expected cookies go through plain_cookie_of, so the comparison covers sealing and
    // opening while relying on that conversion.
    for (const auto& c : COOKIES) expected.push_back(*b::plain_cookie_of(c));
    EXPECT_EQ(*opened, expected);
    // Counted before the other copies are opened, which may add lines of their own.
    EXPECT_EQ(logs.count("navigateur: copie ouverte site=\"example.com\""), 1u);
    EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos);
    // A copy holding no cookies is valid and opens to an empty list, which is different from a
    // refusal.
    EXPECT_TRUE(key->open(node.copies.at("empty"), *signers, now)->empty());
    // The limit on future dates is inclusive: this copy is accepted, and future_plus_1 in the
    // table below is refused.
    EXPECT_TRUE(key->open(node.copies.at("future_exact"), *signers, now));

    struct Case {
        const char* copy;
        const char* refusal;
    };
    // Each refusal has its own text, so the table also fixes which check answers. Changed
    // ciphertext, for instance, is reported as a bad signature and not as a decryption failure.
    for (const Case& c : {Case{"v2", "version de copie inconnue"}, Case{"sid_upper", "copie illisible"},
                          Case{"ct_changed", "signature invalide"},
                          Case{"future_plus_1", "copie datée du futur (horloge du Mac ?)"},
                          Case{"ct_too_big", "copie trop grosse"}, Case{"unpinned_sid", "extension non appairée"},
                          Case{"other_key_pinned_sid", "signature invalide"}}) {
        auto refused = key->open(node.copies.at(c.copy), *signers, now);
        ASSERT_FALSE(refused) << c.copy;
        EXPECT_EQ(refused.error().text, c.refusal) << c.copy;
    }

    // Checks that need no new signature, each before the signature is looked at.
    b::Sealed copy = node.copies.at("valid");
    // Each call alters a fresh copy of the valid one, so changes never add up. An unexpected
    // success returns "ouverte", which matches no expected refusal and shows up in the failure
    // message.
    auto refusal = [&](auto change) {
        b::Sealed altered = copy;
        change(altered);
        auto r = key->open(altered, *signers, now);
        return r ? std::string("ouverte") : r.error().text;
    };
    EXPECT_EQ(refusal([](b::Sealed& s) { s.kid = "0000000000000000"; }), "mauvaise machine");
    // The site must be in its lowercase registered form, so both a capital letter and a www prefix
    // are refused. Getting this message, and not the signature one, shows that the site is checked
    // first.
    EXPECT_EQ(refusal([](b::Sealed& s) { s.site = "Example.com"; }), "site refusé");
    EXPECT_EQ(refusal([](b::Sealed& s) { s.site = "www.example.com"; }), "site refusé");
    // A zero issue time gets the same refusal as a date too far ahead.
    EXPECT_EQ(refusal([](b::Sealed& s) { s.issued_ms = 0; }), "copie datée du futur (horloge du Mac ?)");
    EXPECT_EQ(refusal([](b::Sealed& s) { s.iv += "A"; }), "copie illisible");
    // This length still passes the size check and fails only at the signature. Its 349,531 groups
    // of 4 characters decode to 1,048,593 bytes, slightly over 1 MiB.
    EXPECT_EQ(refusal([](b::Sealed& s) { s.ct = std::string(1'398'124, 'A'); }), "signature invalide");
    // The 88 characters decode to 64 bytes, the size of a raw P-256 signature, so the text is well
    // formed and fails on verification.
    EXPECT_EQ(refusal([](b::Sealed& s) { s.sig = std::string(86, 'A') + "=="; }), "signature invalide");
    // A character outside base64 in the signature is reported as a bad signature, whereas a
    // malformed iv makes the copy unreadable.
    EXPECT_EQ(refusal([](b::Sealed& s) { s.sig[0] = '*'; }), "signature invalide");
    EXPECT_EQ(logs.count("navigateur: copie refusée site=\"<invalide>\" site_len=11"), 1u);
    // Another daemon's key: sealed to it, refused here.
    auto other = b::TransportKey::load_or_create(dir_ / "other");
    ASSERT_TRUE(other);
    // The signers are the same, so only the transport key differs. Its kid does not match the one
    // in the copy, which gives the same refusal as the altered kid above.
    EXPECT_EQ(other->open(copy, *signers, now).error().text, "mauvaise machine");
}

} // namespace
