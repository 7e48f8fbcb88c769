// The real daemon's Telegram routes against the loopback Bot API stand-in, reached through
// KESTRUNE_TELEGRAM_API: tokens stored trimmed and private, shown masked, never logged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "botapi.hpp"
#include "temp_dir.hpp"

#include "daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::slurp;
using namespace daemon_test;

// A number, a colon and a secret part whose last four characters differ from token to token, so
// the masked form tells which one is shown.
const std::string TOKEN_A = "111111:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwxyz";
const std::string TOKEN_B = "222222:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBabcd";
const std::string TOKEN_R = "333333:RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRrrrr";

class DaemonTelegram : public Daemon {
protected:
    void SetUp() override {
        Daemon::SetUp();
        if (HasFatalFailure()) return;
        auto fake = fakes::FakeBotApi::start();
        ASSERT_TRUE(fake) << fake.error();
        botapi = std::move(*fake);
        botapi->add_bot(TOKEN_A, {.id = 111111, .username = "alpha_bot"});
        botapi->add_bot(TOKEN_B, {.id = 222222, .username = "beta_bot"});
        botapi->add_bot(TOKEN_R, {.id = 333333, .username = "revoked_bot"});
        env_["KESTRUNE_TELEGRAM_API"] = botapi->base_url();
    }
    void TearDown() override {
        if (proc && proc->alive()) {
            ::kill(proc->pid, SIGTERM);
            EXPECT_EQ(proc->wait_for(10s), std::optional<int>(0));
        }
        proc.reset();
        botapi.reset();
        Daemon::TearDown();
    }
    // Starts a daemon and keeps its port and token for call(). Used again after a stop, it
    // replaces the former process and both values. A failed ASSERT here leaves only this helper,
    // not the test.
    void serve() {
        proc = start({"serve"});
        auto info = wait_ready(*proc);
        ASSERT_FALSE(info.empty());
        port = info["port"].get<std::uint16_t>();
        token = info["token"];
    }
    std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = json::object()) {
        return http_json(port, token, method, path, body.dump());
    }
    // The owner's request as the app sends it: with the launch key it presented first.
    std::pair<int, json> owner(const std::string& method, const std::string& path, json body) {
        // The key is sent again before each request, with the same 64 characters every time. The
        // body is taken by value so that owner_key can be added without changing the caller's
        // object.
        const std::string key(64, 'k');
        call("POST", "/chief/owner-key", json{{"key", key}});
        body["owner_key"] = key;
        return call(method, path, body);
    }
    void add_agent(const std::string& name) {
        auto [status, body] = call("POST", "/agents", json{{"name", name}});
        ASSERT_EQ(status, 201) << body.dump();
    }
    // The raw text, not parsed, so that two readings can be compared byte for byte.
    std::string secrets() const { return slurp(home_ / "secrets.json"); }

    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::unique_ptr<Proc> proc;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(DaemonTelegram, RegistrationStoresTrimmedShowsMaskedAndNeverLogsTheToken) {
    serve();
    add_agent("Alpha");
    add_agent("Beta");

    // Two spaces on each side of the token: the stored value below must equal TOKEN_A without
    // them.
    auto [status, body] = owner("PUT", "/agents/alpha/telegram", json{{"token", "  " + TOKEN_A + "  "}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["username"], "alpha_bot");
    EXPECT_EQ(json::parse(secrets())["telegram"]["bots"]["alpha"], TOKEN_A);
    struct stat st{};
    ASSERT_EQ(::stat((home_ / "secrets.json").c_str(), &st), 0);
    // The mask keeps the permission bits alone: read and write for the owner, nothing for the
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto [view_status, view] = call("GET", "/telegram");
    ASSERT_EQ(view_status, 200);
    // Beta exists but has no token, so the view holds Alpha's bot alone.
    ASSERT_EQ(view["bots"].size(), 1u);
    // The mask keeps the number and the last four characters of the secret part: 111111:AAAA…wxyz
    // is shown as 111111:…wxyz.
    EXPECT_EQ(view["bots"][0]["token"], "111111:…wxyz");

    // Telegram refuses a token and quotes it back: nothing stored, nothing logged.
    botapi->fail_next(TOKEN_R, "getMe", fakes::Fault::api(401, "Unauthorized: " + TOKEN_R));
    // Taken before the refused registration and compared after it, so even a rewrite of
    // secrets.json with other bytes would be seen.
    const std::string before = secrets();
    auto [refused, refusal] = owner("PUT", "/agents/beta/telegram", json{{"token", TOKEN_R}});
    EXPECT_EQ(refused, 422);
    // Telegram's answer is passed on with the quoted token replaced by «jeton»; the rest of its
    // text stays.
    EXPECT_EQ(refusal["error"], "jeton refusé par Telegram : Unauthorized: «jeton»");
    EXPECT_EQ(secrets(), before);

    // Two different conflicts, both 409: a token that already serves another agent, then a second
    // token for an agent that has its bot.
    auto [taken, taken_body] = owner("PUT", "/agents/beta/telegram", json{{"token", TOKEN_A}});
    EXPECT_EQ(taken, 409);
    EXPECT_EQ(taken_body["error"], "ce bot sert déjà l'agent alpha");
    auto [other, other_body] = owner("PUT", "/agents/alpha/telegram", json{{"token", TOKEN_B}});
    EXPECT_EQ(other, 409);
    EXPECT_EQ(other_body["code"], "has_bot");

    // Waiting for this line proves that the registration did reach the log; without it, the search
    // below could succeed on a log that holds nothing.
    ASSERT_TRUE(wait_log("telegram: bot enregistré"));
    ::kill(proc->pid, SIGTERM);
    // The output is read after the exit, when the process can add nothing more to it.
    ASSERT_EQ(proc->wait_for(10s), std::optional<int>(0));
    const std::string all = logs() + proc->stderr_text() + proc->stdout_text();
    for (const std::string& t : {TOKEN_A, TOKEN_B, TOKEN_R}) {
        EXPECT_EQ(all.find(t), std::string::npos) << t;
        // The part after the colon is searched on its own as well, so a secret logged without its
        // number is caught too.
        EXPECT_EQ(all.find(t.substr(t.find(':') + 1)), std::string::npos) << t;
    }
}

TEST_F(DaemonTelegram, ASharedTokenRunsOnlyTheFirstAgentsBot) {
    serve();
    add_agent("Alpha");
    add_agent("Beta");
    ::kill(proc->pid, SIGTERM);
    ASSERT_EQ(proc->wait_for(10s), std::optional<int>(0));
    // The API answers 409 to a shared token, so the file is written directly, while no daemon
    // runs, and read at the next start.
    std::ofstream(home_ / "secrets.json") << json{{"telegram", {{"bots", {{"alpha", TOKEN_A}, {"beta", TOKEN_A}}}}}}.dump();

    serve();
    auto [status, view] = call("GET", "/telegram");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(view["bots"].size(), 1u);
    // Alpha and Beta hold the same token; alpha keeps it and beta is named in the warning, with
    // alpha as its first holder.
    EXPECT_EQ(view["bots"][0]["agent"], "alpha");
    EXPECT_TRUE(wait_log("telegram: même jeton que pour un autre agent — bot non démarré agent=\"beta\" first=\"alpha\""));

    auto [checked, check] = call("GET", "/telegram/check");
    ASSERT_EQ(checked, 200);
    // The whole array is compared, so both the wording and the order of the hints count.
    EXPECT_EQ(check["hints"],
              json::array({"aucun groupe configuré : écris dans le groupe en mentionnant un bot, puis choisis-le dans "
                    "seen_groups (PUT /telegram)",
                    "facultatif : active la communication bot-à-bot dans @BotFather — les échanges entre agents "
                    "passent de toute façon par dudove"}));
}

// The stop signal ends the process through the daemon's own end: the gateway's and the runners'
// threads are stopped and joined, and the gateway says so last, before the status 0.
TEST_F(DaemonTelegram, SigtermLeavesThroughTheTeardownOfEveryThread) {
    serve();
    add_agent("Alpha");
    add_agent("Beta");
    auto [status, body] = owner("PUT", "/agents/alpha/telegram", json{{"token", TOKEN_A}});
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_TRUE(wait_log("telegram: bot enregistré"));

    ::kill(proc->pid, SIGTERM);
    ASSERT_EQ(proc->wait_for(10s), std::optional<int>(0)) << proc->stderr_text();
    const std::string all = logs();
    const auto asked = all.find("signal d'arrêt reçu");
    const auto gone = all.find("telegram: passerelle arrêtée");
    // Both lines must be found before their places are compared: npos is the largest offset, so a
    // missing second line would otherwise pass as coming later.
    ASSERT_NE(asked, std::string::npos);
    ASSERT_NE(gone, std::string::npos);
    EXPECT_LT(asked, gone);
    // Its absence shows that the stop did not give up on API connections still open.
    EXPECT_EQ(all.find("connexions API pas toutes fermées à l'arrêt"), std::string::npos);
}

} // namespace
