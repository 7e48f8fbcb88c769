// The owner-only files of the browser folder: set-aside folders, private reads, keys and their
// destruction, the quarantine and the repair record.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/home.hpp"
#include "browser/files.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;
using test_support::mode_of;
using test_support::slurp;
using test_support::spit;

// The browser folder sits one level below the temporary root, because folders set aside appear
// next to it and have to land inside the test's own space. The fixture does not create it; each
// test decides what is there first.
class BrowserFiles : public test_support::TempDirFixture {
protected:
    const fs::path& root() const { return dir_; }
    fs::path dir() const { return root() / "browser"; }
    // The mode is set by chmod after writing, since a mode given at creation would be narrowed by
    // the umask and the tests need exact bits.
    void make(const fs::path& p, std::string_view bytes, mode_t mode) {
        spit(p, bytes);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        // Directory iteration has no defined order, so sorting is what makes the comparisons with
        // fixed lists possible.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> aside_folders() const {
        std::vector<std::string> out;
        for (auto& n : names(root()))
            if (n.starts_with("browser.exposed-")) out.push_back(n);
        return out;
    }
};

TEST_F(BrowserFiles, NewFolderIsPrivateAndQuiet) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_TRUE(names(dir()).empty());
    // A fresh folder leaves no repair record, and a missing record reads as the default status.
    EXPECT_EQ(b::repair_status(dir()), b::RepairStatus{});
    // Correct already: nothing moves.
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    EXPECT_TRUE(aside_folders().empty());
}

TEST_F(BrowserFiles, FolderNotExactly0700IsSetAsideWithItsKeysDestroyed) {
    // 0500 is stricter than 0700 and is still set aside: the rule is an exact match, not an upper
    // bound.
    for (mode_t mode : {0755, 0500, 0750}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir());
        // Clears what the previous mode left behind, so that exactly one set-aside folder is
        // expected in each round.
        for (auto& n : aside_folders()) fs::remove_all(root() / n);
        ASSERT_TRUE(b::ensure_dir(dir(), true));
        // Covers the three places key material can be: a key file, the temporary of an interrupted
        // replacement, and a key in a subfolder. sites.json is the ordinary file that has to
        // survive.
        make(dir() / "transport.key", std::string(32, 'k'), 0600);
        make(dir() / "vault.tmp-77", std::string(32, 't'), 0600);
        fs::create_directories(dir() / "deep");
        make(dir() / "deep" / "vault.key", std::string(32, 'v'), 0600);
        make(dir() / "sites.json", "{}", 0600);
        ASSERT_EQ(::chmod(dir().c_str(), mode), 0);
        // Taken before the call, so it is a lower bound for both the time in the folder's name and
        // the record's since_ms.
        const std::int64_t before = dudove::home::now_ms();

        ASSERT_TRUE(b::ensure_dir(dir(), true));

        auto aside = aside_folders();
        ASSERT_EQ(aside.size(), 1u);
        std::int64_t ms = 0;
        // The name carries 13 digits of milliseconds and a four-digit suffix, 0000 here.
        ASSERT_TRUE(RE2::FullMatch(aside[0], R"(browser\.exposed-(\d{13})-0000)", &ms)) << aside[0];
        EXPECT_GE(ms, before);
        const fs::path old = root() / aside[0];
        // The folder keeps its content without the keys. The subfolder itself remains, now empty.
        EXPECT_EQ(names(old), (std::vector<std::string>{"deep", "sites.json"}));
        EXPECT_TRUE(names(old / "deep").empty());
        EXPECT_EQ(slurp(old / "sites.json"), "{}");
        EXPECT_EQ(mode_of(dir()), 0700u);
        // The replacement starts with the repair record alone; even sites.json is not carried
        // over.
        EXPECT_EQ(names(dir()), std::vector<std::string>{"repair.json"});
        const auto status = b::repair_status(dir());
        EXPECT_TRUE(status.needs_repair_pairing);
        EXPECT_EQ(status.reasons, std::vector<std::string>{"dossier"});
        EXPECT_GE(status.since_ms, before);
        EXPECT_EQ(mode_of(dir() / "repair.json"), 0600u);
    }
}

TEST_F(BrowserFiles, LaterMaintenanceDestroysKeysLeftInOldSetAsideFolders) {
    const fs::path old = root() / "browser.exposed-0000000000001-0000";
    fs::create_directories(old);
    make(old / "vault.key", std::string(32, 'v'), 0600);
    make(old / "notes", "keep", 0600);
    // The browser folder does not exist yet, so this call creates it and also visits the older
    // sibling. Cleaning does not depend on a folder having been set aside in the same call.
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    EXPECT_EQ(names(old), std::vector<std::string>{"notes"});
}

TEST_F(BrowserFiles, LinkOrFileInPlaceOfTheFolderIsRefusedAndNothingMade) {
    fs::create_directories(root() / "elsewhere");
    // The link leads to a real directory, so following it would appear to work. The refusal, and
    // the empty target afterwards, show that the link itself is examined.
    fs::create_directory_symlink(root() / "elsewhere", dir());
    auto done = b::ensure_dir(dir(), true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "dossier du navigateur refusé (lien symbolique ou fichier)");
    EXPECT_TRUE(names(root() / "elsewhere").empty());
    EXPECT_TRUE(aside_folders().empty());
    fs::remove(dir());
    spit(dir(), "x");
    EXPECT_EQ(b::ensure_dir(dir(), true).error().text, "dossier du navigateur refusé (lien symbolique ou fichier)");
}

TEST_F(BrowserFiles, FolderOfAnotherUserIsRefusedUnmoved) {
    fs::create_directories(dir());
    // Giving a folder away needs privileges, so without them the test fails here, before it
    // reaches the code under test.
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    auto done = b::ensure_dir(dir(), true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "dossier du navigateur d'un autre propriétaire");
    // Wrong ownership is an error that leaves the folder where it is, unlike a wrong mode, which
    // gets it renamed.
    EXPECT_TRUE(aside_folders().empty());
}

TEST_F(BrowserFiles, SubFolderTooOpenIsRenewedWithoutRepairRecord) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    const fs::path sub = dir() / "shots";
    fs::create_directories(sub);
    ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
    // With false as the second argument the folder is still renewed at 0700, but no repair record
    // is written. The old one is set aside next to it, so inside the browser folder.
    ASSERT_TRUE(b::ensure_dir(sub, false));
    EXPECT_EQ(mode_of(sub), 0700u);
    int aside = 0;
    for (auto& n : names(dir())) aside += n.starts_with("shots.exposed-");
    EXPECT_EQ(aside, 1);
    EXPECT_FALSE(fs::exists(dir() / "repair.json"));
}

TEST_F(BrowserFiles, PrivateReads) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    auto absent = b::read_private_file(dir() / "none", 10);
    // A missing file is a successful result of kind Absent, so callers can tell it from a failed
    // read.
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->kind, b::Private::Kind::Absent);

    make(dir() / "f", "hello", 0600);
    // The cap is inclusive: five bytes pass with a cap of 5 and fail with a cap of 4.
    auto data = b::read_private_file(dir() / "f", 5);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, b::Private::Kind::Data);
    EXPECT_EQ(data->data.view(), "hello");
    EXPECT_EQ(b::read_private_file(dir() / "f", 4).error().text, "fichier privé trop gros");

    // One read bit for others is enough. Exposed is a result and not an error, which leaves the
    // caller to choose between quarantine and destruction.
    ASSERT_EQ(::chmod((dir() / "f").c_str(), 0604), 0);
    EXPECT_EQ(b::read_private_file(dir() / "f", 5)->kind, b::Private::Kind::Exposed);

    fs::create_symlink(dir() / "f", dir() / "link");
    // The link's target is a regular file of the same owner, so the refusal concerns the link
    // alone.
    EXPECT_TRUE(b::read_private_file(dir() / "link", 5).error().text.starts_with(
        "fichier privé illisible ou lien symbolique : "));
    fs::create_directories(dir() / "sub");
    EXPECT_EQ(b::read_private_file(dir() / "sub", 5).error().text, "fichier privé refusé (pas un fichier)");
    make(dir() / "theirs", "x", 0600);
    ASSERT_EQ(::chown((dir() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(b::read_private_file(dir() / "theirs", 5).error().text, "fichier privé d'un autre propriétaire");
}

TEST_F(BrowserFiles, TooOpenPrivateFileIsQuarantinedAndFlagged) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    make(dir() / "signers.json", "{}", 0640);
    auto loaded = b::load_private(dir(), "signers.json", b::small_cap);
    // The call succeeds with an empty optional: the caller carries on as if the file did not
    // exist, while the move and the repair record happen inside.
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_FALSE(fs::exists(dir() / "signers.json"));
    auto q = names(dir() / "quarantine");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(RE2::FullMatch(q[0], R"(signers\.json\.exposed-\d{13}-0000)")) << q[0];
    EXPECT_EQ(mode_of(dir() / "quarantine"), 0700u);
    const auto status = b::repair_status(dir());
    EXPECT_TRUE(status.needs_repair_pairing);
    EXPECT_EQ(status.reasons, std::vector<std::string>{"signers.json"});
}

TEST_F(BrowserFiles, TooOpenKeyIsDestroyedNeverQuarantined) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    make(dir() / "vault.key", std::string(32, 'v'), 0644);
    auto loaded = b::load_key(dir(), "vault.key", 32);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_FALSE(fs::exists(dir() / "vault.key"));
    EXPECT_FALSE(fs::exists(dir() / "quarantine"));
    const auto status = b::repair_status(dir());
    // Losing vault.key is recorded as a reason but does not ask for a new pairing, unlike
    // signers.json in the test above.
    EXPECT_FALSE(status.needs_repair_pairing);
    EXPECT_EQ(status.reasons, std::vector<std::string>{"vault.key"});
}

TEST_F(BrowserFiles, KeyLengths) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    // A short key is an error and the file stays untouched, so its bytes are not lost on a mere
    // length mismatch.
    make(dir() / "transport.key", std::string(31, 'k'), 0600);
    EXPECT_EQ(b::load_key(dir(), "transport.key", 32).error().text, "clé de taille inattendue");
    EXPECT_EQ(slurp(dir() / "transport.key"), std::string(31, 'k'));
    make(dir() / "transport.key", std::string(33, 'k'), 0600);
    // The expected length is also the read cap, so 33 bytes fail as too big before the lengths are
    // compared.
    EXPECT_EQ(b::load_key(dir(), "transport.key", 32).error().text, "fichier privé trop gros");
    make(dir() / "transport.key", std::string(32, 'k'), 0600);
    EXPECT_EQ((*b::load_key(dir(), "transport.key", 32))->view(), std::string(32, 'k'));
    // A replacement interrupted after the old key was zeroed.
    make(dir() / "vault.key", std::string(32, '\0'), 0600);
    // Treated as no key: the call succeeds with an empty result and removes the file.
    auto zeroed = b::load_key(dir(), "vault.key", 32);
    ASSERT_TRUE(zeroed);
    EXPECT_FALSE(*zeroed);
    EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

TEST_F(BrowserFiles, ReplaceKeyAndTheSweepOfStaleTemporaries) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    const std::vector<std::uint8_t> first(32, 1), second(32, 2);
    ASSERT_TRUE(b::replace_key(dir(), "vault.key", first));
    ASSERT_TRUE(b::replace_key(dir(), "vault.key", second));
    EXPECT_EQ(slurp(dir() / "vault.key"), std::string(32, '\2'));
    EXPECT_EQ(mode_of(dir() / "vault.key"), 0600u);
    // The key is the sole entry, so two replacements left no temporary behind.
    EXPECT_EQ(names(dir()), std::vector<std::string>{"vault.key"});
    // A crashed replacement's temporary goes at the next maintenance; others' files stay.
    make(dir() / "transport.tmp-4242", std::string(32, 'x'), 0600);
    make(dir() / "vault.tmp-1", std::string(32, 'x'), 0600);
    // No dash after "tmp", so the name does not fit the pattern of a temporary and the sweep
    // leaves it.
    make(dir() / "vault.tmpfile", "x", 0600);
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"vault.key", "vault.tmpfile"}));
}

TEST_F(BrowserFiles, KeyReplacementNeverLosesItsTemporaryToTheSweep) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    std::atomic<bool> done{false};
    // Runs maintenance over and over while keys are replaced, so a sweep may fall between the
    // writing of a temporary and its renaming. A sweep that took a live temporary would show up as
    // a failed replacement.
    std::thread sweeper([&] {
        while (!done) (void)b::ensure_dir(dir(), true);
    });
    int failures = 0;
    for (int i = 1; i <= 150; ++i) {
        const std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(i));
        // Failures are counted rather than asserted: an early return would destroy the sweeper
        // while it is joinable, and that ends the program.
        failures += !b::replace_key(dir(), "transport.key", key);
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(failures, 0);
    // The last round is 150, which is 0x96, so the final file holds 32 of those bytes.
    EXPECT_EQ(slurp(dir() / "transport.key"), std::string(32, '\x96'));
}

TEST_F(BrowserFiles, DestructionStaysInsideItsFolder) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    make(root() / "outside", "secret", 0600);
    // Three ways out of bounds: a path elsewhere, a path that starts inside and climbs out through
    // "..", and the folder itself.
    for (const fs::path& f : {root() / "outside", dir() / ".." / "outside", dir()}) {
        auto done = b::destroy_file(dir(), f);
        ASSERT_FALSE(done) << f;
        EXPECT_EQ(done.error().text, "destruction hors du dossier du navigateur refusée");
    }
    EXPECT_EQ(slurp(root() / "outside"), "secret");
    make(dir() / "k", "secret", 0600);
    // True means a file was destroyed. The second call finds nothing and returns false, which is a
    // success too.
    EXPECT_EQ(b::destroy_file(dir(), dir() / "k"), true);
    EXPECT_FALSE(fs::exists(dir() / "k"));
    EXPECT_EQ(b::destroy_file(dir(), dir() / "k"), false);
}

TEST_F(BrowserFiles, ZeroInPlace) {
    // Read-only even for its owner, and it must still be overwritten. The six zero bytes show that
    // the length is kept.
    make(root() / "ro", "secret", 0400);
    EXPECT_EQ(b::zero_in_place(root() / "ro"), true);
    EXPECT_EQ(slurp(root() / "ro"), std::string(6, '\0'));
    // Root can write whatever the mode, so the change to 0600 is expected for other users alone.
    if (::geteuid() != 0) {
        EXPECT_EQ(mode_of(root() / "ro"), 0600u);
    }

    make(root() / "theirs", "secret", 0600);
    ASSERT_EQ(::chown((root() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(b::zero_in_place(root() / "theirs").error().text, "destruction refusée (pas un fichier à nous)");
    EXPECT_EQ(slurp(root() / "theirs"), "secret");

    make(root() / "target", "secret", 0600);
    fs::create_symlink(root() / "target", root() / "link");
    // The target belongs to the same user, so only the refusal to follow links protects its
    // content.
    EXPECT_FALSE(b::zero_in_place(root() / "link"));
    EXPECT_EQ(slurp(root() / "target"), "secret");
    // A missing file is reported as false and not as an error.
    EXPECT_EQ(b::zero_in_place(root() / "none"), false);
}

TEST_F(BrowserFiles, KeysUnderAFolderDownToDepthFour) {
    fs::path d = root() / "aside";
    fs::create_directories(d / "1" / "2" / "3" / "4" / "5");
    ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
    fs::path at = d;
    // Depth 0 is the folder itself and depth 5 is 1/2/3/4/5. Each level gets a key and a plain
    // file before the path goes one deeper.
    for (int depth = 0; depth <= 5; ++depth) {
        make(at / "transport.key", "k", 0600);
        make(at / "plain", "p", 0600);
        at /= std::to_string(depth + 1);
    }
    // Depths 0 to 4 give five keys. The one at depth 5 is beyond the limit and stays, and plain
    // files are not touched at any depth.
    EXPECT_EQ(b::destroy_keys_under(d, 0), 5u);
    EXPECT_TRUE(fs::exists(d / "1" / "2" / "3" / "4" / "5" / "transport.key"));
    EXPECT_TRUE(fs::exists(d / "plain"));
    EXPECT_FALSE(fs::exists(d / "1" / "2" / "3" / "4" / "transport.key"));
}

TEST_F(BrowserFiles, QuarantineKeepsTheThreeNewestOfEachGroup) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    const fs::path q = dir() / "quarantine";
    ASSERT_TRUE(b::ensure_dir(q, false));
    // Numbered 1 to 5 in the time field, so the three highest, 3, 4 and 5, are the ones kept. The
    // second group has two files and is below the limit; "other" fits no group and is left alone.
    for (int i = 1; i <= 5; ++i) make(q / ("sites.json.exposed-000000000000" + std::to_string(i) + "-0000"), "s", 0600);
    for (int i = 1; i <= 2; ++i) make(q / ("vault.bin.bad-000000000000" + std::to_string(i) + "-0000"), "v", 0600);
    make(q / "other", "o", 0600);
    b::cap_quarantine(q);
    EXPECT_EQ(names(q), (std::vector<std::string>{"other", "sites.json.exposed-0000000000003-0000",
                                                  "sites.json.exposed-0000000000004-0000",
                                                  "sites.json.exposed-0000000000005-0000",
                                                  "vault.bin.bad-0000000000001-0000", "vault.bin.bad-0000000000002-0000"}));
    // A key handed to the quarantine is destroyed instead.
    make(dir() / "vault.key", std::string(32, 'v'), 0600);
    // The call reports an error although the key is gone: the text tells the caller that it was
    // destroyed, not moved.
    EXPECT_EQ(b::quarantine(dir(), dir() / "vault.key", "x").error().text,
              "une clé n'est jamais mise en quarantaine — détruite");
    EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

TEST_F(BrowserFiles, UnreadableRepairRecordIsReplacedByTheNextFlag) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    make(dir() / "repair.json", R"({"needs_repair_pairing": false, "reasons": []})", 0600);
    // A record that cannot be accepted is read on the cautious side: pairing needed, with the
    // record's own name as the reason and no start time.
    EXPECT_EQ(b::repair_status(dir()), (b::RepairStatus{true, {"repair.json"}, 0}));
    b::flag_repair(dir(), "sites.json");
    const auto status = b::repair_status(dir());
    EXPECT_TRUE(status.needs_repair_pairing);
    // The new record does not inherit "repair.json" as a reason; it starts afresh with its own
    // time.
    EXPECT_EQ(status.reasons, std::vector<std::string>{"sites.json"});
    EXPECT_GT(status.since_ms, 0);
    b::flag_repair(dir(), "sites.json");
    b::flag_repair(dir(), "vault.key");
    // Flagging the same reason twice adds it once, and reasons keep the order in which they came.
    // since_ms stays that of the first flag.
    EXPECT_EQ(b::repair_status(dir()).reasons, (std::vector<std::string>{"sites.json", "vault.key"}));
    EXPECT_EQ(b::repair_status(dir()).since_ms, status.since_ms);
    // Compared byte for byte, so key order, the two-space indent and the absence of a final
    // newline are part of the format.
    EXPECT_EQ(slurp(dir() / "repair.json"),
              "{\n  \"needs_repair_pairing\": true,\n  \"reasons\": [\n    \"sites.json\",\n    \"vault.key\"\n  ],\n"
              "  \"since_ms\": " + std::to_string(status.since_ms) + "\n}");
}

TEST(BrowserFilesTimeMachine, ExclusionValueBytes) {
    const auto v = b::time_machine_value();
    const std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size());
    using namespace std::string_view_literals;
    // The sv suffix keeps the literal's full length; a plain C string would end at the first zero
    // byte. The literal is split after \x11 because the c of "com" is a hex digit and would be
    // read as part of the escape.
    EXPECT_EQ(bytes, "bplist00\x5F\x10\x11"
                     "com.apple.backupd"
                     "\x08\0\0\0\0\0\0\x01\x01"
                     "\0\0\0\0\0\0\0\x01"
                     "\0\0\0\0\0\0\0\0"
                     "\0\0\0\0\0\0\0\x1C"sv);
}

TEST(BrowserFilesRandom, DrawsTheAskedLength) {
    auto a = b::random_bytes(32);
    auto c = b::random_bytes(32);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(a->size(), 32u);
    // Two independent draws of 32 bytes are equal with a chance of 1 in 2^256, so a match means
    // the bytes are not random.
    EXPECT_NE(a->view(), c->view());
}

} // namespace
