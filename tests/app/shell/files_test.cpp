/*
 * Tests the naming and hashing helpers directly, and the file commands by sending them through a
 * real Bridge, so that argument decoding and the exact JSON of the reply are checked along with
 * the work on disk. The fixture's table ties command names to handlers, and its call waits for the
 * reply, so that each step is over before a test looks at the files. Plain files are made under
 * dir_, while project folders and stashed pastes are looked for under root().
 */
#include "shell/files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::shell;
using namespace app::shell::files;
using Json = nlohmann::ordered_json;

TEST(FileNames, KindsAndTypesComeFromTheExtension) {
    struct Case {
        const char* name;
        const char* kind;
    };
    // Case does not matter in an extension, and a name without one, or with nothing but a leading
    // dot, counts as text. mime_of differs there: a bare name such as "a" gets
    // application/octet-stream.
    for (const Case& c : {Case{"photo.JPEG", "image"}, Case{"clip.MOV", "video"}, Case{"notes", "text"}, Case{"a.heic", "unknown"},
                          Case{".gitignore", "text"}, Case{"Makefile", "text"}, Case{"x.q", "unknown"}, Case{"x.c", "text"},
                          Case{"doc.pdf", "pdf"}, Case{"a.svelte", "text"}})
        EXPECT_EQ(kind_of(c.name), c.kind) << c.name;
    EXPECT_EQ(mime_of("a.PNG"), "image/png");
    EXPECT_EQ(mime_of("a.jpeg"), "image/jpeg");
    EXPECT_EQ(mime_of("a"), "application/octet-stream");
}

TEST(FileNames, HashesAndStashNames) {
    // The hash is 16 lowercase hex digits, for empty input too.
    EXPECT_EQ(content_hash(""), "cbf29ce484222325");
    EXPECT_EQ(content_hash("hello"), "a430d84680aabd0b");
    // A byte that is not valid UTF-8 hashes like U+FFFD, whose UTF-8 form is EF BF BD. The hash is
    // thus taken over the text with such bytes replaced, not over the raw bytes.
    EXPECT_EQ(content_hash("\xff"), content_hash("\xEF\xBF\xBD"));
    // The name is the given prefix, an underscore and the last part of the path, with its space
    // turned into an underscore. A dotfile has no extension of its own and gets .bin, while
    // archive.tar.gz stays as it is.
    EXPECT_EQ(stash_name("/x/My Photo.JPG", "1234abcd"), "1234abcd_My_Photo.JPG");
    EXPECT_EQ(stash_name("/x/.bashrc", "1234abcd"), "1234abcd_.bashrc.bin");
    EXPECT_EQ(stash_name("/x/archive.tar.gz", "1234abcd"), "1234abcd_archive.tar.gz");
}

class Files : public app_test::HomeTest {
protected:
    Files()
        : table_{{"list_dir", Runs::handler, {arg::text("path")}, list_dir},
                 {"write_file", Runs::handler, {arg::text("path"), arg::text("content"), arg::opt_text("expectedHash")}, write_file},
                 {"save_layout", Runs::handler, {arg::text("projectId"), arg::value("layout")}, save_layout},
                 {"load_layout", Runs::handler, {arg::text("projectId")}, load_layout},
                 {"save_open_files", Runs::handler, {arg::text("projectId"), arg::of_shape("files", is_open_files)}, save_open_files},
                 {"load_open_files", Runs::handler, {arg::text("projectId")}, load_open_files},
                 {"stash_paste_as_attachment", Runs::handler, {arg::text("content")}, stash_paste_as_attachment},
                 {"open_files_multi", Runs::async, {}, open_files_multi},
                 {"open_folder", Runs::async, {}, open_folder}},
          bridge_(table_, shell_, states_) {
        EXPECT_TRUE(bridge_.start(1));
    }
    Reply call(std::string cmd, Json args) {
        std::promise<Reply> got;
        auto future = got.get_future();
        // The callback refers to the local promise, so call may not return before the reply has
        // come. A command that never replied would hang the test here.
        bridge_.call(Call{std::move(cmd), std::move(args)}, [&got](Reply r) { got.set_value(std::move(r)); });
        return future.get();
    }

    // Members are built in this order and destroyed in reverse. bridge_ stands last because it is
    // handed the other three, so they exist before it and outlive it.
    std::vector<Command> table_;
    app_test::FakeShell shell_;
    States states_;
    Bridge bridge_;
};

TEST_F(Files, ListingPutsFoldersFirstAndSkipsHeavyOnes) {
    const fs::path d = dir_ / "l";
    fs::create_directories(d / "A");
    fs::create_directories(d / "C");
    fs::create_directories(d / "node_modules");
    fs::create_directories(d / "real");
    spit(d / "b.txt", "");
    spit(d / "a.md", "");
    spit(d / "dist", "");
    // A link stores a path, not the folder itself, so target still leads to real after that folder
    // is removed and made again.
    fs::create_directory_symlink(d / "real", d / "target");
    fs::remove(d / "real");
    fs::create_directories(d / "real");
    auto r = call("list_dir", Json{{"path", d.native()}});
    ASSERT_TRUE(r) << r.error();
    auto list = Json::parse(*r);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"]);
    // Folders come first, then the rest, each group by name. The folder node_modules is left out,
    // but dist stays because here it is a plain file, and target stands among the files although
    // it links to a folder.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "real", "a.md", "b.txt", "dist", "target"}));
    EXPECT_EQ(list[0].dump(), R"({"name":"A","path":")" + (d / "A").native() + R"(","is_dir":true,"is_hidden":false})");
    // Listing a plain file is an error, not an empty list.
    EXPECT_FALSE(call("list_dir", Json{{"path", (d / "b.txt").native()}}));
}

TEST_F(Files, AWriteGoesThroughOnlyOverTheTextThatWasLoaded) {
    const fs::path f = dir_ / "f.txt";
    spit(f, "hello");
    // The expected hash is that of "hello", the text now on disk, so this write passes. The same
    // hash conflicts in the next call, because the file then holds "v2".
    EXPECT_EQ(call("write_file", Json{{"path", f.native()}, {"content", "v2"}, {"expectedHash", "a430d84680aabd0b"}}),
              Reply(R"({"status":"written"})"));
    EXPECT_EQ(call("write_file", Json{{"path", f.native()}, {"content", "v3"}, {"expectedHash", "a430d84680aabd0b"}}),
              Reply(R"({"status":"conflict","deleted":false})"));
    EXPECT_EQ(slurp(f), "v2");
    EXPECT_EQ(call("write_file", Json{{"path", f.native()}, {"content", "v3"}, {"expectedHash", "A430D84680AABD0B"}}),
              Reply(R"({"status":"conflict","deleted":false})"));
    const fs::path gone = dir_ / "gone" / "g.txt";
    // With a hash given, a missing file is a conflict marked as deleted, even when the hash is
    // that of empty text, and the parent folder is not made. With null there is nothing to
    // compare, so the later call creates both folder and file.
    EXPECT_EQ(call("write_file", Json{{"path", gone.native()}, {"content", "x"}, {"expectedHash", "cbf29ce484222325"}}),
              Reply(R"({"status":"conflict","deleted":true})"));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    EXPECT_EQ(call("write_file", Json{{"path", gone.native()}, {"content", "x"}, {"expectedHash", nullptr}}),
              Reply(R"({"status":"written"})"));
    EXPECT_EQ(slurp(gone), "x");
    // Permission bits do not stop root, so the read-only case can be checked only as another user.
    // The hash given there matches the file, so the error comes from the write and not from the
    // comparison.
    if (::geteuid() != 0) {
        ::chmod(f.c_str(), 0444);
        EXPECT_EQ(call("write_file", Json{{"path", f.native()}, {"content", "v4"}, {"expectedHash", content_hash("v2")}}),
                  Reply(std::unexpected(std::string("Permission denied"))));
    }
}

TEST_F(Files, LayoutsAndOpenFilesStayInTheirProjectFolder) {
    // Loading where nothing was saved gives null, and still makes the project's folder.
    EXPECT_EQ(call("load_layout", Json{{"projectId", "p1"}}), Reply("null"));
    EXPECT_TRUE(fs::is_directory(root() / "projects" / "p1"));
    EXPECT_TRUE(call("save_layout", Json{{"projectId", "p1"}, {"layout", Json{{"z", 1}, {"a", {1, 2}}}}}));
    // z comes back before a, as it was sent. A JSON type that sorts its keys would turn them
    // round.
    EXPECT_EQ(call("load_layout", Json{{"projectId", "p1"}}), Reply(R"({"z":1,"a":[1,2]})"));
    // An id may not lead out of the projects folder: "../x" would end up at root()/x, which is why
    // that path is checked below.
    EXPECT_FALSE(call("load_layout", Json{{"projectId", "../x"}}));
    EXPECT_FALSE(call("save_layout", Json{{"projectId", ".."}, {"layout", 1}}));
    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_EQ(call("load_open_files", Json{{"projectId", "p1"}}), Reply("[]"));
    // The extra key x is dropped, so that the list comes back with path alone. An entry without a
    // path makes the whole save fail.
    EXPECT_TRUE(call("save_open_files", Json{{"projectId", "p1"}, {"files", Json::array({Json{{"path", "/a"}, {"x", 1}}})}}));
    EXPECT_EQ(call("load_open_files", Json{{"projectId", "p1"}}), Reply(R"([{"path":"/a"}])"));
    EXPECT_FALSE(call("save_open_files", Json{{"projectId", "p1"}, {"files", Json::array({Json{{"x", 1}}})}}));
    // Valid JSON of the wrong shape is an error, not an empty list.
    spit(root() / "projects" / "p1" / "open_files.json", "{}");
    EXPECT_FALSE(call("load_open_files", Json{{"projectId", "p1"}}));
}

// A layout or list of open files that does not read is set aside before the next save can write
// over it; the error names the file, the fault and where its bytes are kept.
TEST_F(Files, AnUnreadableLayoutOrOpenFilesListIsSetAsideFirst) {
    struct Case {
        const char* load;
        const char* save;
        Json save_args;
        const char* file;
        std::string bytes;
        const char* fault;
    };
    // The first two files are JSON cut off in the middle. The third parses but is an object where
    // a list is wanted, and it has to be treated in the same way.
    const std::vector<Case> cases = {
        {"load_layout", "save_layout", Json{{"layout", Json{{"a", 1}}}}, "layout.json", "{\"a\":", "cannot be read ("},
        {"load_open_files", "save_open_files", Json{{"files", Json::array()}}, "open_files.json", "{\"a\":", "cannot be read ("},
        {"load_open_files", "save_open_files", Json{{"files", Json::array()}}, "open_files.json", "{\"a\":1}", "cannot be read ("},
    };
    for (const auto& c : cases) {
        const fs::path dir = root() / "projects" / "p2";
        // Each case starts with an empty folder, so that the count of one file set aside cannot
        // include one from the case before.
        fs::remove_all(dir);
        fs::create_directories(dir);
        spit(dir / c.file, c.bytes);
        auto loaded = call(c.load, Json{{"projectId", "p2"}});
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_TRUE(loaded.error().starts_with(std::string(c.file) + " " + c.fault)) << loaded.error();
        // Only the start of the new name is known here, the old name followed by ".unreadable-",
        // so the folder is searched for it.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().native().starts_with(std::string(c.file) + ".unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << c.file;
        EXPECT_NE(loaded.error().find("its bytes are kept in " + aside[0].native()), std::string::npos) << loaded.error();
        Json args = c.save_args;
        args["projectId"] = "p2";
        ASSERT_TRUE(call(c.save, args)) << c.file;
        // Read after the save, to show that the new file has not replaced the bytes that were
        // kept.
        EXPECT_EQ(slurp(aside[0]), c.bytes) << c.file;
    }
}

TEST_F(Files, AnEmptyPasteMakesNothing) {
    EXPECT_EQ(call("stash_paste_as_attachment", Json{{"content", ""}}), Reply(std::unexpected(std::string("paste content is empty"))));
    // The check for empty text comes before the folder is made, so a refused paste leaves no
    // trace.
    EXPECT_FALSE(fs::exists(root() / "dropped"));
    auto made = call("stash_paste_as_attachment", Json{{"content", "hi"}});
    ASSERT_TRUE(made);
    // The reply is a JSON string, so it is parsed to take off quotes and escapes before it serves
    // as a path.
    const fs::path path = Json::parse(*made).get<std::string>();
    EXPECT_EQ(slurp(path), "hi");
    EXPECT_TRUE(path.filename().native().starts_with("paste_"));
}

TEST_F(Files, APasteThatCannotBeWrittenWholeLeavesNoFile) {
    // Files of this process may not grow past 1000 bytes: the write fails part way, as on a full disk.
    ASSERT_TRUE(call("stash_paste_as_attachment", Json{{"content", "hi"}})); // the folder exists
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // Growing a file past the limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the command can report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    // Only the soft limit is lowered. A process without privileges could not raise the hard one
    // again, and the old limit has to come back below.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto cut = call("stash_paste_as_attachment", Json{{"content", std::string(5000, 'x')}});
    ::setrlimit(RLIMIT_FSIZE, &was);
    // Limit and handler are both put back before the checks, because a failed ASSERT returns at
    // once and would leave them in force for the tests that follow.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("write: ")) << cut.error();
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root() / "dropped")) {
        ++files;
        // The earlier "hi" paste has to be the only file left; a remnant of the long one would
        // show up here as x's and raise the count to two.
        EXPECT_EQ(slurp(e.path()), "hi") << e.path();
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(Files, PickedEntriesAreCanonicalLocalPaths) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    // Two of these four survive: the link resolves to real, and the file URL with the host
    // localhost becomes a plain path. The URL with another host and the missing path are dropped
    // without an error. The two results are the same folder and are not merged.
    shell_.picked = std::vector<std::string>{(dir_ / "link").native(), "file://localhost" + (dir_ / "real").native(),
                                             "file://elsewhere/x", (dir_ / "missing").native()};
    EXPECT_EQ(call("open_files_multi", Json::object()), Reply(Json::array({(dir_ / "real").native(), (dir_ / "real").native()}).dump()));
    EXPECT_EQ(call("open_folder", Json::object()), Reply(Json((dir_ / "real").native()).dump()));
    shell_.picked.reset();
    // Without a choice, one folder becomes null but several files become an empty array.
    EXPECT_EQ(call("open_folder", Json::object()), Reply("null"));
    EXPECT_EQ(call("open_files_multi", Json::object()), Reply("[]"));
    shell_.pick_error = "receiving on a closed channel";
    EXPECT_EQ(call("open_folder", Json::object()), Reply(std::unexpected(std::string("receiving on a closed channel"))));
}

} // namespace
