// Project icons: the recognition of image heads, the search of a project's files, the emoji
// validator and the cache with its one AI request, against a private HOME.
#include <utime.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "common/crypto.hpp"
#include "workspace/icons.hpp"

namespace icons_t {

namespace fs = std::filesystem;
namespace icons = app::workspace::icons;
using icons::ImageKind;
using test_support::slurp;
using test_support::spit;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}
// A PNG head claiming `side` × `side`.
std::string png(std::uint32_t side) { return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(side) + be32(side) + std::string(20, '\0'); }
// An ICO directory whose entries have these width and height bytes.
std::string ico(std::vector<std::pair<std::uint8_t, std::uint8_t>> sizes) {
    std::string s("\0\0\1\0", 4);
    s += static_cast<char>(sizes.size() & 0xff);
    s += static_cast<char>(sizes.size() >> 8);
    for (auto [w, h] : sizes) s += std::string{static_cast<char>(w), static_cast<char>(h)} + std::string(14, '\0');
    return s;
}

TEST(IconSniff, FormatsAreToldByTheirBytesTheNameOnlyAllowingSvg) {
    const struct {
        std::string head;
        bool svg_name;
        std::optional<ImageKind> kind;
    } cases[] = {
        {png(16), true, ImageKind::Png},  // logo.svg holding a PNG
        {"<svg xmlns='x'/>", false, std::nullopt}, // logo.png holding SVG text
        {"\xEF\xBB\xBF\xEF\xBB\xBF\n  \n<SVG width='1'>", true, ImageKind::Svg},
        {"<?xml version='1.0'?><svg/>", true, ImageKind::Svg},
        {"hello <svg>", true, std::nullopt},
        {"\xFF\xD8\xFF\xE0", false, ImageKind::Jpeg},
        {ico({{16, 16}}), false, ImageKind::Ico},
        {std::string("\0\0\1\0\0\0", 6), false, std::nullopt},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), false, ImageKind::Webp},
        {std::string("RIFF\0\0\0\0WAVE", 12), false, std::nullopt},
        {"GIF89a", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(icons::sniff(c.head, c.svg_name), c.kind) << c.head;
}

TEST(IconSniff, TheLargestIcoEntryCountsAZeroSideAs256AndAtMost64Entries) {
    EXPECT_EQ(icons::ico_largest(ico({{16, 16}, {32, 48}})), 48u);
    EXPECT_EQ(icons::ico_largest(ico({{16, 16}, {0, 0}})), 256u);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> many(64, {16, 16});
    many.push_back({200, 200});
    EXPECT_EQ(icons::ico_largest(ico(many)), 16u);
    EXPECT_EQ(icons::ico_largest(ico({{32, 32}}).substr(0, 7)), 0u); // its height byte was not read
}

TEST(IconEmoji, OneEmojiIsKeptAnythingElseRefused) {
    const struct {
        std::string answer;
        std::optional<std::string> stored;
    } cases[] = {
        {"🚀", "🚀"},
        {"\"🚀\"", "🚀"},
        {" 🚀\n", "🚀"},
        {"«“🚀”»", "🚀"},
        {"❤", "❤\xEF\xB8\x8F"},
        {"❤\xEF\xB8\x8F", "❤\xEF\xB8\x8F"},
        {"👍🏽", "👍🏽"},
        {"👨\u200D👩\u200D👧", "👨\u200D👩\u200D👧"},
        {"🇫🇷", "🇫🇷"},
        {"1\xEF\xB8\x8F\u20E3", "1\xEF\xB8\x8F\u20E3"},
        {"#\u20E3", "#\u20E3"},
        {"🏴\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", "🏴\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"},
        {"1", std::nullopt},
        {"rocket", std::nullopt},
        {"🚀 rocket", std::nullopt},
        {"", std::nullopt},
        {"🇫", std::nullopt},
        {"🏽", std::nullopt},
        {"🚀\u200D", std::nullopt},
        {"🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(icons::validate_emoji(c.answer), c.stored) << c.answer;
}

class IconSearch : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = dir_ / "proj";
        project_rec_ = {.id = "p1", .path = project_.native(), .name = "Proj"};
        fs::create_directories(project_);
    }
    void put(const std::string& rel, std::string_view bytes) {
        fs::create_directories((project_ / rel).parent_path());
        spit(project_ / rel, bytes);
    }
    std::optional<std::string> found() {
        auto c = icons::detect(fs::canonical(project_));
        return c ? std::optional(c->rel) : std::nullopt;
    }
    fs::path project_;
    app::state::Project project_rec_;
};

TEST_F(IconSearch, ASmallFaviconGivesWayToALargerImageOfItsFolderOnly) {
    put("favicon.ico", ico({{32, 32}}));
    EXPECT_EQ(found(), "favicon.ico");
    put("public/favicon.ico", ico({{16, 16}}));
    put("public/logo192.png", png(192));
    EXPECT_EQ(found(), "public/logo192.png");
    put("public/favicon.ico", ico({{0, 0}}));
    EXPECT_EQ(found(), "public/favicon.ico");
}

TEST_F(IconSearch, LinksOutExcludedFoldersLargeFilesAndNonImagesAreSkipped) {
    put("../outside.png", png(128));
    fs::create_symlink(dir_ / "outside.png", project_ / "logo.png");
    put("node_modules/pkg/logo.svg", "<svg/>");
    fs::create_directory_symlink(project_ / "node_modules/pkg", project_ / "public");
    put("favicon.ico", std::string(600 * 1024, '\0'));
    put("src/favicon.png", "not an image");
    EXPECT_EQ(found(), std::nullopt);
    put("src/favicon.svg", "<svg/>");
    EXPECT_EQ(found(), "src/favicon.svg");
}

TEST_F(IconSearch, LogoSearchesAndSubAppsComeInTheirOrder) {
    put("apps/web/public/favicon.svg", "<svg/>");
    put("apps/admin/public/favicon.svg", "<svg/>");
    EXPECT_EQ(found(), "apps/admin/public/favicon.svg");
    put("public/logo-dark.png", png(128));
    put("public/logo-.png", png(128));
    put("Logo_Main.PNG", png(128));
    put("logo.png.bak", png(128));
    EXPECT_EQ(found(), "Logo_Main.PNG");
    const auto list = icons::candidate_list(fs::canonical(project_));
    EXPECT_NE(std::ranges::find(list, "public/logo-dark.png"), list.end());
    EXPECT_EQ(std::ranges::find(list, "public/logo-.png"), list.end());
}

// The one-shot queue as the service sees it: each job kept for the test to answer.
struct Queue {
    std::vector<std::pair<std::string, std::string>> submitted;
    std::vector<app::ai_oneshot::OneShotQueue::Done> done;
    icons::Submit submit() {
        return [this](std::string key, std::string prompt, app::ai_oneshot::OneShotQueue::Done d) {
            submitted.emplace_back(std::move(key), std::move(prompt));
            done.push_back(std::move(d));
            return std::string("queued");
        };
    }
};

class IconCache : public IconSearch {
protected:
    std::shared_ptr<icons::IconService> service() {
        return std::make_shared<icons::IconService>(root() / "project-icons.json", queue_.submit(), clock_);
    }
    Queue queue_;
    std::vector<std::string> announced_;
    icons::Announcer announce_ = [this](const std::string& id) { announced_.push_back(id); };
    common::ManualClock clock_{1'800'000'000'000};
};

TEST_F(IconCache, AProjectWithoutIconAsksOnceAndALateEmojiIsAnnounced) {
    auto s = service();
    EXPECT_EQ(s->resolve(project_rec_, announce_).dump(), R"({"kind":"none"})");
    EXPECT_EQ(s->resolve(project_rec_, announce_).dump(), R"({"kind":"none"})");
    ASSERT_EQ(queue_.submitted.size(), 1u);
    EXPECT_EQ(queue_.submitted[0].first, "icon:p1");
    clock_.advance_ms(5);
    queue_.done[0](std::string("🚀\n"));
    EXPECT_EQ(announced_, std::vector<std::string>{"p1"});
    EXPECT_EQ(slurp(root() / "project-icons.json"),
              "{\n  \"p1\": {\n    \"source\": \"ai\",\n    \"emoji\": \"🚀\",\n    \"checked_ms\": 1800000000000,\n"
              "    \"ai_asked_ms\": 1800000000005\n  }\n}");
    EXPECT_EQ(s->resolve(project_rec_, announce_).dump(), R"({"kind":"emoji","emoji":"🚀"})");
    // A later launch reads the cache and searches once; the emoji stays even while a file is the icon.
    auto next = service();
    put("favicon.svg", "<svg/>");
    const auto answer = next->resolve(project_rec_, announce_);
    EXPECT_EQ(answer["kind"], "image");
    EXPECT_EQ(answer["data_uri"], "data:image/svg+xml;base64," + common::crypto::base64("<svg/>"));
    EXPECT_EQ(next->cache().at("p1").emoji, "🚀");
    fs::remove(project_ / "favicon.svg");
    EXPECT_EQ(next->resolve(project_rec_, announce_).dump(), R"({"kind":"emoji","emoji":"🚀"})");
    EXPECT_EQ(queue_.submitted.size(), 1u);
}

TEST_F(IconCache, AnInvalidAnswerIsNeverAskedAgainAndAFailureIsAskedAtTheNextLaunch) {
    auto s = service();
    s->resolve(project_rec_, announce_);
    queue_.done[0](std::unexpected(app::ai_oneshot::RunError::timeout()));
    EXPECT_EQ(s->cache().at("p1").ai_asked_ms, std::nullopt);
    s->resolve(project_rec_, announce_);
    EXPECT_EQ(queue_.submitted.size(), 1u); // not again this launch
    auto next = service();
    next->resolve(project_rec_, announce_);
    ASSERT_EQ(queue_.submitted.size(), 2u);
    queue_.done[1](std::string("rocket"));
    EXPECT_TRUE(next->cache().at("p1").ai_asked_ms);
    EXPECT_EQ(next->cache().at("p1").emoji, std::nullopt);
    EXPECT_TRUE(announced_.empty());
    service()->resolve(project_rec_, announce_);
    EXPECT_EQ(queue_.submitted.size(), 2u);
}

TEST_F(IconCache, AChangedIconFileIsFoundAgain) {
    put("favicon.svg", "<svg/>");
    auto s = service();
    EXPECT_EQ(s->resolve(project_rec_, announce_)["data_uri"], "data:image/svg+xml;base64," + common::crypto::base64("<svg/>"));
    put("favicon.svg", "<svg width='2'/>");
    const utimbuf later{1'900'000'000, 1'900'000'000};
    ASSERT_EQ(::utime((project_ / "favicon.svg").c_str(), &later), 0);
    EXPECT_EQ(s->resolve(project_rec_, announce_)["data_uri"],
              "data:image/svg+xml;base64," + common::crypto::base64("<svg width='2'/>"));
}

TEST_F(IconCache, ACorruptCacheStartsEmptyAndIsReplacedByTheNextWrite) {
    fs::create_directories(root());
    spit(root() / "project-icons.json", R"({"p0":{"source":"ai","source":"none"}})");
    auto s = service();
    s->resolve(project_rec_, announce_);
    EXPECT_EQ(s->cache().size(), 1u);
    EXPECT_EQ(slurp(root() / "project-icons.json").find("p0"), std::string::npos);
}

TEST_F(IconSearch, ThePromptCarriesTheProjectsOwnWordsAsData) {
    put("package.json", R"({"name":" tool ","description":"A CLI","keywords":["a",1,"b"]})");
    put("README.md", "[![badge](x)](y)\n<img src=logo>\n![logo](l)\n\n# Tool\nDoes things.\n");
    const std::string context = icons::gather_context(project_);
    EXPECT_EQ(context, "package.json name: tool\npackage.json description: A CLI\npackage.json keywords: a, b\nREADME:\n# Tool\nDoes things.\n");
    const std::string prompt = icons::emoji_prompt("Proj", context);
    EXPECT_EQ(prompt.find("Project name: Proj\nProject details:\n"), 222u);
    EXPECT_TRUE(prompt.ends_with("Does things.\n"));
    // Too large to parse once cut, and a README through a link out of the project: nothing sent.
    put("package.json", "{\"name\":\"" + std::string(300 * 1024, 'x') + "\"}");
    fs::remove(project_ / "README.md");
    put("../secret.md", "private");
    fs::create_symlink(dir_ / "secret.md", project_ / "README.md");
    EXPECT_EQ(icons::gather_context(project_), "");
    EXPECT_EQ(icons::emoji_prompt("Proj", "").size(), 222u + std::string("Project name: Proj\n").size());
}

} // namespace icons_t
