// The browser extension's export and folder commands: macOS's ditto and open as recording
// stand-ins, Linux's own zip read back by unzip and Python's zipfile.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "browser_relay/extension.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ext = app::link::extension;
// Checks how the browser extension's files are exported, zipped and located, and how Chrome's
// extensions page is opened, for both platforms from any host. The fixture points HOME at a
// temporary folder, so each export lands there, and puts the environment back afterwards. Calls
// that would start a program go through a recorder whose preset answer drives the success and
// error paths. Linux's zip has no program to record, so real tools read the finished archive back.
// The folder lookup is tested by adding candidates one at a time, from weakest to strongest.
constexpr auto MAC = ext::Platform::MacOs, LINUX = ext::Platform::Linux;

// The mask can only be read by replacing it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread in between would get unmasked permissions.
fs::perms umask_perms() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<fs::perms>(mask);
}

// Starts no process: run stores the program and its arguments in call order, then returns whatever
// answer holds at that moment. A test can change answer between calls, while calls keeps growing
// for the recorder's lifetime.
struct Recorded : ext::Programs {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    std::expected<ext::Exit, std::string> answer = ext::Exit{0};
    std::expected<ext::Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) override {
        calls.emplace_back(program, args);
        return answer;
    }
};

class Extension : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // Both variables are saved before either is changed, and only after the base SetUp, since
        // HOME is then set from dir_.
        for (const char* name : {"HOME", "KESTRUNE_BROWSER_EXTENSION"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("KESTRUNE_BROWSER_EXTENSION");
    }
    void TearDown() override {
        // An empty optional means the variable was absent, so it is unset again; setting it to an
        // empty string would leave a different environment for later tests.
        for (const auto& [name, v] : saved_) v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
        TempDirFixture::TearDown();
    }
    fs::path folder() const { return dir_ / ".kestrune" / "kestrune-browser-extension"; }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Extension, CarriesTheFourteenFilesByteForByte) {
    std::vector<std::string> names;
    for (const auto& f : ext::files()) {
        names.push_back(std::string(f.name));
        EXPECT_EQ(f.text, slurp(fs::path(EXTENSION_DIR) / f.name)) << f.name;
    }
    // Comparing vectors fixes the order as well as the names, so a file added to the extension
    // must be added here at the same position.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "background.js", "content.js", "offscreen.html",
                                               "offscreen.js", "nav-guard.js", "frame-fallback.js", "cookie-seal.js",
                                               "cookie-sync.js", "psl.txt", "blocked-sites.json", "cookie-pair.js",
                                               "pair.html", "pair.js"}));
}

TEST_F(Extension, ExportWritesExactlyTheFilesAndPacksTheFolder) {
    fs::create_directories(folder());
    // A leftover that is not among the extension's files: the comparison of on_disk with wanted
    // fails if the export leaves it in the folder.
    spit(folder() / "old-release.js", "stale");
    fs::create_directories(dir_ / "Downloads");
    spit(dir_ / "Downloads" / "kestrune-browser-extension.zip", "older zip");
    Recorded programs;
    auto zip = ext::export_zip(programs, MAC);
    ASSERT_TRUE(zip) << zip.error();
    const std::string zip_path = (dir_ / "Downloads" / "kestrune-browser-extension.zip").string();
    EXPECT_EQ(*zip, zip_path);
    EXPECT_FALSE(fs::exists(zip_path)); // the older zip is gone; ditto makes the new one
    // Sets, because a directory iterator gives its entries in no fixed order.
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(folder())) on_disk.insert(e.path().filename().string());
    std::set<std::string> wanted;
    for (const auto& f : ext::files()) {
        wanted.insert(std::string(f.name));
        EXPECT_EQ(slurp(folder() / f.name), f.text) << f.name;
    }
    EXPECT_EQ(on_disk, wanted);
    ASSERT_EQ(programs.calls.size(), 1u);
    EXPECT_EQ(programs.calls[0].first, "ditto");
    // The source folder comes before the archive path, and --keepParent makes the folder itself
    // the top entry of the archive.
    EXPECT_EQ(programs.calls[0].second,
              (std::vector<std::string>{"-c", "-k", "--sequesterRsrc", "--keepParent", folder().string(), zip_path}));
}

TEST_F(Extension, ExportFailuresKeepTheirTexts) {
    struct Case {
        std::expected<ext::Exit, std::string> answer;
        const char* error;
    };
    // Three ways to fail: an exit code, as 3 gives "Some(3)"; an end without a code, which gives
    // "None"; and a program that could not be started, whose own message follows "ditto: ".
    for (const Case& c : {Case{ext::Exit{3}, "ditto failed: Some(3)"}, Case{ext::Exit{}, "ditto failed: None"},
                          Case{std::unexpected(std::string("No such file or directory")), "ditto: No such file or directory"}}) {
        Recorded programs;
        programs.answer = c.answer;
        auto zip = ext::export_zip(programs, MAC);
        ASSERT_FALSE(zip) << c.error;
        EXPECT_EQ(zip.error(), common::Error::io(c.error));
        EXPECT_TRUE(fs::exists(folder() / "manifest.json")); // what was written stays
    }
    ::unsetenv("HOME");
    Recorded programs;
    // The loop's exports left this folder behind. Without its removal, the last check could not
    // show that an export without HOME writes nothing.
    fs::remove_all(dir_ / ".kestrune");
    EXPECT_EQ(ext::export_zip(programs, MAC).error(), common::Error::not_found("no HOME"));
    EXPECT_TRUE(programs.calls.empty());
    EXPECT_FALSE(fs::exists(dir_ / ".kestrune"));
}

TEST_F(Extension, OpenChromeExtensions) {
    Recorded programs;
    EXPECT_TRUE(ext::open_chrome_extensions(programs, MAC));
    ASSERT_EQ(programs.calls.size(), 1u);
    EXPECT_EQ(programs.calls[0].first, "open");
    EXPECT_EQ(programs.calls[0].second, (std::vector<std::string>{"-a", "Google Chrome", "chrome://extensions/"}));
    // The same recorder serves the failures too, which is why the call count was checked before
    // this point.
    programs.answer = ext::Exit{1};
    EXPECT_EQ(ext::open_chrome_extensions(programs, MAC).error(),
              common::Error::upstream("Impossible d'ouvrir chrome://extensions (statut Some(1)) — Google Chrome est-il installé ?"));
    programs.answer = ext::Exit{};
    EXPECT_EQ(ext::open_chrome_extensions(programs, MAC).error(),
              common::Error::upstream("Impossible d'ouvrir chrome://extensions (statut None) — Google Chrome est-il installé ?"));
    programs.answer = std::unexpected(std::string("introuvable"));
    EXPECT_EQ(ext::open_chrome_extensions(programs, MAC).error(), common::Error::io("open chrome://extensions: introuvable"));
}

// unzip's test of every entry's CRC, then each entry read back by Python under the folder's name.
TEST_F(Extension, OnLinuxTheZipIsWrittenHereAndReadsBackWhole) {
    fs::create_directories(dir_ / "Downloads");
    const fs::path zip_path = dir_ / "Downloads" / "kestrune-browser-extension.zip";
    spit(zip_path, "older zip");
    Recorded programs;
    auto zip = ext::export_zip(programs, LINUX);
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(*zip, zip_path.native());
    EXPECT_TRUE(programs.calls.empty());
    // This runs the real unzip, so the machine needs it, as it needs python3 below. A failure to
    // run shows in tested itself, a damaged archive in its status.
    auto tested = common::process::run({.program = "unzip", .args = {"-t", zip_path.native()}}, std::chrono::seconds(30));
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ(tested->status, 0) << tested->out << tested->err;
    EXPECT_NE(tested->out.find("No errors detected"), std::string::npos) << tested->out;
    // Prints one JSON object from entry name to text. An entry that is not UTF-8 makes decode
    // raise and the status non-zero, while two entries of the same name would merge into one key.
    const std::string script = "import json, sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "print(json.dumps({i.filename: z.read(i).decode() for i in z.infolist()}))\n";
    auto read = common::process::run({.program = "python3", .args = {"-c", script, zip_path.native()}}, std::chrono::seconds(30));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->status, 0) << read->err;
    auto entries = nlohmann::json::parse(read->out);
    // Fourteen files plus the entry for the folder itself, whose name ends in a slash and whose
    // content is empty.
    ASSERT_EQ(entries.size(), 15u) << read->out.substr(0, 400);
    EXPECT_EQ(entries["kestrune-browser-extension/"], "");
    for (const auto& f : ext::files())
        EXPECT_EQ(entries["kestrune-browser-extension/" + std::string(f.name)], std::string(f.text)) << f.name;
    // The expected mode follows the umask of whoever runs the test: 022 leaves 0644, 027 gives
    // 0640 and 077 gives 0600.
    EXPECT_EQ(fs::status(zip_path).permissions() & fs::perms::all, fs::perms(0644) & ~umask_perms());
}

TEST_F(Extension, OnLinuxChromesOwnLauncherOpensItsExtensionsPage) {
    Recorded programs;
    EXPECT_TRUE(ext::open_chrome_extensions(programs, LINUX));
    ASSERT_EQ(programs.calls.size(), 1u);
    EXPECT_EQ(programs.calls[0].first, "google-chrome");
    EXPECT_EQ(programs.calls[0].second, (std::vector<std::string>{"chrome://extensions/"}));
    programs.answer = std::unexpected(std::string("No such file or directory"));
    EXPECT_EQ(ext::open_chrome_extensions(programs, LINUX).error(), common::Error::io("open chrome://extensions: No such file or directory"));
}

TEST_F(Extension, FolderCandidatesInOrder) {
    // With an empty HOME and no override there is no candidate. Each later step adds a stronger
    // one and leaves the weaker in place, so every result shows precedence and not mere presence.
    EXPECT_EQ(ext::extension_dir().error(), common::Error::not_found("Dossier de l'extension introuvable."));
    fs::create_directories(dir_ / "kestrune" / "web" / "extension");
    EXPECT_EQ(*ext::extension_dir(), (dir_ / "kestrune" / "web" / "extension").string());
    // Right after an export, its folder is found, before a developer's checkout.
    Recorded programs;
    // No Downloads folder exists in this test, and the export must succeed all the same.
    ASSERT_TRUE(ext::export_zip(programs));
    EXPECT_EQ(*ext::extension_dir(), (dir_ / ".kestrune" / "kestrune-browser-extension").string());
    fs::create_directories(dir_ / ".kestrune" / "browser" / "extension");
    EXPECT_EQ(*ext::extension_dir(), (dir_ / ".kestrune" / "browser" / "extension").string());
    ::setenv("KESTRUNE_BROWSER_EXTENSION", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(*ext::extension_dir(), (dir_ / ".kestrune" / "browser" / "extension").string());
    // The override needs only to exist: even a plain file wins over the real folders.
    spit(dir_ / "a-file", "x");
    ::setenv("KESTRUNE_BROWSER_EXTENSION", (dir_ / "a-file").c_str(), 1);
    EXPECT_EQ(*ext::extension_dir(), (dir_ / "a-file").string());
}

} // namespace
