// The daemon link's front-end commands through the app's core, as a window drives them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "../integration/appcore_driver.hpp"
#include "link_support.hpp"

namespace agents_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// appcore on a temporary home, one JSON line in, the reply with that id out.
class Core {
public:
    Core(const fs::path& home, const fs::path& agents_home) : driver_(invocation(home, agents_home)) {}
    // Every test declares its Core after the TempDir, so it is destroyed first: appcore has ended
    // with status 0 before its home is removed.
    ~Core() { EXPECT_EQ(driver_.finish(), 0); }
    void send(const json& line) { driver_.send(line.dump()); }
    // No reply becomes a null value, for which contains("ok") is false, so the tests' own checks
    // report it.
    json call(const std::string& cmd, const json& args) { return driver_.reply(driver_.call(cmd, args)).value_or(json()); }
    // The whole line of the first event of that name: its window and its payload.
    std::optional<json> event(std::string_view name) {
        // The empty default lets lines without an event field, such as replies, pass through the
        // test unmatched.
        return driver_.wait([&](const json& l) { return l.value("event", "") == name; }, 10s);
    }
    std::vector<json> events(std::string_view name) { return driver_.events(name); }

private:
    static common::process::Spec invocation(const fs::path& home, const fs::path& agents_home) {
        common::process::Spec spec{.program = APPCORE_BIN};
        // Leak detection is off because a leak report would change the exit status that the
        // destructor checks.
        spec.env = {{"HOME", home.string()}, {"KESTRUNE_AGENTS_HOME", agents_home.string()},
                    {"ASAN_OPTIONS", "detect_leaks=0"}, {"KESTRUNE_LOG", "off"}};
        spec.err = common::process::Stdio::Null;
        return spec;
    }
    appcore_test::Driver driver_;
};

TEST(AgentsCommands, ADroppedFileIsClaimedOnceAndReadBack) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "notes.bin";
    std::string bytes(70'000, '\0');
    // The pattern repeats every 253 bytes, which does not divide 30,000: a part read from the
    // wrong block would differ. It also holds zeros and values above 127, which only survive as
    // base64.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    test_support::spit(file, bytes);
    fs::create_symlink(file, dir.path() / "link.bin");
    Core core(dir.path(), dir.path() / "none");
    // The drop has to come before the claim, since a claim is granted only for paths noted from a
    // drop.
    core.send({{"ctl", "drop"}, {"window", "main"}, {"paths", {file.string(), (dir.path() / "link.bin").string()}}});
    const json claimed = core.call("agents_file_claim_drop", {{"paths", {file.string(), (dir.path() / "link.bin").string()}}});
    ASSERT_TRUE(claimed.contains("ok")) << claimed.dump();
    // Results keep the order of the paths, each with its own outcome: the link is refused although
    // it was dropped, and the file beside it is still claimed.
    EXPECT_EQ(claimed["ok"][1], (json{{"name", "link.bin"}, {"error", "lien symbolique refusé"}}));
    const std::string token = claimed["ok"][0].value("token", "");
    EXPECT_EQ(claimed["ok"][0]["size"], bytes.size());
    std::string read;
    // Three reads of 30,000, 30,000 and 10,000 bytes: the last asks beyond the end and gets what
    // is left.
    for (std::uint64_t at = 0; at < bytes.size(); at += 30'000) {
        const json part = core.call("agents_file_read_range", {{"token", token}, {"offset", at}, {"len", 30'000}});
        ASSERT_TRUE(part.contains("ok")) << part.dump();
        read += *common::crypto::base64_decode(part["ok"].get<std::string>());
    }
    EXPECT_EQ(read, bytes);
    // Reading to the end has used up the token, so even the first byte is now refused.
    EXPECT_EQ(core.call("agents_file_read_range", {{"token", token}, {"offset", 0}, {"len", 1}})["err"], "jeton inconnu ou expiré");
    // The first claim also used up the drop, so the same path now counts as never dropped.
    EXPECT_EQ(core.call("agents_file_claim_drop", {{"paths", {file.string()}}})["ok"][0]["error"],
              "ce fichier n'a pas été déposé dans l'app");
}

// The window hears of a drop only once its paths are noted, so the page can claim them on the news.
TEST(AgentsCommands, ADropIsToldToItsWindowWithItsPathsOnceNoted) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "plan.txt";
    test_support::spit(file, "v1");
    // A path with no file is still passed on in the event; it is refused only when claimed.
    const std::string missing = (dir.path() / "gone.txt").string();
    Core core(dir.path(), dir.path() / "none");
    core.send({{"ctl", "drop"}, {"window", "secondary"}, {"paths", {file.string(), missing}}});
    const auto told = core.event("files_dropped");
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ((*told)["to"], "secondary");
    EXPECT_EQ((*told)["payload"], (json{{"paths", {file.string(), missing}}}));
    // The event's payload has the shape the claim command takes, so a page can hand it on
    // unchanged.
    const json claimed = core.call("agents_file_claim_drop", (*told)["payload"]);
    ASSERT_TRUE(claimed.contains("ok")) << claimed.dump();
    EXPECT_EQ(claimed["ok"][0]["name"], "plan.txt");
    EXPECT_EQ(claimed["ok"][0]["size"], 2);
    EXPECT_EQ(claimed["ok"][1], (json{{"name", "gone.txt"}, {"error", "ce fichier n'a pas été déposé dans l'app"}}));
    EXPECT_EQ(core.events("files_dropped").size(), 1u);
}

TEST(AgentsCommands, TheOwnerKeyGoesWithAnOwnerRouteAndNeverAsTheFrontEndSaysIt) {
    auto daemon = link_test::Daemon::real();
    test_support::TempDir dir;
    // The agent is created by a direct request to the daemon, so the lead route below has
    // something to act on.
    auto made = app::link::request(app::link::LinkInfo{daemon->token, "", 0, 0, daemon->port, daemon->port}, "POST", "/agents",
                                   json{{"name", "a1"}}, 5s);
    ASSERT_TRUE(made && made->status < 300);
    Core core(dir.path(), daemon->home);
    // Neither capital letters nor a query string gets a path past the reserved list.
    EXPECT_EQ(core.call("agents_api", {{"method", "GET"}, {"path", "/CHIEF/Jobs?x=1"}})["err"], "chemin réservé à l'app : relais du chef");
    // The owner_key in the body is made up, yet the route must succeed: the app puts its own in
    // its place.
    const json lead = core.call("agents_api", {{"method", "PUT"}, {"path", "/agents/a1/lead"}, {"body", {{"lead", true}, {"owner_key", "forged"}}}});
    ASSERT_TRUE(lead.contains("ok")) << lead.dump();
    EXPECT_EQ(lead["ok"]["status"], 200) << lead.dump();
    EXPECT_EQ(lead["ok"]["body"]["lead"], true);
    // The launch key stays in the app's memory: no file for a chat's process to read.
    EXPECT_FALSE(fs::exists(dir.path() / ".kestrune" / "chief-owner-key"));
    const json keys = core.call("agents_bot_pending", json::object());
    EXPECT_EQ(keys["ok"], (json{{"duplicates", json::array()}, {"held", json::array()}}));
}

} // namespace agents_commands_test
