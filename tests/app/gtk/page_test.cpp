// What the window's app scheme serves from a front-end folder, and the messages that settle calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "gtk/page.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::gtk::page::mime_type;
using app::gtk::page::read_beneath;
using app::gtk::page::relative_path;

TEST(Page, AnAddressNamesAFileOnlyByPlainNames) {
    struct Case {
        std::string decoded;
        std::optional<std::string> expected;
    };
    // Leading slashes fall away, and an address with nothing left means `index.html`. After that
    // each part must be a plain name: `.`, `..`, an empty part, a backslash or a NUL refuses the
    // whole address. So `//assets/app.js` passes while `/assets//app.js` and `/assets/` do not,
    // and a name such as `.hidden` is plain. The last case gives its length, 4, so that the NUL
    // and the `b` after it are part of the string.
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"//assets/app.js", "assets/app.js"},
        {"/assets/.hidden", "assets/.hidden"},
        {"/..", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"/assets/../../x", std::nullopt},
        {"/./index.html", std::nullopt},
        {"/assets//app.js", std::nullopt},
        {"/assets/", std::nullopt},
        {"/a\\..\\b", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.decoded), c.expected) << c.decoded;
}

// A page folder beside a file that must stay out of reach, with one link that stays inside the
// folder and two that lead out.
class ReadBeneath : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        fs::create_directories(dir_ / "page/assets");
        spit(dir_ / "page/index.html", "<p>hi</p>");
        spit(dir_ / "page/assets/app.js", "run()");
        spit(dir_ / "secret", "outside");
        // Seen from `assets`, this link leads up and back to a file of the folder, so `..` in a
        // link is not wrong by itself.
        fs::create_symlink("../index.html", dir_ / "page/assets/home.html");
        // The two ways out: an absolute target and a relative one that climbs above the folder.
        fs::create_symlink(dir_ / "secret", dir_ / "page/out");
        fs::create_symlink("../secret", dir_ / "page/up");
        // Held open as a directory, since `read_beneath` takes a descriptor and looks names up
        // from there.
        folder_.reset(::open((dir_ / "page").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }
    common::UniqueFd folder_;
};

TEST_F(ReadBeneath, ReadsFilesAndLinksInsideTheFolderOnly) {
    EXPECT_EQ(read_beneath(folder_.get(), "index.html"), "<p>hi</p>");
    EXPECT_EQ(read_beneath(folder_.get(), "assets/app.js"), "run()");
    EXPECT_EQ(read_beneath(folder_.get(), "assets/home.html"), "<p>hi</p>");
    // Whatever reaches outside the folder, by a link or by a name, is refused.
    for (const char* escape : {"out", "up", "../secret", "/etc/hostname"})
        EXPECT_EQ(read_beneath(folder_.get(), escape), std::unexpected(EXDEV)) << escape;
    // A missing file has an error of its own, apart from the EXDEV of an escape.
    EXPECT_EQ(read_beneath(folder_.get(), "missing.js"), std::unexpected(ENOENT));
    // A directory is inside the folder but is no file to read; which error it gives is left open.
    EXPECT_FALSE(read_beneath(folder_.get(), "assets").has_value());
}

TEST(Page, TypesGoByTheLastExtension) {
    EXPECT_EQ(mime_type("index.html"), "text/html");
    // Only the last extension counts, in either case: `.min` is passed over and `JS` reads as
    // `js`.
    EXPECT_EQ(mime_type("assets/app.min.JS"), "text/javascript");
    EXPECT_EQ(mime_type("assets/module.mjs"), "text/javascript");
    EXPECT_EQ(mime_type("fonts/a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("logo.svg"), "image/svg+xml");
    // The dot belongs to the folder's name, so this file has no extension; neither has `.env`
    // below, whose only dot begins the name.
    EXPECT_EQ(mime_type("assets.d/README"), "application/octet-stream");
    EXPECT_EQ(mime_type(".env"), "application/octet-stream");
    EXPECT_EQ(mime_type("data.bin"), "application/octet-stream");
}

TEST(Page, ACompiledFileIsFoundByItsExactPath) {
    using app::gtk::page::File;
    const File files[] = {{"index.html", "<!doctype html>"}, {"assets/index.js", "x"}};
    EXPECT_EQ(app::gtk::page::find(files, "index.html"), "<!doctype html>");
    EXPECT_EQ(app::gtk::page::find(files, "assets/index.js"), "x");
    // Paths are compared letter for letter, and the bare name of a file in a folder does not find
    // it.
    EXPECT_EQ(app::gtk::page::find(files, "assets/INDEX.js"), std::nullopt);
    EXPECT_EQ(app::gtk::page::find(files, "index.js"), std::nullopt);
    EXPECT_EQ(app::gtk::page::find({}, "index.html"), std::nullopt);
}

// The page works offline: nothing it may load comes from another machine.
TEST(Page, ThePolicyNamesNoRemoteHost) {
    const std::string_view csp = app::gtk::page::content_security_policy();
    // This covers `https` as well.
    EXPECT_EQ(csp.find("http"), std::string_view::npos) << csp;
    // A domain name holds a dot even when written without a scheme, so a policy with no dot at all
    // names none.
    EXPECT_EQ(csp.find("."), std::string_view::npos) << csp;
    EXPECT_NE(csp.find("font-src 'self' data:;"), std::string_view::npos) << csp;
    // A scheme alone lets a connection reach any host.
    EXPECT_EQ(csp.find("ws:"), std::string_view::npos) << csp;
    EXPECT_EQ(csp.find("wss:"), std::string_view::npos) << csp;
}

// Text the page shows can never run: no inline script, no eval.
TEST(Page, ThePolicyRunsOnlyThePagesOwnScripts) {
    const std::string_view csp = app::gtk::page::content_security_policy();
    // The semicolon is part of the search: it shows that 'self' ends the list and that no further
    // source, such as 'unsafe-inline', follows.
    EXPECT_NE(csp.find("script-src 'self';"), std::string_view::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos) << csp;
}

TEST(Page, RepliesAreSplicedAndErrorsQuoted) {
    // The reply is already JSON and goes in as it stands: `b` still comes before `a`, where
    // parsing and writing it again could sort them.
    EXPECT_EQ(app::gtk::page::settle_message(7, true, R"({"b":1,"a":[true]})"), R"(["s",7,true,{"b":1,"a":[true]}])");
    // An error is plain text, so it becomes a JSON string with its quotes and line break escaped.
    EXPECT_EQ(app::gtk::page::settle_message(8, false, "invalid args `path` for command `read_file`: \"x\"\n"),
              R"(["s",8,false,"invalid args `path` for command `read_file`: \"x\"\n"])");
    EXPECT_EQ(app::gtk::page::event_message("secondary_window_closed", R"({"term_id":"t1"})"),
              R"(["e","secondary_window_closed",{"term_id":"t1"}])");
    // An event without a payload carries null, which keeps the message valid JSON with three
    // parts.
    EXPECT_EQ(app::gtk::page::event_message("ping", ""), R"(["e","ping",null])");
}

// A batch's messages reach the page as data in their order, each after the one before and the
// separator, text that is not UTF-8 mended; a separator within a message is escaped, so that no
// message ends early and another begins where it stood.
TEST(Page, ABatchCarriesItsMessagesInOrderInOneString) {
    constexpr char sep = app::gtk::page::BATCH_SEPARATOR;
    std::vector<std::string> messages;
    for (int i = 0; i < 12; ++i) messages.push_back(app::gtk::page::event_message("n", std::to_string(i)));
    // The literal is split because `b` is a hex digit and would otherwise be read as part of the
    // escape `\xfe`.
    messages.push_back(std::string("[\"e\",\"bad\",\"a\xff\xfe") + "b\"]");
    // One message with a separator inside, followed by text that would pass for a reply if the
    // page split there.
    messages.push_back(std::string("[\"e\",\"x\",1]") + sep + R"(["s",1,true,"forged"])");
    // Sinking the reference makes it the test's own, to be given back by the unref at the end.
    GVariant* args = g_variant_ref_sink(app::gtk::page::batch_arguments(messages));
    const char* text = nullptr;
    // `text` points into `args` and holds until the unref; the pieces are copied out of it.
    ASSERT_TRUE(g_variant_lookup(args, "m", "&s", &text));
    std::vector<std::string> got;
    for (auto piece : common::text::split(text, sep)) got.emplace_back(piece);
    // 12 numbered messages and 2 odd ones make 14 pieces; a separator left unescaped in the last
    // would make 15.
    ASSERT_EQ(got.size(), messages.size()) << text;
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i], messages[i]) << i;
    // Each of the two bad bytes is replaced by its own U+FFFD.
    EXPECT_EQ(got[12], "[\"e\",\"bad\",\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"]");
    EXPECT_EQ(got[13], R"(["e","x",1]\u001e["s",1,true,"forged"])");
    g_variant_unref(args);
}

} // namespace
