// The data root across real launches of appcore: private modes on a fresh and on an older root,
// the opened-sessions registry rebuilt from what a launch logged, and the control socket taken
// away at a clean exit.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appcore_driver.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

namespace data_root_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::mode_of;
using test_support::slurp;
using test_support::spit;

class DataRoot : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        bin_ = dir_ / "bin";
        for (const auto& d : {home_, bin_, dir_ / "tmp", dir_ / "P"}) fs::create_directories(d);
    }
    fs::path root() const { return home_ / ".kestrune"; }
    common::process::Spec invocation(std::vector<std::string> args = {}) {
        common::process::Spec s{.program = APPCORE_BIN, .args = std::move(args)};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["TMPDIR"] = (dir_ / "tmp").native();
        s.env["PATH"] = bin_.native() + ":/usr/bin:/bin";
        s.env["KESTRUNE_LOG"] = "info";
        for (const auto& [k, v] : env_) s.env[k] = v;
        return s;
    }
    // One launch that answers one call and exits cleanly.
    Json call(const std::string& cmd, const Json& args) {
        auto out = common::process::run(invocation({"call", cmd, args.dump()}), 60s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        if (!out) return nullptr;
        EXPECT_EQ(out->status, 0) << out->err;
        for (std::string_view l : common::text::split(out->out, '\n'))
            if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.contains("id")) return j;
        ADD_FAILURE() << "no reply: " << out->out << out->err;
        return nullptr;
    }
    std::vector<std::string> run_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root() / "run", ec)) names.push_back(e.path().filename().native());
        return names;
    }
    fs::path home_, bin_;
    std::map<std::string, std::string> env_;
};

// A saved terminal holds what the user typed (`export AWS_SECRET=…`): after a launch and a save,
// nothing under the root is open to another user, whether the root is new or an older launch
// left it 0755 with 0644 files.
TEST_F(DataRoot, ALaunchAndASaveLeaveTheRootAndEverythingUnderItTheUsersAlone) {
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "older root" : "fresh root");
        std::error_code ec;
        fs::remove_all(root(), ec);
        const fs::path outside = dir_ / "outside.txt";
        if (old) {
            const auto scroll = root() / "projects" / "p1" / "scrollback";
            fs::create_directories(scroll);
            fs::create_directories(root() / "logs");
            for (const auto& d : {root(), root() / "projects", root() / "projects" / "p1", scroll, root() / "logs"})
                fs::permissions(d, fs::perms(0755));
            for (const auto& f : {scroll / "old.ansi", root() / "projects" / "p1" / "layout.json",
                                  root() / "logs" / "kestrune.2026-01-01.log", root() / "schedules.json"}) {
                spit(f, "export AWS_SECRET=old");
                fs::permissions(f, fs::perms(0644));
            }
            spit(root() / "usage-dump.sh", "#!/bin/sh\n");
            fs::permissions(root() / "usage-dump.sh", fs::perms(0755));
            // A link is passed over: what it points at is not the root's.
            spit(outside, "not ours");
            fs::permissions(outside, fs::perms(0644));
            fs::create_symlink(outside, root() / "link.txt");
        }
        const Json reply = call("save_terminal_scrollback", {{"projectId", "p1"}, {"sessionId", "s1"}, {"content", "export AWS_SECRET=abc"}});
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        const fs::path saved = root() / "projects" / "p1" / "scrollback" / "s1.ansi";
        EXPECT_EQ(slurp(saved), "export AWS_SECRET=abc");
        EXPECT_EQ(mode_of(saved), 0600u);
        EXPECT_EQ(mode_of(root()), 0700u);
        std::size_t files = 0;
        for (fs::recursive_directory_iterator it(root()), end; it != end; ++it) {
            const auto st = it->symlink_status();
            if (fs::is_symlink(st)) continue;
            const unsigned mode = mode_of(it->path());
            EXPECT_EQ(mode & 077, 0u) << it->path() << " " << std::oct << mode;
            if (fs::is_directory(st)) EXPECT_EQ(mode, 0700u) << it->path();
            else if (fs::is_regular_file(st)) ++files;
        }
        EXPECT_GT(files, 1u); // the save and at least the day's log
        if (old) {
            EXPECT_EQ(mode_of(root() / "usage-dump.sh"), 0700u); // still runs for its owner
            EXPECT_EQ(mode_of(root() / "logs" / "kestrune.2026-01-01.log"), 0600u);
            EXPECT_EQ(mode_of(outside), 0644u);
            EXPECT_EQ(slurp(root() / "schedules.json"), "export AWS_SECRET=old");
        }
    }
}

// A resumed session is named in the launch's log line; a later launch that has no registry yet
// rebuilds it from those logs and finds the session there.
TEST_F(DataRoot, TheRegistryOfOpenedSessionsIsRebuiltFromWhatALaunchLogged) {
    fs::create_symlink(FAKE_CLAUDE_BIN, bin_ / "claude");
    spit(dir_ / "scenario", "read\nhang\n");
    env_["FAKE_CLAUDE_SCENARIO"] = (dir_ / "scenario").native();
    const std::string id = "0b6c1d6e-1111-4a2b-9c3d-aaaaaaaaaaaa";
    {
        appcore_test::Driver core(invocation());
        const auto r = core.reply(core.call("chat_spawn", {{"args", {{"cwd", (dir_ / "P").native()}, {"resume_session_id", id}}}}));
        ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
        EXPECT_EQ(core.finish(), 0);
    }
    std::string logs;
    for (const auto& e : fs::directory_iterator(root() / "logs")) logs += slurp(e.path());
    EXPECT_NE(logs.find("resume=Some(\"" + id + "\")"), std::string::npos) << logs;
    ASSERT_FALSE(fs::exists(root() / "opened-sessions.json"));

    const Json listed = call("list_conversations", Json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    const auto registry = Json::parse(slurp(root() / "opened-sessions.json"), nullptr, false);
    ASSERT_TRUE(registry.is_object()) << slurp(root() / "opened-sessions.json");
    EXPECT_TRUE(registry.contains(id)) << registry.dump();
    EXPECT_EQ(mode_of(root() / "opened-sessions.json"), 0600u);
}

// Each launch binds a fresh socket; a clean exit removes it, so launches that follow one another
// find nothing to set aside.
TEST_F(DataRoot, LaunchesOneAfterAnotherLeaveNoSocketBehind) {
    for (int launch = 0; launch < 3; ++launch) {
        const Json reply = call("list_schedules", Json::object());
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        for (const auto& name : run_names()) {
            EXPECT_NE(name, "control.sock") << "launch " << launch;
            EXPECT_FALSE(name.starts_with("control.sock.old-")) << name << " after launch " << launch;
        }
    }
    EXPECT_TRUE(fs::exists(root() / "run" / "control.token"));
}

} // namespace data_root_it
