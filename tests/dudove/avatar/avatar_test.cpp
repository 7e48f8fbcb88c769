// Profile images: the Exif reader on hostile bytes, decoding within limits, orientation, the
// centred crop and resize, the stored file and its revision, the Telegram copy and the agents'
// own rate.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "avatar/avatar.hpp"
#include "avatar/exif.hpp"
#include "avatar/image.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "test_images.hpp"

namespace {

using namespace dudove;
using namespace test_images;
using common::json::Json;
namespace fs = std::filesystem;

// These texts are compared whole with the errors returned, so rewording a message in the avatar
// code means changing it here.
constexpr std::string_view UNREADABLE = "image illisible (fichier abîmé, ou trop grande)";
constexpr std::string_view REFUSED = "image refusée : PNG, JPEG ou WebP seulement";
constexpr std::string_view TOO_BIG = "image trop grosse (2 Mio au plus)";
// Drives the per-format loops. A format added here also needs its own branch in the Exif container
// test, whose conditionals send whatever is neither PNG nor JPEG to in_webp.
constexpr Format FORMATS[] = {Format::Png, Format::Jpeg, Format::Webp};

std::string name_of(Format f) { return std::string(image::format_name(f)); }

// --- the Exif reader ---

TEST(Exif, OrientationReadsOnlyAWellFormedTag) {
    // The block is 38 bytes: an 8-byte header, a 2-byte entry count, two 12-byte entries and a
    // 4-byte link to the next directory. The orientation is the second entry, at offset 8 + 2 + 12
    // = 22, and the patches below count from there.
    auto le = tiff_with_orientation(6, true);
    auto be = tiff_with_orientation(3, false);
    std::string wrong_type = le;
    wrong_type[8 + 2 + 12 + 2] = 4; // LONG instead of SHORT
    std::string far_ifd = le;
    // Bytes 4 to 7 hold the directory's offset, lowest byte first, so setting the first and last
    // sends it far past the 38 bytes.
    far_ifd[4] = '\xF0', far_ifd[7] = '\x7F';
    std::string many_entries = le;
    // The count at bytes 8 and 9 becomes 65535. The reader must stop at the end of the data but
    // still use the entries that are really there.
    many_entries[8] = '\xFF', many_entries[9] = '\xFF';
    std::string many_without = many_entries;
    many_without[8 + 2 + 12] = 0x13; // tag 0x0113 instead of 0x0112
    std::string bad_magic = le;
    // TIFF's magic number is 42, held in byte 2 when little-endian.
    bad_magic[2] = 43;
    struct Case {
        std::string name;
        std::string tiff;
        std::optional<exif::Orientation> want;
    } cases[] = {
        {"little-endian", le, 6},
        {"big-endian", be, 3},
        {"zero", tiff_with_orientation(0), std::nullopt},
        {"nine", tiff_with_orientation(9), std::nullopt},
        {"type LONG", wrong_type, std::nullopt},
        {"IFD past the end", far_ifd, std::nullopt},
        {"65535 entries in 38 bytes, the tag among those there", many_entries, 6},
        {"65535 entries in 38 bytes, no tag among those there", many_without, std::nullopt},
        {"magic 43", bad_magic, std::nullopt},
        {"not TIFF", "JFIF\0\0\0\0\0\0\0\0", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exif::orientation(c.tiff), c.want) << c.name;
    // Every cut of a valid block reads as nothing or as the right value, never out of bounds.
    for (std::size_t n = 0; n < le.size(); ++n) {
        // The orientation entry ends at byte 34, so a cut from there on may still give 6; that is
        // why both answers are accepted.
        auto got = exif::orientation(std::string_view(le).substr(0, n));
        EXPECT_TRUE(!got || *got == 6) << n;
    }
}

TEST(Exif, ContainersFindTheBlockAndStopAtBrokenFraming) {
    const std::string tiff = tiff_with_orientation(8);
    const Rgba img = quadrants(8, 6);
    for (Format f : FORMATS) {
        const std::string file = with_exif(f, encode(f, img), tiff);
        // The readers return the bare TIFF block, without the container's own framing, so it can
        // go straight to exif::orientation.
        auto block = f == Format::Png ? exif::in_png(file) : f == Format::Jpeg ? exif::in_jpeg(file) : exif::in_webp(file);
        ASSERT_TRUE(block) << name_of(f);
        EXPECT_EQ(*block, tiff) << name_of(f);
        // Without the block: nothing.
        const std::string plain = encode(f, img);
        EXPECT_FALSE(f == Format::Png ? exif::in_png(plain) : f == Format::Jpeg ? exif::in_jpeg(plain) : exif::in_webp(plain))
            << name_of(f);
        // Every cut: a block wholly inside what is left, or nothing.
        for (std::size_t n = 0; n <= file.size(); n += 3) {
            std::string_view cut = std::string_view(file).substr(0, n);
            auto b = f == Format::Png ? exif::in_png(cut) : f == Format::Jpeg ? exif::in_jpeg(cut) : exif::in_webp(cut);
            if (b) {
                // The block found is a view into the caller's bytes, not a copy: it must lie
                // within the cut and is valid only as long as the file's buffer.
                EXPECT_TRUE(b->data() >= cut.data() && b->data() + b->size() <= cut.data() + cut.size()) << n;
            }
        }
    }
    // Each length here lies about what follows. A JPEG segment length counts its own two bytes, so
    // 1 is impossible and would underflow once they are subtracted; 2^32-1 would wrap if added to
    // an offset in 32 bits. The sizes given to std::string keep the embedded zeros, and literals
    // are split, as in "\xFF\xF0" "Exif", so that the E is not read as one more hex digit.
    struct Case {
        std::string name;
        std::string file;
    } broken[] = {
        {"JPEG APP1 longer than the file", std::string("\xFF\xD8\xFF\xE1\xFF\xF0" "Exif\0\0II", 14)},
        {"JPEG length 1", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6)},
        {"JPEG without a marker", std::string("\xFF\xD8\x00\x00", 4)},
        {"PNG chunk of 2^32-1 bytes", std::string("\x89PNG\r\n\x1a\n\xFF\xFF\xFF\xFF" "eXIf", 16)},
        {"PNG eXIf past the end", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x40" "eXIfII*\0", 20)},
        {"WebP chunk of 2^32-1 bytes", std::string("RIFF\x20\0\0\0WEBPEXIF\xFF\xFF\xFF\xFF", 20)},
        {"WebP RIFF size past the end", std::string("RIFF\xFF\xFF\xFF\x7FWEBPEXIF\x40\0\0\0II", 22)},
    };
    // Each file goes to all three readers, so a reader must also find nothing in another format's
    // container.
    for (const auto& c : broken) {
        EXPECT_FALSE(exif::in_jpeg(c.file)) << c.name;
        EXPECT_FALSE(exif::in_png(c.file)) << c.name;
        EXPECT_FALSE(exif::in_webp(c.file)) << c.name;
    }
}

// --- decoding and normalising ---

// A camera stores the pixels as they came off the sensor and says in the Exif block how they are
// to be shown; the stored corner below lands in the upright corner named.
TEST(AvatarNormalize, EveryOrientationComesOutUprightInEveryFormat) {
    enum Corner { TL, TR, BL, BR };
    struct Case {
        std::uint16_t orientation;
        // For orientation 6, {TR, BR, TL} means that the stored top left is shown at the top
        // right, the stored top right at the bottom right and the stored bottom left at the top
        // left. Three corners settle the turn or mirror; the fourth follows.
        Corner stored_tl, stored_tr, stored_bl; // where the stored corners end up
    } cases[] = {
        {1, TL, TR, BL}, {2, TR, TL, BR}, {3, BR, BL, TR}, {4, BL, BR, TL},
        {5, TL, BL, TR}, {6, TR, BR, TL}, {7, BR, TR, BL}, {8, BL, TL, BR},
    };
    // 64 × 48 stored: each quadrant keeps at least 8 pixels beyond the centred square's edge.
    const Rgba stored = quadrants(64, 48, RED, GREEN, BLUE, WHITE);
    // Samples one pixel in from the border: in a 256-pixel output, at 1 or 254.
    auto corner_of = [](const Rgba& img, Corner c) -> std::pair<std::size_t, std::size_t> {
        const std::size_t x = (c == TR || c == BR) ? img.width - 2 : 1, y = (c == BL || c == BR) ? img.height - 2 : 1;
        return {x, y};
    };
    for (Format f : FORMATS) {
        for (const auto& c : cases) {
            for (bool little : {true, false}) {
                const std::string file = with_exif(f, encode(f, stored), tiff_with_orientation(c.orientation, little));
                auto d = image::decode(file, f);
                // The streamed message is evaluated only when the assertion fails, so error() is
                // not called on a result that holds a value.
                ASSERT_TRUE(d) << d.error();
                EXPECT_EQ(d->orientation, c.orientation) << name_of(f);
                const Rgba upright = image::orient(d->image, d->orientation);
                // decode leaves the pixels as stored and only reports the orientation; orient
                // applies it. Values from 5 up swap the axes, so 64 × 48 becomes 48 × 64. Were
                // decode to turn the image as well, the width would come out wrong here.
                EXPECT_EQ(upright.width, c.orientation >= 5 ? 48u : 64u);

                auto png = avatar::normalize(file);
                ASSERT_TRUE(png) << png.error().text;
                const Rgba out = decoded(Format::Png, *png);
                ASSERT_EQ(out.width, 256u);
                ASSERT_EQ(out.height, 256u);
                // JPEG is lossy and shifts flat colours, hence the wide margin; it is still far
                // smaller than the gap between two of the quadrant colours.
                const int tolerance = f == Format::Jpeg ? 40 : 2;
                const std::string what = name_of(f) + " orientation " + std::to_string(c.orientation);
                for (auto [from, colour] : {std::pair{c.stored_tl, RED}, {c.stored_tr, GREEN}, {c.stored_bl, BLUE}}) {
                    auto [x, y] = corner_of(out, from);
                    EXPECT_TRUE(near(out, x, y, colour, tolerance)) << what;
                }
            }
        }
    }
}

TEST(AvatarNormalize, ChecksSizesOnTheHeaderBeforeDecoding) {
    test_support::LogCapture logs;
    const Rgba small = quadrants(16, 16);
    struct Case {
        Format format;
        // 100'000 × 1 has few pixels, so it shows that the limit holds for each side and not just
        // for the area. 8193 is one past the largest side allowed, tried as width and as height.
        std::uint32_t width, height;
    } cases[] = {
        {Format::Png, 100'000, 100'000}, {Format::Png, 100'000, 1}, {Format::Png, 8193, 16}, {Format::Png, 16, 8193},
        {Format::Jpeg, 60'000, 60'000},  {Format::Jpeg, 8193, 16},  {Format::Webp, 16'384, 16'384},
        {Format::Webp, 16, 8193},
    };
    for (const auto& c : cases) {
        const std::string what = name_of(c.format) + " " + std::to_string(c.width) + "×" + std::to_string(c.height);
        const std::string file = claiming(c.format, encode(c.format, small), c.width, c.height);
        auto r = avatar::normalize(file);
        ASSERT_FALSE(r) << what;
        // The caller gets one general text whatever went wrong; the precise reason is found in
        // decode's own error and in the log.
        EXPECT_EQ(r.error(), (common::Error::invalid(std::string(UNREADABLE)))) << what;
        // The limit refused it, not the decoder running out of pixels.
        auto d = image::decode(file, c.format);
        ASSERT_FALSE(d) << what;
        EXPECT_TRUE(d.error().starts_with("image trop grande : ")) << what << ": " << d.error();
    }
    // One warning for each refusal by normalize. The direct calls to image::decode add none, or
    // the count would be double.
    EXPECT_EQ(logs.count("avatar: image illisible"), std::size(cases));
    EXPECT_EQ(logs.count("format=\"PNG\" error=\"image trop grande : 100000 × 100000 pixels (8192 au plus par côté)\""), 1u);

    // The largest side allowed passes.
    for (Format f : FORMATS) {
        // Only two rows, so the longest side is tested without a huge image; the centred crop then
        // leaves a 2 × 2 square to enlarge.
        auto ok = avatar::normalize(encode(f, quadrants(8192, 2)));
        EXPECT_TRUE(ok) << name_of(f) << ": " << (ok ? "" : ok.error().text);
    }
}

TEST(AvatarNormalize, DamagedFilesAreRefusedCleanly) {
    test_support::LogCapture logs;
    const Rgba img = quadrants(40, 30);
    std::size_t refused = 0;
    for (Format f : FORMATS) {
        const std::string file = with_exif(f, encode(f, img), tiff_with_orientation(6));
        std::string damaged = file;
        // Inverts 16 bytes from the middle on and leaves the length alone, so the damage lies in
        // the content and not in a missing end.
        for (std::size_t i = file.size() / 2; i < file.size() / 2 + 16; ++i) damaged[i] = static_cast<char>(~damaged[i]);
        struct Case {
            std::string name;
            std::string bytes;
        } cases[] = {
            {"cut in the middle", file.substr(0, file.size() / 2)},
            {"only the signature and a little", file.substr(0, 20)},
            {"three quarters", file.substr(0, file.size() * 3 / 4)},
        };
        for (const auto& c : cases) {
            auto r = avatar::normalize(c.bytes);
            ASSERT_FALSE(r) << name_of(f) << " " << c.name;
            EXPECT_EQ(r.error(), (common::Error::invalid(std::string(UNREADABLE)))) << name_of(f) << " " << c.name;
            ++refused;
        }
        // Bytes flipped inside the data either decode to something or are refused: never a crash.
        if (auto r = avatar::normalize(damaged); !r) {
            ++refused;
            EXPECT_EQ(r.error().kind, common::ErrorKind::invalid);
        }
    }
    // Nine cuts, three for each format, plus whichever damaged files were refused: each refusal
    // must leave exactly one warning.
    EXPECT_EQ(logs.count("avatar: image illisible"), refused);
}

// Truncations and byte changes all over small valid files: the decoders and the Exif reader must
// stay inside their buffers (the sanitizers watch) and answer a value or a refusal.
TEST(AvatarNormalize, SurvivesCutsAndFlipsEverywhere) {
    test_support::LogCapture logs; // keeps the warnings out of the test output
    const Rgba img = quadrants(24, 16);
    for (Format f : FORMATS) {
        const std::string file = with_exif(f, encode(f, img), tiff_with_orientation(5, false));
        // Steps through about 97 cuts whatever the file's size. The max keeps the step at 1 or
        // more: a file under 97 bytes would otherwise give a step of 0 and an endless loop.
        for (std::size_t n = 0; n < file.size(); n += std::max<std::size_t>(1, file.size() / 97))
            (void)image::decode(std::string_view(file).substr(0, n), f);
        for (std::size_t at = 0; at < file.size(); at += std::max<std::size_t>(1, file.size() / 151)) {
            // The masks flip the lowest bit, the highest bit, then the whole byte: a small change,
            // a large one and a full inversion.
            for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
                // A fresh copy for each mask, so that exactly one byte differs from the valid
                // file.
                std::string flipped = file;
                flipped[at] = static_cast<char>(flipped[at] ^ mask);
                (void)image::decode(flipped, f);
            }
        }
    }
}

TEST(AvatarPrecheck, TellsTheFormatFromTheFirstBytesAndCapsTheSize) {
    std::string exact(avatar::INCOMING_MAX, '\0');
    // Overwrites eight bytes with eight, so the size stays exactly INCOMING_MAX and the "one byte
    // more" row is over by just one.
    exact.replace(0, 8, "\x89PNG\r\n\x1a\n");
    struct Case {
        std::string name;
        std::string bytes;
        std::expected<Format, common::Error> want;
    } cases[] = {
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8), Format::Png},
        {"JPEG", "\xFF\xD8\xFF", Format::Jpeg},
        {"WebP", std::string("RIFF\0\0\0\0WEBP", 12), Format::Webp},
        {"exactly 2 MiB", exact, Format::Png},
        {"one byte more", exact + "x", std::unexpected(common::Error::too_large(std::string(TOO_BIG)))},
        {"GIF", std::string("GIF89a\1\0\1\0", 10), std::unexpected(common::Error::invalid(std::string(REFUSED)))},
        {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
         std::unexpected(common::Error::invalid(std::string(REFUSED)))},
        {"text", "bonjour", std::unexpected(common::Error::invalid(std::string(REFUSED)))},
        {"PNG signature cut", std::string("\x89PNG\r\n\x1a", 7),
         std::unexpected(common::Error::invalid(std::string(REFUSED)))},
        {"RIFF of another kind", std::string("RIFF\0\0\0\0WAVEfmt ", 16),
         std::unexpected(common::Error::invalid(std::string(REFUSED)))},
        {"empty", "", std::unexpected(common::Error::invalid(std::string(REFUSED)))},
    };
    // The first bytes are enough: a bare 8-byte signature passes, since nothing is decoded at this
    // stage. For WebP both RIFF and the WEBP at offset 8 count, which is why a WAVE file is
    // refused.
    for (const auto& c : cases) EXPECT_EQ(avatar::precheck(c.bytes), c.want) << c.name;
}

// The centre is kept: a band of colour on each side is cut away exactly, rounding down.
TEST(AvatarEncode, CropsTheCentredSquareAndResizesTo256) {
    struct Case {
        // The cut is half the excess, rounded down: (301 - 200) / 2 = 50, and (257 - 256) / 2 = 0,
        // where the spare column goes from the far side.
        std::size_t width, height, cut; // `cut` pixels of the long side go before the square
    } cases[] = {{300, 200, 50}, {301, 200, 50}, {200, 300, 50}, {200, 301, 50}, {100, 100, 0}, {257, 256, 0}};
    for (const auto& c : cases) {
        const bool wide = c.width >= c.height;
        const std::size_t side = std::min(c.width, c.height);
        // The middle band is exactly the square to keep. A crop one pixel off would bring a
        // neighbouring colour to an edge, which the zero tolerance below catches.
        Rgba img = bands(wide ? c.width : c.height, wide ? c.height : c.width, c.cut, c.cut + side);
        // Orientation 5 swaps x and y without reversing either, so the cut counted from the left
        // is now the same number of pixels from the top.
        if (!wide) img = image::orient(img, 5); // bands across instead of down
        auto png = avatar::encode(img);
        ASSERT_TRUE(png) << png.error().text;
        const Rgba out = decoded(Format::Png, *png);
        ASSERT_EQ(out.width, 256u);
        ASSERT_EQ(out.height, 256u);
        const std::string what = std::to_string(c.width) + "×" + std::to_string(c.height);
        // 255 is 17 × 15, so steps of 15 land on both ends and the corners are sampled too.
        for (std::size_t i = 0; i < 256; i += 15) {
            EXPECT_TRUE(near(out, 0, i, GREEN, 0)) << what;
            EXPECT_TRUE(near(out, 255, i, GREEN, 0)) << what;
            EXPECT_TRUE(near(out, i, 0, GREEN, 0)) << what;
            EXPECT_TRUE(near(out, i, 255, GREEN, 0)) << what;
        }
        // 8-bit RGBA: IHDR bit depth 8, colour type 6.
        EXPECT_EQ(png->substr(24, 2), std::string("\x08\x06", 2)) << what;
    }
}

// Transparent pixels lend no colour: half red, half transparent black stays red up to the edge.
TEST(AvatarEncode, TransparencyDoesNotDarkenTheEdges) {
    Rgba img = bands(512, 512, 256, 512, RED, Colour{0, 0, 0, 0});
    const Rgba out = image::resize_lanczos3(img, 256, 256);
    // Halving the size moves the border between red and transparent from x = 256 to x = 128; 20
    // and 200 lie well clear of the filter's reach around it.
    EXPECT_TRUE(near(out, 20, 100, RED, 0));
    EXPECT_EQ(out.at(200, 100)[3], 0);
    std::size_t partly = 0;
    for (std::size_t x = 118; x < 140; ++x) {
        const std::uint8_t* p = out.at(x, 100);
        // A fully transparent pixel shows no colour, so its channels are free to hold anything.
        // The others must stay red however faint they are: averaging the channels without
        // weighting them by alpha would pull red down towards black.
        if (p[3] == 0) continue;
        partly += p[3] < 255;
        EXPECT_GE(p[0], 250) << x;
        EXPECT_LE(p[1], 2) << x;
        EXPECT_LE(p[2], 2) << x;
    }
    // Without this, a resize that cut hard at the border would pass the colour checks with no
    // blended pixel tested.
    EXPECT_GT(partly, 0u) << "the edge is soft";
}

// --- the stored image ---

class AvatarStore : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so this one must stop
        // by itself before using the home.
        if (HasFatalFailure()) return;
        // The log texts expected below contain agent="alpha", so they depend on the id that the
        // store derives from the name "Alpha".
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
    }
    fs::path stored() const { return home_.agent_dir(alpha) / "avatar.png"; }
    std::string alpha;
};

TEST_F(AvatarStore, SetStoresOneRevisionPerPictureAndClearForgetsIt) {
    test_support::LogCapture logs;
    const std::string photo = jpeg(quadrants(120, 90));
    auto rev = avatar::set(home_, alpha, photo);
    ASSERT_TRUE(rev) << rev.error().text;
    const std::string file = test_support::slurp(stored());
    const auto digest = common::crypto::sha256(file);
    // The revision is the first 8 bytes of the SHA-256 of the stored PNG, as 16 hex digits. It is
    // taken from the normalized file, not from the JPEG sent.
    EXPECT_EQ(*rev, common::crypto::hex(std::span(digest).first(8)));
    EXPECT_EQ(store::get(home_, alpha)->avatar, *rev);
    // The picture is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(stored()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(home_.agent_dir(alpha) / "avatar.png.tmp"));
    EXPECT_EQ(avatar::read(home_, alpha), file);
    // Holds only while normalizing is deterministic: the same photo must give the same PNG bytes,
    // hence the same hash. The second call is still logged, which makes the two lines counted
    // next.
    EXPECT_EQ(avatar::set(home_, alpha, photo), rev) << "same picture, same revision";
    EXPECT_EQ(logs.count("avatar: image rangée agent=\"alpha\" rev=\"" + *rev + "\" bytes=" + std::to_string(file.size())),
              2u);

    // A refused picture leaves the stored one alone.
    EXPECT_EQ(avatar::set(home_, alpha, "GIF89a").error().kind, common::ErrorKind::invalid);
    EXPECT_EQ(store::get(home_, alpha)->avatar, *rev);
    EXPECT_EQ(test_support::slurp(stored()), file);

    EXPECT_EQ(avatar::clear(home_, alpha), true);
    EXPECT_FALSE(fs::exists(stored()));
    EXPECT_FALSE(store::get(home_, alpha)->avatar);
    // Clearing twice is no error: the result tells whether there was a picture to remove, and the
    // log repeats it as had=false.
    EXPECT_EQ(avatar::clear(home_, alpha), false);
    EXPECT_EQ(logs.count("avatar: retour à l'initiale agent=\"alpha\" had=false"), 1u);

    EXPECT_EQ(avatar::set(home_, "nobody", photo).error().kind, common::ErrorKind::not_found);
    EXPECT_EQ(avatar::clear(home_, "nobody").error().kind, common::ErrorKind::not_found);
    // The kind decides, not the words: a missing agent whose name reads "illisible" is still missing.
    EXPECT_EQ(avatar::set(home_, "illisible", photo).error().kind, common::ErrorKind::not_found);
}

TEST_F(AvatarStore, ReadRefusesWhatIsNotAStoredPng) {
    test_support::LogCapture logs;
    const std::string good = png(quadrants(4, 4));
    fs::create_directories(dir_ / "elsewhere");
    test_support::spit(dir_ / "elsewhere" / "real.png", good);
    struct Case {
        std::string name;
        std::function<void()> place;
        // Empty for the missing file: an agent without a picture is an ordinary case and must not
        // fill the log.
        std::string warning;
    } cases[] = {
        {"missing", [] {}, ""},
        {"a link", [&] { fs::create_symlink(dir_ / "elsewhere" / "real.png", stored()); }, "avatar: fichier inaccessible"},
        {"a folder", [&] { fs::create_directory(stored()); }, "avatar: fichier rangé refusé"},
        {"over 1 MiB", [&] { test_support::spit(stored(), good + std::string(avatar::STORED_MAX, '\0')); },
         "avatar: fichier rangé refusé"},
        {"not a PNG", [&] { test_support::spit(stored(), "\xFF\xD8\xFF\xE0 not this"); }, "avatar: fichier rangé refusé"},
        {"7 bytes", [&] { test_support::spit(stored(), std::string("\x89PNG\r\n\x1a", 7)); }, "avatar: fichier rangé refusé"},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link itself and not its target, so real.png outlives the link case;
        // it also clears the folder case.
        fs::remove_all(stored());
        c.place();
        const std::size_t before = logs.count("avatar: fichier");
        const std::size_t before_this = c.warning.empty() ? 0 : logs.count(c.warning);
        EXPECT_FALSE(avatar::read(home_, alpha)) << c.name;
        // The shared prefix covers both warnings, so this proves that exactly one was written; the
        // check after it proves that it was the right one.
        EXPECT_EQ(logs.count("avatar: fichier"), before + (c.warning.empty() ? 0 : 1)) << c.name;
        if (!c.warning.empty()) {
            EXPECT_EQ(logs.count(c.warning), before_this + 1) << c.name;
        }
    }
    fs::remove_all(stored());
    // Zeros after a valid PNG bring the file to the exact limit. It is accepted because reading
    // looks at the size and the signature without decoding.
    test_support::spit(stored(), good + std::string(avatar::STORED_MAX - good.size(), '\0'));
    EXPECT_EQ(avatar::read(home_, alpha)->size(), avatar::STORED_MAX) << "exactly 1 MiB is read";
}

TEST_F(AvatarStore, WorkspaceFilesAreConfinedAndCapped) {
    const fs::path ws = store::workspace(home_, alpha);
    fs::create_directories(ws / "img");
    const std::string photo = png(quadrants(8, 8));
    test_support::spit(ws / "img" / "moi.png", photo);
    test_support::spit(ws / "exact.bin", std::string(avatar::INCOMING_MAX, 'x'));
    test_support::spit(ws / "big.bin", std::string(avatar::INCOMING_MAX + 1, 'x'));
    test_support::spit(dir_ / "secret.png", photo);
    // The target is a valid picture, so the link is refused for leading out of the workspace and
    // not for its content.
    fs::create_symlink(dir_ / "secret.png", ws / "lien.png");
    struct Case {
        std::string path;
        std::optional<common::ErrorKind> kind; // nothing: read
    } cases[] = {
        {"img/moi.png", std::nullopt},
        {"exact.bin", std::nullopt},
        {"big.bin", common::ErrorKind::too_large},
        {"lien.png", common::ErrorKind::forbidden},
        {"absent.png", common::ErrorKind::not_found},
        {"../secret.png", common::ErrorKind::forbidden},
        {(dir_ / "secret.png").string(), common::ErrorKind::forbidden},
    };
    // A path that leaves the workspace is forbidden whether by "..", by a link or by being
    // absolute, while a plain absent name is not_found.
    for (const auto& c : cases) {
        auto r = avatar::read_workspace_file(home_, alpha, c.path);
        if (!c.kind) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().text;
            // exact.bin is no image and still comes back whole: this step checks place and size
            // and leaves the format to later ones.
            EXPECT_EQ(*r, test_support::slurp(ws / c.path)) << c.path;
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, *c.kind) << c.path << ": " << r.error().text;
        if (*c.kind == common::ErrorKind::too_large) {
            EXPECT_EQ(r.error().text, TOO_BIG);
        }
    }
}

// --- the Telegram copy ---

TEST(AvatarTelegram, LaysThePictureOnWhite) {
    // Three columns: transparent up to x = 64, red up to 128, then half-transparent blue. JPEG has
    // no alpha, so each must be blended before encoding; the samples at 10, 96 and 200 fall one in
    // each.
    Rgba img = bands(256, 256, 64, 128, Colour{0, 0, 0, 0}, RED, Colour{0, 0, 255, 128});
    auto jpg = avatar::telegram_jpeg(png(img));
    ASSERT_TRUE(jpg) << jpg.error().text;
    ASSERT_TRUE(jpg->starts_with("\xFF\xD8\xFF"));
    const Rgba out = decoded(Format::Jpeg, *jpg);
    EXPECT_TRUE(near(out, 10, 10, WHITE, 3)) << "transparent becomes white";
    EXPECT_TRUE(near(out, 96, 10, RED, 6)) << "opaque keeps its colour";
    // Half-transparent blue: (255 × 128 + 255 × 127 + 127) / 255 = 255 for blue, 127 for the others.
    EXPECT_TRUE(near(out, 200, 10, Colour{127, 127, 255, 255}, 6));

    // The kind of error depends on how far the bytes get. A JPEG or nothing at all fails the PNG
    // signature check and is invalid input. The first 60 bytes of a PNG pass that check and fail
    // in the decoder, which counts as an io error on a stored file.
    struct Case {
        std::string name;
        std::string bytes;
        common::Error want;
    } cases[] = {
        {"a JPEG", *jpg, common::Error::invalid("image rangée attendue (PNG)")},
        {"empty", "", common::Error::invalid("image rangée attendue (PNG)")},
        {"a cut PNG", png(img).substr(0, 60), common::Error::io("image rangée illisible")},
    };
    test_support::LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(avatar::telegram_jpeg(c.bytes).error(), c.want) << c.name;
    // Only the cut PNG is logged; the two inputs refused by their signature leave no line.
    EXPECT_EQ(logs.count("avatar: image rangée illisible pour Telegram"), 1u);
}

// --- the agents' own rate ---

TEST(AvatarRate, SixChangesPerRollingHourPerAgent) {
    avatar::AvatarRate rate;
    // Times are passed in as milliseconds, so the test moves the clock by hand. The calls share
    // one history, so their order matters.
    constexpr std::int64_t T = 1'700'000'000'000;
    // Fills the quota with one change a minute, from T to T + 5 minutes.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(rate.allow("alpha", T + i * 60'000)) << i;
    EXPECT_FALSE(rate.allow("alpha", T + 10 * 60'000)) << "seventh within the hour";
    EXPECT_TRUE(rate.allow("beta", T + 10 * 60'000)) << "another agent counts alone";
    // One millisecond early: the change made at T still counts, so the six places are taken.
    EXPECT_FALSE(rate.allow("alpha", T + avatar::HOUR_MS - 1));
    EXPECT_TRUE(rate.allow("alpha", T + avatar::HOUR_MS)) << "exactly one hour after the oldest";
    // The window now holds the five changes from T + 1 to T + 5 minutes and the one just allowed,
    // six again.
    EXPECT_FALSE(rate.allow("alpha", T + avatar::HOUR_MS + 1)) << "a refusal was not counted, the new one was";
    // The change of T + 1 minute is now an hour old and frees its place. Had the refusals in
    // between been recorded, the window would still be full here.
    EXPECT_TRUE(rate.allow("alpha", T + avatar::HOUR_MS + 60'000));
}

} // namespace
