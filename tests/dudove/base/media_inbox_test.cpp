// Files landing in an agent's inbox and private copies made for sending: names cleaned, nothing
// overwritten, no link followed, the 50 MiB cap to the byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "base/media.hpp"
#include "base/outside_text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = dudove::base::media;
namespace outside_text = dudove::base::outside_text;

// The last part after a slash or backslash is kept, a run of unsuitable bytes becomes one
// underscore, and leading dots and dashes go. If nothing but underscores is left, the name is
// "fichier". A long name is cut to 80 characters while keeping its extension: 76 letters plus
// ".txt".
TEST(SanitizeFilename, KeepsASafeLastPart) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"rapport 2024.pdf", "rapport_2024.pdf"},
        {"../../x", "x"},
        {"dir\\sub/évé.txt", "_v_.txt"},
        {"..-.-hidden", "hidden"},
        {"éà", "fichier"},
        {"", "fichier"},
        {"a/", "fichier"},
        {"___", "fichier"},
        {std::string(100, 'a') + ".txt", std::string(76, 'a') + ".txt"},
        {"photo.jpg", "photo.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_text::sanitize_filename(c.name), c.want) << c.name;
}

// Gives each test an empty workspace below the temporary directory; the inbox inside it is left
// for the code or the test to create.
class Inbox : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        ws_ = dir_ / "ws";
        fs::create_directories(ws_);
    }
    fs::path ws_;
};

TEST_F(Inbox, SavesPrivateFilesAndNeverOverwrites) {
    // The last argument is the stamp that prefixes the name. The climbing "../../" is dropped, so
    // the file still lands in the inbox.
    auto first = media::save_inbox(ws_, dir_ / "partial", "../../rapport.pdf", "un", 1700);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, ws_ / "inbox" / "1700-rapport.pdf");
    EXPECT_EQ(slurp(*first), "un");
    EXPECT_EQ(mode_of(*first) & 0777, 0600u);
    EXPECT_EQ(mode_of(ws_ / "inbox") & 0777, 0700u);

    // The same name and stamp as the first file, so the plain name is taken and a six-digit hex
    // tag is put between stamp and name.
    auto second = media::save_inbox(ws_, dir_ / "partial", "rapport.pdf", "deux", 1700);
    auto third = media::save_inbox(ws_, dir_ / "partial", "rapport.pdf", "trois", 1700);
    ASSERT_TRUE(second && third);
    for (const auto& [path, bytes] : {std::pair{*second, "deux"}, std::pair{*third, "trois"}}) {
        const std::string name = path.filename().native();
        // "1700-" + 6 hex digits + "-rapport.pdf"
        ASSERT_EQ(name.size(), 5 + 6 + 12) << name;
        EXPECT_TRUE(name.starts_with("1700-") && name.ends_with("-rapport.pdf")) << name;
        EXPECT_EQ(name.substr(5, 6).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(slurp(path), bytes);
    }
    EXPECT_NE(*second, *third);
    EXPECT_EQ(slurp(*first), "un");
}

TEST_F(Inbox, AnInboxThatIsALinkIsRefused) {
    fs::create_directories(dir_ / "elsewhere");
    // The link leads to a real, writable folder, so only a check on the link itself can stop the
    // file from landing there.
    fs::create_directory_symlink(dir_ / "elsewhere", ws_ / "inbox");
    auto saved = media::save_inbox(ws_, dir_ / "partial", "a.txt", "x", 1);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("workspace/inbox n'est pas un vrai dossier (lien ?) — refusé : "))
        << saved.error();
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// A write cut short (here the file size limit) must not leave a half file that passes for a
// received one: it goes to the side folder and the caller gets the error.
TEST_F(Inbox, ACutWriteIsSetAsideNotLeftInTheInbox) {
    fs::create_directories(ws_ / "inbox");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal kills the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code can report, so it must be set before the limit is
    // lowered.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit drops, which lets the process raise it again afterwards. Four bytes get
    // through, hence the "0123" found below. Limit and handler are restored before any assertion
    // can leave the test.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = media::save_inbox(ws_, dir_ / "partial", "note.txt", "0123456789", 42);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("écriture : ")) << saved.error();
    EXPECT_TRUE(fs::is_empty(ws_ / "inbox"));
    // The side folder is shared by kinds of file, so the name there starts with "inbox-" ahead of
    // the stamp.
    EXPECT_EQ(slurp(dir_ / "partial" / "inbox-42-note.txt"), "0123");
}

TEST_F(Inbox, PlacesTheReceivedFileAndChecksItIsTheSame) {
    fs::create_directories(dir_ / "up");
    spit(dir_ / "up" / "part", "bytes");
    // Keeps the received file open, so its identity can be compared with whatever ends up in the
    // inbox, whatever its name.
    common::UniqueFd held(::open((dir_ / "up" / "part").c_str(), O_RDONLY));
    common::UniqueFd up(::open((dir_ / "up").c_str(), O_RDONLY | O_DIRECTORY));
    fs::create_directories(ws_ / "inbox");
    // Takes the plain name, which forces the tagged form: "inbox/5-" is 8 characters, the tag 6
    // and "-a.txt" 6, the 20 checked below.
    spit(ws_ / "inbox" / "5-a.txt", "older");
    auto placed = media::place_in_inbox(up.get(), "part", ws_, "a.txt", 5, held.get());
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(placed->starts_with("inbox/5-") && placed->ends_with("-a.txt") && placed->size() == 20) << *placed;
    EXPECT_EQ(slurp(ws_ / *placed), "bytes");
    EXPECT_EQ(slurp(ws_ / "inbox" / "5-a.txt"), "older");

    // Another file under the uploaded name: moved, then refused as not the one received.
    spit(dir_ / "up" / "part", "swapped");
    // The first call moved "part" away, so the name now belongs to a new file that the held
    // descriptor does not refer to.
    auto refused = media::place_in_inbox(up.get(), "part", ws_, "b.txt", 5, held.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "le fichier rangé n'est pas celui reçu — refusé");
}

// Adds the two folders that sending uses: one for the copies on their way out, one for copies
// given up.
class SendCopy : public Inbox {
protected:
    // A sparse file of `size` bytes that ends with a known byte.
    void sparse(const fs::path& p, std::uint64_t size) {
        common::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(fd);
        // Extends the file without writing data, then the single byte at offset size - 1 brings it
        // to the exact size. The size must be at least 1, as the unsigned subtraction would wrap
        // at 0.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size - 1)), 0);
        ASSERT_EQ(::pwrite(fd.get(), "z", 1, static_cast<off_t>(size - 1)), 1);
    }
    fs::path sending() const { return dir_ / "run" / "outfiles"; }
    fs::path trash() const { return dir_ / "trash" / "telegram-out"; }
};

TEST_F(SendCopy, ExactlyFiftyMebibytesIsCopiedOneByteMoreIsRefused) {
    sparse(ws_ / "max.bin", media::SEND_MAX);
    sparse(ws_ / "over.bin", media::SEND_MAX + 1);

    // The spaces around the name are trimmed before the lookup.
    auto copy = media::snapshot_for_send(ws_, " max.bin ", sending(), trash());
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_EQ(fs::file_size(*copy), media::SEND_MAX);
    EXPECT_EQ(copy->filename(), "max.bin");
    // Each copy gets a folder of its own below the sending folder, which lets it keep its plain
    // name.
    EXPECT_EQ(copy->parent_path().parent_path(), sending());
    EXPECT_EQ(mode_of(*copy) & 0777, 0600u);
    EXPECT_EQ(mode_of(copy->parent_path()) & 0777, 0700u);

    auto over = media::snapshot_for_send(ws_, "over.bin", sending(), trash());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (common::Error::too_large("fichier trop gros (50 Mo au plus)")));

    // A file that grew past the cap after its check: the copy stops one byte past it and goes to
    // the trash.
    common::UniqueFd grown(::open((ws_ / "over.bin").c_str(), O_RDONLY));
    // Takes an open descriptor and so starts after the size check on the path; the cap has to be
    // enforced again while copying.
    auto late = media::copy_for_send(grown.get(), "over.bin", sending(), trash());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, common::ErrorKind::too_large);
    std::size_t in_sending = 0;
    // Counts what lies beside the first, successful copy; anything left by the refused one would
    // show here.
    for (const auto& e : fs::directory_iterator(sending())) in_sending += e.path() != copy->parent_path();
    EXPECT_EQ(in_sending, 0u);
    std::vector<fs::path> trashed;
    for (const auto& e : fs::directory_iterator(trash())) trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(fs::file_size(trashed[0] / "over.bin"), media::SEND_MAX + 1);
}

TEST_F(SendCopy, ConfinementRefusalsComeBackAsTheyAre) {
    spit(dir_ / "secret.txt", "s");
    fs::create_symlink(dir_ / "secret.txt", ws_ / "link.txt");
    struct Case {
        std::string path;
        common::Error want;
    } cases[] = {
        {"link.txt", common::Error::forbidden("chemin refusé (lien symbolique ou non-dossier) : link.txt")},
        {"missing", common::Error::not_found("fichier introuvable : missing")},
        {"  ", common::Error::invalid("path requis")},
    };
    // The errors are compared whole, kind and text, so the copy step must pass on what the path
    // check returned without rewording it.
    for (const auto& c : cases) {
        auto copy = media::snapshot_for_send(ws_, c.path, sending(), trash());
        ASSERT_FALSE(copy) << c.path;
        EXPECT_EQ(copy.error(), c.want) << c.path;
    }
    // The folder may be absent or present but empty; either way no refused path left a copy.
    EXPECT_FALSE(fs::exists(sending()) && !fs::is_empty(sending()));
}

} // namespace
