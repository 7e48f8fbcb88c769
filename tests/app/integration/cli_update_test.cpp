// The CLI update check of `claude` through `appcore call`: a fake npm install at 2.1.3 found on
// PATH, a loopback registry, and a stand-in program that records "update" and "--version".
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "recording_server.hpp"
#include "temp_dir.hpp"

namespace cli_update_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::slurp;
using test_support::spit;

// Every call() starts a new appcore process, so what carries over from one check to the next lies
// on disk: package.json, the calls record and the home folder.
class CliUpdate : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        package_ = dir_ / "npm" / "lib" / "node_modules" / "@anthropic-ai" / "claude-code";
        fs::create_directories(home_);
        fs::create_directories(package_);
        fs::create_directories(dir_ / "npm" / "bin");
        spit(package_ / "package.json", R"({"name":"@anthropic-ai/claude-code","version":"2.1.3"})");
        // Each run appends its arguments as one line to calls. The closing exit 0 matters for runs
        // other than update: the failed test before it would otherwise become the script's status.
        spit(package_ / "cli.js", "#!/bin/sh\necho \"$*\" >> " + (dir_ / "calls").native() +
                                      "\n[ \"$1\" = update ] && printf '{\"name\":\"@anthropic-ai/claude-code\",\"version\":\"2.1.5\"}' > " +
                                      (package_ / "package.json").native() + "\nexit 0\n");
        fs::permissions(package_ / "cli.js", fs::perms::owner_all);
        fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", dir_ / "npm" / "bin" / "claude");
    }
    // The reply and the events around it.
    std::vector<Json> call(std::string_view cmd, const nlohmann::json& args, const std::string& registry) {
        common::process::Spec s{.program = APPCORE_BIN, .args = {"call", std::string(cmd), args.dump()}};
        // Nothing of the caller's environment gets through, so a real claude elsewhere on the
        // developer's PATH is not picked up and the real home stays untouched.
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["PATH"] = (dir_ / "npm" / "bin").native() + ":/usr/bin:/bin";
        s.env["KESTRUNE_NPM_REGISTRY"] = registry;
        s.env["KESTRUNE_LOG"] = "warn";
        auto out = common::process::run(std::move(s), 60s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        std::vector<Json> lines;
        const std::string text = out ? out->out : "";
        // Parsing runs with exceptions off: a line that is not JSON gives a discarded value, fails
        // is_object() and is dropped. A failed run leaves text empty and so gives no lines.
        for (std::string_view l : common::text::split(text, '\n'))
            if (auto j = Json::parse(l, nullptr, false); j.is_object()) lines.push_back(j);
        return lines;
    }
    // Gives a JSON null when no line has an id. Indexing a non-const null by key yields null
    // again, so the comparisons in the test fail with a message instead of throwing.
    static Json reply(const std::vector<Json>& lines) {
        for (const auto& l : lines)
            if (l.contains("id")) return l;
        return nullptr;
    }
    // Relies on call() keeping only objects, because value() throws on other JSON types. An event
    // line must also have a payload, as indexing a const object does not insert a missing key.
    static std::vector<Json> events(const std::vector<Json>& lines, std::string_view name) {
        std::vector<Json> out;
        for (const auto& l : lines)
            if (l.value("event", "") == name) out.push_back(l["payload"]);
        return out;
    }
    // pgrep -x matches the whole process name across the machine and exits with 0 only on a match.
    // A pgrep that cannot be run counts as no claude running.
    static bool claude_runs() {
        common::process::Spec s{.program = "pgrep", .args = {"-x", "claude"}};
        s.out = s.err = common::process::Stdio::Null;
        auto r = common::process::run(std::move(s), 5s);
        return r && r->status == 0;
    }
    fs::path home_, package_;
};

// The steps share one install and their order matters: the real update comes last, since it
// changes package.json and writes to calls, which the earlier steps expect to be empty.
TEST_F(CliUpdate, UpToDateOnePatchBehindAnUpdateTwoBehindAndNothingRunWhileClaudeRuns) {
    test_support::RecordingServer registry({{200, R"({"version":"2.1.4"})"}});
    auto lines = call("cli_update_check_now", {{"engine", "claude"}}, registry.base());
    auto r = reply(lines);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["status"], "up_to_date");
    EXPECT_EQ(r["ok"]["installedVersion"], "2.1.3");
    EXPECT_EQ(r["ok"]["installMethod"], "npm");
    std::vector<std::string> keys;
    for (const auto& [k, _] : r["ok"].items()) keys.push_back(k);
    // Json is the ordered variant here, so this compares the order in which the keys were sent as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "installed", "installedVersion", "latestVersion", "installMethod", "status",
                                              "manualCommand", "installHint", "checkedAtMs"}));
    EXPECT_EQ(slurp(dir_ / "calls"), "");

    registry.script({{200, R"({"version":"2.1.5"})"}});
    // A process named claude: an update would replace the program under it.
    fs::create_directories(dir_ / "p");
    // Linux takes a process's name from the file it executes, so the copied sleep shows up as
    // claude.
    fs::copy_file("/bin/sleep", dir_ / "p" / "claude");
    common::process::Spec sleeper{.program = (dir_ / "p" / "claude").native(), .args = {"60"}};
    sleeper.out = sleeper.err = common::process::Stdio::Null;
    auto busy = common::process::spawn(sleeper);
    ASSERT_TRUE(busy);
    lines = call("cli_update_check_now", {{"engine", "claude"}}, registry.base());
    busy->kill(SIGKILL);
    // Reaping is needed as well as killing: a zombie keeps its name, and claude_runs() would find
    // it and skip the rest of the test.
    busy->wait();
    r = reply(lines);
    EXPECT_EQ(r["ok"]["status"], "manual") << r.dump();
    // The command names the link found on PATH, not the cli.js it leads to.
    EXPECT_EQ(r["ok"]["manualCommand"], (dir_ / "npm" / "bin" / "claude").native() + " update");
    EXPECT_EQ(slurp(dir_ / "calls"), "");
    EXPECT_TRUE(events(lines, "cli-update").empty());

    r = reply(call("cli_update_check_now", {{"engine", "foo"}}, registry.base()));
    EXPECT_EQ(r["err"], "unknown engine: foo");

    // Another test's claude would make this one busy too.
    if (claude_runs()) GTEST_SKIP() << "a process named claude runs on this machine";
    lines = call("cli_update_check_now", {{"engine", "claude"}}, registry.base());
    r = reply(lines);
    EXPECT_EQ(r["ok"]["status"], "up_to_date") << r.dump();
    // The reply describes the install after the update: 2.1.3 was replaced during this call, so
    // the status is up_to_date although the check began two patches behind.
    EXPECT_EQ(r["ok"]["installedVersion"], "2.1.5");
    EXPECT_EQ(slurp(dir_ / "calls"), "update\n");
    const auto updates = events(lines, "cli-update");
    // A fatal check, because the next lines index both entries.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].dump(), R"({"engine":"claude","from":"2.1.3","status":"launched","to":"2.1.5"})");
    EXPECT_EQ(updates[1].dump(), R"({"engine":"claude","from":"2.1.3","status":"success","to":"2.1.5"})");
    const auto notes = events(lines, "kestrune-notification");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["title"], "Claude Code updated");
    EXPECT_EQ(notes[0]["kind"], "success");
}

} // namespace cli_update_it
