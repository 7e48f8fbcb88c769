#include "chief/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace queue = dudove::chief::queue;
using common::ErrorKind;

class CheckFile : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        ws_ = dir_ / "ws";
        fs::create_directories(ws_ / "docs" / ".secret");
        spit(ws_ / "a.txt", "bonjour");
        spit(ws_ / "docs" / ".secret" / "a.txt", "x");
        spit(dir_ / "outside.txt", "dehors");
        fs::create_symlink(dir_ / "outside.txt", ws_ / "lien.txt");
    }

    fs::path ws_;
};

TEST_F(CheckFile, RecordsTrimmedPathSizeAndDigest) {
    auto file = queue::check_file(ws_, "  a.txt\t");
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->chemin, "a.txt");
    EXPECT_EQ(file->octets, 7u);
    EXPECT_EQ(file->sha256, common::crypto::hex(common::crypto::sha256("bonjour")));
}

TEST_F(CheckFile, RefusesPathsOutsideOrHidden) {
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/etc/hosts", ErrorKind::forbidden, "fichiers : chemin relatif à ton dossier de travail"},
        {"   ", ErrorKind::forbidden, "fichiers : chemin relatif à ton dossier de travail"},
        {"docs/.secret/a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"../a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"./a.txt", ErrorKind::invalid, "fichiers : pas de dossier ni de fichier caché"},
        {"lien.txt", ErrorKind::forbidden, "chemin refusé (lien symbolique ou non-dossier) : lien.txt"},
        {"absent.txt", ErrorKind::not_found, "fichier introuvable : absent.txt"},
        {"docs", ErrorKind::invalid, "ce n'est pas un fichier"},
    };
    for (const auto& c : cases) {
        auto file = queue::check_file(ws_, c.path);
        ASSERT_FALSE(file) << c.path;
        EXPECT_EQ(file.error().kind, c.kind) << c.path;
        EXPECT_EQ(file.error().text, c.text) << c.path;
    }
}

TEST_F(CheckFile, AcceptsExactlyTheSizeCap) {
    // Sparse files: the cap is checked on the size before any byte is read.
    const fs::path big = ws_ / "big.bin";
    spit(big, "");
    fs::resize_file(big, queue::FILE_MAX);
    auto at_cap = queue::check_file(ws_, "big.bin");
    ASSERT_TRUE(at_cap) << at_cap.error().text;
    EXPECT_EQ(at_cap->octets, queue::FILE_MAX);

    fs::resize_file(big, queue::FILE_MAX + 1);
    auto over = queue::check_file(ws_, "big.bin");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::too_large);
    EXPECT_EQ(over.error().text, "fichiers : 256 Mio au plus par fichier");
}

TEST(Sha256Fd, StreamsFromTheCurrentOffsetWithinTheLimit) {
    test_support::TempDir dir;
    const fs::path p = dir.path() / "f";
    std::string content(3 * (1 << 20) + 17, 'z');
    test_support::spit(p, content);
    common::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto whole = queue::sha256_fd(fd.get(), content.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, common::crypto::hex(common::crypto::sha256(content)));
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto over = queue::sha256_fd(fd.get(), content.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), EFBIG);
}

} // namespace
