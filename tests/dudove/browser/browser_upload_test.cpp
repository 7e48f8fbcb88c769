// Uploads: the files argument, the kinds read from the bytes, the staging with images re-encoded
// upright and without metadata, and the size limits.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avatar/exif.hpp"
#include "browser/upload.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "temp_dir.hpp"
#include "test_images.hpp"

namespace upload_test {

namespace fs = std::filesystem;
namespace b = dudove::browser;
namespace upload = b::upload;
using common::json::Json;
constexpr std::int64_t NOW = test_support::NOW;

// A file of `size` bytes that takes no room on disk.
void sparse(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class BrowserUpload : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        fs::create_directories(ws());
    }
    fs::path ws() const { return dir_ / "ws"; }
    fs::path browser() const { return dir_ / "browser"; }
};

TEST(UploadArgs, OneToFourRelativePaths) {
    const std::string base = "argument files : 1 à 4 chemins relatifs à ton dossier de travail";
    const std::string rel = "chemin refusé : relatif à ton dossier de travail seulement";
    const std::string dots = "chemin refusé : « .. » interdit (le fichier doit être dans ton dossier de travail)";
    const std::vector<std::pair<const char*, std::string>> cases{
        {R"({})", base},
        {R"({"files":"a"})", base},
        {R"({"files":[1]})", base},
        {R"({"files":[]})", base + " (0 donnés)"},
        {R"({"files":["a","b","c","d","e"]})", base + " (5 donnés)"},
        {R"({"files":["/etc/passwd"]})", rel},
        {R"({"files":["~/x"]})", rel},
        {R"({"files":["   "]})", rel},
        {R"({"files":["a\u0000b"]})", rel},
        {R"({"files":["../x"]})", dots},
        {R"({"files":["a/../x"]})", dots},
        {R"({"files":["a/.."]})", dots},
    };
    for (const auto& [args, refusal] : cases) {
        auto r = upload::paths_arg(*common::json::parse(args));
        ASSERT_FALSE(r) << args;
        EXPECT_EQ(r.error(), refusal) << args;
    }
    EXPECT_EQ(*upload::paths_arg(*common::json::parse(R"({"files":[" ..photo.png ","./a/b.mp4"]})")),
              (std::vector<std::string>{"..photo.png", "./a/b.mp4"}));
}

TEST(UploadSniff, KindsFromTheFirstBytes) {
    using M = b::Media;
    EXPECT_EQ(upload::sniff("\x89PNG\r\n\x1a\n"), M::Png);
    EXPECT_EQ(upload::sniff("\xFF\xD8\xFF"), M::Jpeg);
    EXPECT_EQ(upload::sniff("GIF89a"), M::Gif);
    EXPECT_EQ(upload::sniff(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), M::WebP);
    EXPECT_EQ(upload::sniff(std::string("\0\0\0\x18" "ftypisom", 12)), M::Mp4);
    EXPECT_EQ(upload::sniff(std::string("\0\0\0\x18" "ftypqt  ", 12)), M::Mov);
    EXPECT_EQ(upload::sniff(std::string("\0\0\0\x18" "ftypheic", 12)), std::nullopt);
    EXPECT_EQ(upload::sniff("\x1A\x45\xDF\xA3....webm"), M::WebM);
    EXPECT_EQ(upload::sniff("\x1A\x45\xDF\xA3....mkv"), std::nullopt);
    EXPECT_EQ(upload::sniff("ab"), std::nullopt);
}

TEST_F(BrowserUpload, AJpegTurnedByItsExifIsStagedUprightWithoutMetadata) {
    using namespace test_images;
    // 6: to be turned a quarter clockwise; stored 40 wide, 20 high.
    const std::string original = with_exif(Format::Jpeg, jpeg(quadrants(40, 20)), tiff_with_orientation(6));
    spit(ws() / "photo.jpg", original);
    spit(ws() / "anim.gif", "GIF89a-not-really");
    const std::vector<std::string> paths{"photo.jpg", "anim.gif"};
    auto shown = upload::inspect(ws(), paths);
    ASSERT_TRUE(shown) << shown.error();
    auto staged = upload::stage(browser(), ws(), paths, NOW);
    ASSERT_TRUE(staged) << staged.error();
    const auto& [copies, seen] = *staged;
    EXPECT_EQ(seen.digest, shown->digest); // what the owner approved is what leaves
    ASSERT_EQ(copies.files.size(), 2u);
    EXPECT_EQ(copies.files[0].filename(), "0-photo.clean.jpg");
    EXPECT_EQ(copies.files[1].filename(), "1-anim.gif");
    EXPECT_FALSE(fs::exists(copies.dir / "0-photo.jpg"));
    EXPECT_EQ(copies.dir.parent_path(), browser() / "uploads");
    EXPECT_TRUE(copies.dir.filename().string().starts_with(std::to_string(NOW) + "-"));
    EXPECT_EQ(mode_of(copies.files[0]), 0600u);
    const std::string clean = slurp(copies.files[0]);
    EXPECT_FALSE(dudove::exif::in_jpeg(clean));
    const auto upright = decoded(Format::Jpeg, clean);
    EXPECT_EQ(upright.width, 20u);
    EXPECT_EQ(upright.height, 40u);
    EXPECT_TRUE(near(upright, 15, 5, RED, 40)); // the top-left corner went to the top right
    EXPECT_EQ(seen.files[0].size, original.size());
    EXPECT_EQ(seen.files[0].media, b::Media::Jpeg);
    EXPECT_EQ(slurp(copies.files[1]), "GIF89a-not-really");
    EXPECT_EQ(seen.lines()[1], "anim.gif — type non reconnu (ni image ni vidéo acceptée), 17 octets");
    EXPECT_EQ(seen.names(), "photo.jpg, anim.gif");
    upload::remove_staged(copies.dir);
    EXPECT_FALSE(fs::exists(copies.dir));
}

TEST_F(BrowserUpload, FileAndWaitingLimitsAreInclusive) {
    sparse(ws() / "big.bin", upload::file_max);
    auto ok = upload::open(ws(), "big.bin");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size, upload::file_max);
    sparse(ws() / "bigger.bin", upload::file_max + 1);
    auto refused = upload::open(ws(), "bigger.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bigger.bin : fichier trop gros (512.0 Mio — 512.0 Mio au plus)");

    // 2 GiB waiting in a young staging folder: exactly the limit passes, one byte more does not.
    for (const auto& d : {browser(), browser() / "uploads"}) {
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::create_directories(browser() / "uploads" / (std::to_string(NOW - 60'000) + "-young"));
    sparse(browser() / "uploads" / (std::to_string(NOW - 60'000) + "-young") / "0-x", upload::waiting_max - 3);
    fs::create_directories(browser() / "uploads" / "old-folder");
    fs::create_directories(browser() / "uploads" / (std::to_string(NOW - 1'800'000) + "-aged"));
    spit(ws() / "abc.txt", "abc");
    auto exact = upload::stage(browser(), ws(), {"abc.txt"}, NOW);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_FALSE(fs::exists(browser() / "uploads" / "old-folder"));
    EXPECT_FALSE(fs::exists(browser() / "uploads" / (std::to_string(NOW - 1'800'000) + "-aged")));
    spit(ws() / "a.txt", "a");
    auto over = upload::stage(browser(), ws(), {"a.txt"}, NOW);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "trop de fichiers en attente d'envoi (2048.0 Mio au plus) — réessaie dans quelques minutes");
    fs::create_directories(browser() / "uploads" / (std::to_string(NOW + 60'000) + "-future"));
    EXPECT_EQ(upload::sweep(browser(), NOW + 1'800'000), 0u);
    EXPECT_TRUE(fs::exists(browser() / "uploads" / (std::to_string(NOW + 60'000) + "-future")));
}

TEST_F(BrowserUpload, LinksAndMissingFilesAreRefusedByTheirShownName) {
    spit(dir_ / "outside.png", "x");
    fs::create_symlink(dir_ / "outside.png", ws() / "link.png");
    auto link = upload::inspect(ws(), {"link.png"});
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().starts_with("link.png : ")) << link.error();
    auto missing = upload::inspect(ws(), {"nope\x01.png"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("nope.png : ")) << missing.error();
}

} // namespace upload_test
