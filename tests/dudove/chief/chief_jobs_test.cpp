/*
 * Checks how a settings file is rewritten to confine a pass, and which folders under /usr stay
 * readable. Most tests write JSON into a temporary folder, call lock_settings with the pass folder
 * and a proxy port, then read the same file back. HOME points into that folder, because its value
 * ends up in the denied reads. The last test checks that a failure leaves an existing file byte
 * for byte as it was.
 */
#include "chief/jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = dudove::chief::jobs;
using common::json::Json;

class LockSettings : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so this one must
        // stop by itself before it uses dir_.
        if (HasFatalFailure()) return;
        base_ = dir_;
        fs::create_directories(base_ / "home");
        fs::create_directories(base_ / "pass");
        // Passing the link instead of the folder lets a test see that the allowed path is the
        // resolved one.
        fs::create_directory_symlink(base_ / "pass", base_ / "pass-link");
        ::setenv("HOME", (base_ / "home").c_str(), 1);
    }
    static void put(const fs::path& p, std::string_view bytes) { spit(p, bytes); }
    fs::path settings() const { return base_ / "settings.json"; }

    fs::path base_;
};

// Starts from settings that hold members to keep, to extend and to replace, and checks each
// outcome.
TEST_F(LockSettings, ConfinesReadsAndNetwork) {
    // The model, the permissions and the allowed domains must survive. The allowRead of "/" must
    // be replaced, denyRead extended, and allowLocalBinding turned from true to false.
    put(settings(), R"({"model":"x","permissions":{"allow":["Read"]},)"
                    R"("sandbox":{"enabled":true,"filesystem":{"allowRead":["/"],"denyRead":["/a","/b"]},)"
                    R"("network":{"allowLocalBinding":true,"allowedDomains":["example.com"]}}})");
    ASSERT_TRUE(jobs::lock_settings(settings(), base_ / "pass-link", 40123));

    const std::string text = slurp(settings());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto parsed = common::json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const Json& s = *parsed;
    EXPECT_EQ(s["model"], "x");
    EXPECT_EQ(s["sandbox"]["enabled"], true);
    // The entries already there keep their place; the home folder and the root are added after
    // them.
    EXPECT_EQ(s["sandbox"]["filesystem"]["denyRead"], Json({"/a", "/b", (base_ / "home").native(), "/"}));
    // The pass folder, then the system's programs and libraries that exist here; nothing else.
    Json allowed = Json::array({fs::canonical(base_ / "pass").native()});
    // Builds the expected list in the same order as the code. /usr is never listed whole but
    // replaced by the folders usr_reads gives, and a path absent from this machine is skipped.
    // symlink_status looks at the entry itself, so a link counts even if its target is missing.
    for (auto system : jobs::SYSTEM_READS) {
        if (system == "/usr") {
            for (const auto& read : jobs::usr_reads()) allowed.push_back(read);
        } else if (fs::exists(fs::symlink_status(system))) {
            allowed.push_back(std::string(system));
        }
    }
    EXPECT_EQ(s["sandbox"]["filesystem"]["allowRead"], allowed);
    // The expected list comes from the same constants as the result, so these two checks make sure
    // it is not nearly empty.
    EXPECT_GT(allowed.size(), 2u);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), Json("/usr/bin")), allowed.end());
    for (const Json& path : allowed) {
        SCOPED_TRACE(path.dump());
        // The comparison is on the exact path: /usr/bin may be listed, /usr may not.
        for (const char* never : {"/", "/etc", "/tmp", "/home", "/root", "/proc", "/usr", "/usr/local", "/usr/local/etc"})
            EXPECT_NE(path, never);
    }
    EXPECT_EQ(s["permissions"]["allow"], Json({"Read"}));
    EXPECT_EQ(s["permissions"]["blockReadsOutsideWorkingDirectories"], true);
    EXPECT_EQ(s["sandbox"]["network"]["allowLocalBinding"], false);
    EXPECT_EQ(s["sandbox"]["network"]["allowedDomains"], Json({"example.com"}));
    const Json& denied = s["sandbox"]["network"]["deniedDomains"];
    ASSERT_EQ(denied.size(), 18u);
    EXPECT_EQ(denied[0], "localhost");
    EXPECT_EQ(denied[3], "127.0.0.1:8137");
    EXPECT_EQ(denied[7], "169.254.169.254");
    EXPECT_EQ(s["sandbox"]["network"]["httpProxyPort"], 40123);
    EXPECT_EQ(s["sandbox"]["network"]["socksProxyPort"], 40123);

    struct stat st {};
    ASSERT_EQ(::stat(settings().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the result.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// local is opened up rather than listed: its bin and lib appear, its etc and share do not, and
// neither does local itself. The result is in path order.
TEST_F(LockSettings, OfUsrLocalOnlyItsProgramsAndLibrariesAreRead) {
    const fs::path usr = base_ / "usr";
    for (const char* d : {"bin", "lib", "share", "local/bin", "local/lib", "local/etc", "local/share"})
        fs::create_directories(usr / d);
    // The target is relative to the link's own folder. The link is listed under its own name
    // beside lib, not resolved into a second lib.
    fs::create_directory_symlink("lib", usr / "lib64");
    EXPECT_EQ(jobs::usr_reads(usr), (std::vector<std::string>{(usr / "bin").native(), (usr / "lib").native(), (usr / "lib64").native(),
                                                              (usr / "local" / "bin").native(), (usr / "local" / "lib").native(),
                                                              (usr / "share").native()}));
    fs::remove_all(usr / "local" / "lib");
    EXPECT_EQ(jobs::usr_reads(usr).size(), 5u);
    // A root that does not exist gives an empty list, not an error.
    EXPECT_TRUE(jobs::usr_reads(base_ / "none").empty());
}

TEST_F(LockSettings, MissingObjectsAreCreated) {
    put(settings(), "{}");
    ASSERT_TRUE(jobs::lock_settings(settings(), base_ / "pass", 40123));
    auto s = common::json::parse(slurp(settings()));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["sandbox"]["filesystem"]["denyRead"], Json({(base_ / "home").native(), "/"}));
    EXPECT_EQ((*s)["sandbox"]["network"]["deniedDomains"].size(), 18u);
}

// Left as it was, an odd member would deny nothing: the pass would read the whole machine.
TEST_F(LockSettings, DenyReadThatIsNotAListBecomesOneFromTheRoot) {
    // The string is dropped, not wrapped into the new list, which holds only the home folder and
    // the root.
    put(settings(), R"({"sandbox":{"filesystem":{"denyRead":"odd"}}})");
    ASSERT_TRUE(jobs::lock_settings(settings(), base_ / "pass", 40123));
    auto s = common::json::parse(slurp(settings()));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["sandbox"]["filesystem"]["denyRead"], Json({(base_ / "home").native(), "/"}));
}

// Each step fails at a later stage: no file, a file that does not parse, then good settings with a
// pass folder that cannot be resolved.
TEST_F(LockSettings, Failures) {
    auto missing = jobs::lock_settings(settings(), base_ / "pass", 40123);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "réglages illisibles : No such file or directory");

    put(settings(), "{\"a\":");
    auto broken = jobs::lock_settings(settings(), base_ / "pass", 40123);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text.starts_with("réglages illisibles : ")) << broken.error();
    EXPECT_EQ(slurp(settings()), "{\"a\":");

    put(settings(), "{}");
    auto no_folder = jobs::lock_settings(settings(), base_ / "gone", 40123);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().text, "dossier de passe : No such file or directory");
    // The folder error comes before any write, so the settings are untouched.
    EXPECT_EQ(slurp(settings()), "{}");
}

} // namespace
