// The real kestrune-dudove executable on a temporary home: subcommands, start-up, the instance
// lock, the stop signal and the port kept across restarts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "descendants.hpp"
#include "runner/queue_journal.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

#include "daemon_fixture.hpp"
#include "small_disk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared in full with what the program prints on stderr, after the "kestrune-dudove: " prefix
// and before a newline.
const std::string USAGE =
    "usage: kestrune-dudove serve | mcp --agent <id> | install-service [--system [--user kestrune] (Linux, root)] "
    "| uninstall-service [--system] | version";
const std::string MCP_USAGE = "usage: kestrune-dudove mcp --agent <id> [--profile full|review|task]";

using test_support::slurp;
using namespace daemon_test;

TEST_F(Daemon, VersionLaysOutAPrivateHome) {
    for (const char* arg : {"version", "--version"}) {
        Proc* p = nullptr;
        // run gives back the exit status and, through p, the finished process whose output is read
        // next.
        ASSERT_EQ(run({arg}, &p), 0);
        EXPECT_EQ(p->stdout_text(), "2.8.117\n");
    }
    // No set-up made the folders beforehand in this test: the version command itself has to lay
    // out the home, with access for its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(home_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* sub : {"agents", "skills", "logs", "trash", "run"}) EXPECT_TRUE(fs::is_directory(home_ / sub)) << sub;
}

TEST_F(Daemon, AnUnreadableFilterFallsBackToInfo) {
    // The first part of the filter is not a level. The valid dudove=debug after it must not be
    // applied either, as the whole setting falls back to info.
    env_["SPDLOG_LEVEL"] = "verbose,dudove=debug";
    Proc* p = nullptr;
    // An unknown subcommand serves here because it ends at once and leaves an info line in the log
    // to look for.
    ASSERT_EQ(run({"-V"}, &p), 2);
    EXPECT_TRUE(p->stderr_text().starts_with("kestrune-dudove: SPDLOG_LEVEL invalide (")) << p->stderr_text();
    EXPECT_NE(p->stderr_text().find("), niveau info\n"), std::string::npos);
    // The default filter is in force: info lines are kept, debug lines are not.
    EXPECT_NE(logs().find("sous-commande inconnue"), std::string::npos);
}

TEST_F(Daemon, ServiceCommandsNeverTouchTheHome) {
    Proc* p = nullptr;
    // The expected message depends on who runs the test: as root the bad option is reached and
    // answered with the usage, otherwise the demand for root comes first. The status is 1 in both
    // cases.
    EXPECT_EQ(run({"install-service", "--bogus"}, &p), 1);
    if (::geteuid() == 0)
        EXPECT_EQ(p->stderr_text(), "kestrune-dudove: usage: kestrune-dudove install-service --system [--user kestrune]\n");
    else
        EXPECT_EQ(p->stderr_text(), "kestrune-dudove: install-service --system : à lancer en root (sudo)\n");
    EXPECT_EQ(run({"uninstall-service"}, &p), 1);
    // Any command that laid out its folders would have created the home, as version does; these
    // must end before that step.
    EXPECT_FALSE(fs::exists(home_));
}

TEST_F(Daemon, ARelativeHomeIsTakenFromTheWorkingFolder) {
    // The relative path is joined to the child's working folder, so with dir_ as that folder the
    // logs land in dir_/rel/home/logs.
    env_["KESTRUNE_AGENTS_HOME"] = "rel/home";
    cwd_ = dir_;
    Proc* p = nullptr;
    ASSERT_EQ(run({"version"}, &p), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "rel/home/logs"));
}

TEST_F(Daemon, UsageErrors) {
    // Each case pairs the arguments with the usage text they must bring. The subcommand is matched
    // with its case, so Serve is unknown; for mcp, a missing agent, a missing or unknown profile
    // and a shortened option name all give the usage of mcp.
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"-V"}, USAGE},
        {{}, USAGE},
        {{"Serve"}, USAGE},
        {{"mcp"}, MCP_USAGE},
        {{"mcp", "--agent"}, MCP_USAGE},
        {{"mcp", "--profile", "x"}, MCP_USAGE},
        {{"mcp", "--agent", "x", "--profile"}, MCP_USAGE},
        {{"mcp", "--agent", "x", "--profile", "Review"}, MCP_USAGE},
        {{"mcp", "--agent", "x", "--prof", "task"}, MCP_USAGE},
    };
    // The lengths pin the two constants themselves, so an accidental change to the expected text
    // is noticed here before the cases are run.
    ASSERT_EQ(USAGE.size(), 149u);
    ASSERT_EQ(MCP_USAGE.size(), 68u);
    for (const auto& c : cases) {
        Proc* p = nullptr;
        EXPECT_EQ(run(c.args, &p), 2) << testing::PrintToString(c.args);
        EXPECT_EQ(p->stderr_text(), "kestrune-dudove: " + c.usage + "\n") << testing::PrintToString(c.args);
    }
    // Three cases log an unknown subcommand: -V, no argument at all, and Serve. The six mcp cases
    // are known subcommands with bad arguments and must not add to the count.
    EXPECT_EQ(count_of(logs(), "sous-commande inconnue"), 3u);
}

TEST_F(Daemon, McpRefusesAnUnknownAgent) {
    Proc* p = nullptr;
    // The arguments are well formed, so this gets past the usage check; the status is 2 all the
    // same, with a message about the agent.
    EXPECT_EQ(run({"mcp", "--agent", "ghost"}, &p), 2);
    EXPECT_TRUE(p->stderr_text().starts_with("kestrune-dudove: agent invalide: ")) << p->stderr_text();
}

TEST_F(Daemon, McpServesAnAgentUntilStdinEnds) {
    // The home and the agent are made directly through the store, since mcp needs an agent on disk
    // but no running daemon.
    dudove::home::Home home{home_};
    ASSERT_TRUE(home.ensure_layout());
    auto agent = dudove::store::create(home, {"Alpha", "testeur", std::nullopt, std::nullopt});
    ASSERT_TRUE(agent) << agent.error();

    // Two lines are sent: a request with id 7 for an unknown method, then a notification, which
    // has no id. The trailing argument "extra" must not bring the usage error.
    auto p = start({"mcp", "--agent", agent->id, "--profile", "task", "extra"},
                   "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n");
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0)) << p->stderr_text();
    // JSON-RPC gives no answer to a notification, so stdout holds one object. A second reply would
    // make the parse fail. -32601 is the standard code for a method that does not exist.
    auto reply = nlohmann::json::parse(p->stdout_text());
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["error"]["code"], -32601);

    // A reader that went away ends the server cleanly instead of killing it with SIGPIPE.
    auto gone = start({"mcp", "--agent", agent->id}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n", {}, true);
    ASSERT_EQ(gone->wait_for(10s), std::optional<int>(0));
    EXPECT_NE(logs().find("mcp: écriture stdout impossible, arrêt"), std::string::npos);
}

TEST_F(Daemon, ServePublishesItsPortAndTokenAndAnswersUnknownRoutes) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());

    // The keys are compared in the order of the file, which needs a JSON type that keeps insertion
    // order; a sorted one would put pid first.
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "version", "pid"}));
    std::string token = info["token"];
    // 64 lower-case hexadecimal digits, which is 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(info["version"], "2.8.117");
    std::string text = slurp(info_path());
    // The file ends on its closing brace, without a final newline.
    EXPECT_EQ(text.back(), '}');
    struct stat st {};
    ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The query is left out of the path that the error quotes: /agents/x/y?z=1 comes back as
    // /agents/x/y.
    std::string resp = http_get(info["port"], token, "/agents/x/y?z=1");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 ")) << resp;
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(resp.ends_with("\r\n\r\n{\"error\":\"route inconnue: /agents/x/y\"}")) << resp;
}


// HMAC-SHA256 by the openssl program, as a client checking the proof would compute it.
std::string openssl_hmac(const std::string& key, const std::string& message, const fs::path& dir) {
    // The message goes through a file because it contains newlines, which would be awkward on a
    // command line. The key stands between single quotes, so it must not contain one; a
    // hexadecimal token fits.
    const fs::path msg = dir / "hmac-input";
    std::ofstream(msg, std::ios::binary) << message;
    const std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -r '" + msg.string() + "'";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    // With -r, openssl prints the digest, a space and the file name, so the text before the first
    // space is the digest. If the program could not run, the result is empty and the caller's
    // length check stops the test.
    return out.substr(0, out.find(' '));
}

TEST_F(Daemon, IdentityProofHostAndTokenChecks) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    const std::uint16_t port = info["port"].get<std::uint16_t>();
    const std::string token = info["token"];
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string nonce = "00112233445566778899aabbccddeeff";

    // Sent without an Authorization header: the proof is what lets a client recognise the daemon
    // before it gives away its token.
    std::string hello = http_raw(port, "GET /hello?nonce=" + nonce + " HTTP/1.1\r\n" + host + "\r\n");
    // The port is part of the signed message, between the label and the nonce, so a proof made for
    // one port does not fit another.
    const std::string want = openssl_hmac(token, "kestrune-dudove/hello/v1\n" + std::to_string(port) + "\n" + nonce, dir_);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_TRUE(hello.ends_with("\r\n\r\n{\"port\":" + std::to_string(port) + ",\"proof\":\"" + want +
                                "\",\"service\":\"kestrune-dudove\",\"version\":\"2.8.117\"}"))
        << hello;

    struct Case {
        std::string request;
        std::string want;
    } cases[] = {
        {"GET /hello?nonce=" + nonce.substr(1) + " HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n",
         "{\"error\":\"host interdit\"}"},
        {"GET /status HTTP/1.1\r\n" + host + "\r\n", "{\"error\":\"unauthorized\"}"},
        {"GET /status HTTP/1.1\r\n" + host + "Authorization: bearer " + token + "\r\n\r\n",
         "{\"error\":\"unauthorized\"}"},
        {"HEAD /status HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n",
         "{\"error\":\"route inconnue: /status\"}"},
    };
    for (const auto& c : cases) {
        std::string resp = http_raw(port, c.request);
        EXPECT_NE(resp.find(c.want), std::string::npos) << c.request << " -> " << resp;
    }
    ::kill(p->pid, SIGTERM);
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
    // The proof request is logged under a fixed description, and the token must be nowhere in the
    // log, although several requests carried it.
    EXPECT_NE(logs().find("api: /hello (preuve d'identité) code=200"), std::string::npos);
    EXPECT_EQ(logs().find(token), std::string::npos);
}

TEST_F(Daemon, OneDaemonPerHomeStopsOnSigtermAndKeepsItsPortAndToken) {
    auto first = start({"serve"});
    auto info = wait_ready(*first);
    ASSERT_FALSE(info.empty());
    // Kept as text, to show below that the refused second daemon did not rewrite the file clients
    // use to find the first.
    std::string before = slurp(info_path());

    auto second = start({"serve"});
    ASSERT_EQ(second->wait_for(10s), std::optional<int>(1));
    fs::path lock = home_ / "run" / "dudove.lock";
    // Only the beginning is compared, since the end of the message is left open.
    EXPECT_TRUE(second->stderr_text().starts_with("kestrune-dudove: kestrune-dudove tourne déjà (verrou " +
                                                  lock.string() + ") : "))
        << second->stderr_text();
    EXPECT_TRUE(first->alive());
    EXPECT_EQ(slurp(info_path()), before);

    // A steady clock is used because a change of the system time must not alter the measured
    // delay.
    auto asked = std::chrono::steady_clock::now();
    ::kill(first->pid, SIGTERM);
    ASSERT_EQ(first->wait_for(10s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4200ms);
    // The stop thread wrote out its last lines before leaving.
    EXPECT_NE(logs().find("arrêt demandé — tours gardés pour la reprise agents=0"), std::string::npos);

    auto again = start({"serve"});
    auto info2 = wait_ready(*again);
    ASSERT_FALSE(info2.empty());
    // The same port and token after a restart mean that a client holding the old values can go on
    // without reading the file again.
    EXPECT_EQ(info2["port"], info["port"]);
    EXPECT_EQ(info2["token"], info["token"]);
    ::kill(again->pid, SIGINT);
    ASSERT_EQ(again->wait_for(10s), std::optional<int>(0));

    // Someone else now holds the old port: a new one, the same token, one warning.
    int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(info["port"].get<int>()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The previous daemon has been waited for, so its port is free to be taken here. Listening as
    // well makes the port truly busy for the next start.
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);

    auto moved = start({"serve"});
    auto info3 = wait_ready(*moved);
    ::close(squatter);
    ASSERT_FALSE(info3.empty());
    ASSERT_TRUE(wait_log("kestrune-dudove prêt port=" + std::to_string(info3["port"].get<int>())));
    EXPECT_NE(info3["port"], info["port"]);
    EXPECT_EQ(info3["token"], info["token"]);
    // The log covers every start in this test, so a count of one also shows that the earlier
    // restart took back its port without a warning.
    EXPECT_EQ(count_of(logs(), "port retenu indisponible"), 1u);
}

TEST_F(Daemon, MovingTheLockFileAwayDoesNotLetASecondServeStart) {
    auto first = start({"serve"});
    auto info = wait_ready(*first);
    ASSERT_FALSE(info.empty());
    const std::string before = slurp(info_path());
    const fs::path lock = home_ / "run" / "dudove.lock";
    // After the rename nothing stands at the lock's path, while a lock held on the file stays with
    // the file. A second daemon that merely created and locked a new dudove.lock would get in, and
    // must not.
    fs::rename(lock, home_ / "run" / "elsewhere.lock");

    auto second = start({"serve"});
    ASSERT_EQ(second->wait_for(10s), std::optional<int>(1));
    // The refusal still names the usual path of the lock, not the place it was moved to.
    EXPECT_TRUE(second->stderr_text().starts_with("kestrune-dudove: kestrune-dudove tourne déjà (verrou " +
                                                  lock.string() + ") : "))
        << second->stderr_text();
    EXPECT_TRUE(first->alive());
    EXPECT_EQ(slurp(info_path()), before);

    ::kill(first->pid, SIGTERM);
    ASSERT_EQ(first->wait_for(10s), std::optional<int>(0));
}

// The sqlite3 program's answer to one statement on the daemon's database.
std::string sqlite3_cli(const fs::path& db, const std::string& statement) {
    // The database lies directly in the home, so two parents up is the folder around it: the
    // output file does not add anything to the home under test.
    fs::path out = db.parent_path().parent_path() / "sqlite3.out";
    // The statement stands between double quotes for the shell, so it may hold single quotes, but
    // not a double quote, a dollar sign or a backquote. Errors go to the same file and so show up
    // in the failure message.
    std::string cmd = "sqlite3 '" + db.string() + "' \"" + statement + "\" > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(out);
    return slurp(out);
}

TEST_F(Daemon, StartImportsTheMessageLogsIntoStateDbOnce) {
    dudove::home::Home home{home_};
    ASSERT_TRUE(home.ensure_layout());
    auto agent = dudove::store::create(home, {"Alpha", "testeur", std::nullopt, std::nullopt});
    ASSERT_TRUE(agent) << agent.error();
    // Written before the first start, as a log that exists without an index. The third line has
    // the role user but a system origin, which the import must turn into the role dudove.
    std::ofstream(home.agent_dir(agent->id) / "messages.jsonl", std::ios::binary)
        << R"({"id":1,"ms":10,"role":"user","text":"Bonjour"})" "\n"
        << R"({"id":2,"ms":20,"role":"agent","text":"Un bel été"})" "\n"
        << R"({"id":3,"ms":30,"origin":{"kind":"system","name":"dudove"},"role":"user","text":"rappel"})" "\n";

    // The second start meets a database already filled. It must not import again, which the single
    // log line checked after the loop proves.
    for (const char* round : {"first", "second"}) {
        auto p = start({"serve"});
        ASSERT_FALSE(wait_ready(*p).empty()) << round;
        ::kill(p->pid, SIGTERM);
        ASSERT_EQ(p->wait_for(10s), std::optional<int>(0)) << round;
    }
    EXPECT_EQ(count_of(logs(), "index : journaux existants importés messages=3"), 1u);

    const fs::path db = home_ / "state.db";
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode"), "wal\n");
    // In LIKE, an underscore stands for one character, so the pattern needs at least one more
    // after messages_fts. It hides the tables that the full-text search makes for itself and keeps
    // messages_fts in the result.
    EXPECT_EQ(sqlite3_cli(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger') "
                              "AND name NOT LIKE 'messages_fts_%' ORDER BY name"),
              "approvals\napprovals_agent\nmessages\nmessages_agent\nmessages_ai\nmessages_fts\n");
    // Rows come as role|ms|source|text, and the source import marks lines taken from the log
    // files.
    EXPECT_EQ(sqlite3_cli(db, "SELECT role, ms, source, text FROM messages ORDER BY id"),
              "user|10|import|Bonjour\nagent|20|import|Un bel été\ndudove|30|import|rappel\n");
    // The query has no accents while the text holds "été", so the match on row 2 shows that the
    // index ignores accents.
    EXPECT_EQ(sqlite3_cli(db, "select rowid from messages_fts where messages_fts match 'ete'"), "2\n");
}

TEST_F(Daemon, AMissingClaudeStopsTheStart) {
    // The extra variables apply to this start alone; env_ is left as it was.
    auto p = start({"serve"}, "", {{"KESTRUNE_CLAUDE_BIN", "/nope"}});
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(1));
    EXPECT_TRUE(p->stderr_text().starts_with("kestrune-dudove: KESTRUNE_CLAUDE_BIN=/nope inaccessible: "))
        << p->stderr_text();
    // The daemon gives up before it publishes a port, so no client can find a file that leads
    // nowhere.
    EXPECT_FALSE(fs::exists(info_path()));
}

TEST_F(Daemon, AnOldClaudeIsLoggedButDoesNotStopTheStart) {
    auto p = start({"serve"}, "", {{"FAKE_CLAUDE_VERSION", "2.1.269 (Claude Code)"}});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    EXPECT_TRUE(wait_log("Claude Code trop ancien : ")) << logs();
}

} // namespace


TEST_F(Daemon, StatusSettingsLogsSearchAndApprovalsAnswerOnASeededHome) {
    dudove::home::Home home{home_};
    ASSERT_TRUE(home.ensure_layout());
    auto agent = dudove::store::create(home, {"Alpha", "testeur", std::nullopt, std::nullopt});
    ASSERT_TRUE(agent) << agent.error();
    // The message is in the log before the start, so /search can find it only through what the
    // daemon puts in its index.
    std::ofstream(home.agent_dir(agent->id) / "messages.jsonl", std::ios::binary)
        << R"({"id":1,"ms":10,"role":"user","text":"parlons de la girafe bleue"})" "\n";

    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    std::string token = info["token"];
    // Also makes sure that the log holds something by the time /logs is asked for.
    ASSERT_TRUE(wait_log("kestrune-dudove prêt"));

    // The two 422 cases are a lines value that is not a number and an empty search, which are
    // refused rather than replaced with a default.
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/status", 200}, {"/quota", 200}, {"/accounts", 200},        {"/waiting", 200},
        {"/settings", 200}, {"/logs", 200}, {"/logs?lines=abc", 422}, {"/search?q=girafe", 200},
        {"/search?q=", 422}, {"/approvals", 200}, {"/approvals/journal", 200},
    };
    // Keyed by the path with its query, so /logs and /logs?lines=abc keep separate answers.
    std::map<std::string, nlohmann::json> bodies;
    for (const auto& c : cases) {
        auto [status, body] = status_and_body(http_get(port, token, c.path));
        EXPECT_EQ(status, c.status) << c.path;
        bodies[c.path] = body;
    }
    EXPECT_EQ(bodies["/status"]["agents"], 1);
    EXPECT_EQ(bodies["/status"]["pending"], 0);
    EXPECT_EQ(bodies["/quota"][0]["account"], "machine");
    // The agent was created without an account of its own and is counted under the account
    // "machine".
    EXPECT_EQ(bodies["/quota"][0]["agents"], nlohmann::json::parse(R"(["alpha"])"));
    EXPECT_EQ(bodies["/accounts"][0]["id"], "machine");
    EXPECT_EQ(bodies["/waiting"], nlohmann::json::array());
    EXPECT_TRUE(bodies["/settings"].contains("models"));
    EXPECT_FALSE(bodies["/logs"]["lines"].empty());
    EXPECT_EQ(bodies["/logs?lines=abc"]["error"], "lines doit être un nombre");
    ASSERT_EQ(bodies["/search?q=girafe"].size(), 1u);
    EXPECT_NE(bodies["/search?q=girafe"][0]["snippet"].get<std::string>().find("girafe"), std::string::npos);
    EXPECT_EQ(bodies["/search?q="]["error"], "requête vide");
    EXPECT_EQ(bodies["/approvals"], nlohmann::json::array());

    ::kill(p->pid, SIGTERM);
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
}

TEST_F(Daemon, SigtermWhileBusyEndsWithStatusZeroInTime) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    std::string token = info["token"];

    // Connections that send nothing hold their threads in the head read; clients keep asking.
    std::vector<int> idle;
    for (int i = 0; i < 32; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
        else ::close(fd);
    }
    std::atomic<bool> stop{false};
    // Counts the answers that are not empty. The signal waits for 20 of them, so it falls while
    // requests are really being served; the test on alive() ends that wait if the daemon dies
    // early.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            while (!stop.load())
                if (!http_get(port, token, "/status").empty()) ++answered;
        });
    while (answered.load() < 20 && p->alive()) std::this_thread::sleep_for(1ms);

    auto asked = std::chrono::steady_clock::now();
    ::kill(p->pid, SIGTERM);
    auto status = p->wait_for(10s);
    // Measured before the clients are joined, so their own end does not count in the delay.
    auto took = std::chrono::steady_clock::now() - asked;
    // The threads are stopped and joined before the first ASSERT. A failed one returns from the
    // test, and destroying a thread that is still joinable would end the whole test program.
    stop = true;
    for (auto& t : clients) t.join();
    for (int fd : idle) ::close(fd);
    ASSERT_EQ(status, std::optional<int>(0)) << p->stderr_text();
    // The limit covers the whole stop, with 32 silent connections and 8 busy clients: none of them
    // may hold it back.
    EXPECT_LT(took, 4200ms);
}


TEST_F(Daemon, AgentsAreCreatedChangedAndDeletedThroughTheApi) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    std::string token = info["token"];
    // Binds the port and the token of this daemon, so each call below names only the method, the
    // path and the body.
    auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        return http_json(port, token, method, path, body);
    };

    auto [first, first_body] = api("POST", "/agents", R"({"name":"Élise Test"})");
    EXPECT_EQ(first, 201);
    // The id is made from the name: É becomes e, capitals become small and the space becomes a
    // hyphen. The same name again is accepted, and its id takes the suffix -2.
    EXPECT_EQ(first_body["id"], "elise-test");
    auto [second, second_body] = api("POST", "/agents", R"({"name":"Élise Test"})");
    EXPECT_EQ(second, 201);
    EXPECT_EQ(second_body["id"], "elise-test-2");
    auto [listed, list] = api("GET", "/agents");
    ASSERT_EQ(listed, 200);
    ASSERT_EQ(list.size(), 2u);
    // These must be there even for an agent that has not had a turn yet, so a client can read them
    // without testing for their presence.
    for (const char* key : {"state", "session_id", "context_known", "context_tokens", "context_window", "renewing"})
        EXPECT_TRUE(list[0].contains(key) && list[1].contains(key)) << key;
    // A name made of spaces counts as no name.
    auto [blank, blank_body] = api("POST", "/agents", R"({"name":"   "})");
    EXPECT_EQ(blank, 422);
    EXPECT_EQ(blank_body["error"], "name requis");

    const fs::path record = home_ / "agents" / "elise-test" / "agent.json";
    // Neither the refused change nor the accepted one that repeats the current values may alter
    // the record, not even by one byte.
    const std::string before = slurp(record);
    EXPECT_EQ(api("PATCH", "/agents/elise-test", R"({"review_every":0})").first, 422);
    EXPECT_EQ(api("PATCH", "/agents/elise-test", R"({"name":"Élise Test","review_every":10})").first, 200);
    EXPECT_EQ(slurp(record), before);

    // The API token is sent here as with every call, but it is not enough to name a lead: that
    // also takes the owner's key.
    auto [lead, lead_body] = api("PUT", "/agents/elise-test/lead", R"({"lead":true})");
    EXPECT_EQ(lead, 403);
    EXPECT_EQ(lead_body["error"], "réservé au propriétaire (app)");

    // Memory, soul and messages of a fresh agent.
    const std::string mem = http_get(port, token, "/agents/elise-test/memory");
    EXPECT_TRUE(mem.starts_with("HTTP/1.1 200 ")) << mem;
    // The full body is compared, so the two limits, the empty texts and the order of the keys are
    // all fixed by this test.
    EXPECT_TRUE(mem.ends_with(
        "\r\n\r\n{\"memory\":{\"limit\":2200,\"text\":\"\",\"used\":0},\"user\":{\"limit\":1375,\"text\":\"\",\"used\":0}}"))
        << mem;
    EXPECT_EQ(api("PUT", "/agents/elise-test/memory", R"({"target":"user","text":"a"})").first, 200);
    // base says which text the writer believes it is replacing. The stored text is "a" and base is
    // "b", so the write is refused and the answer carries the current text for the client to start
    // again from.
    auto [stale, stale_body] = api("PUT", "/agents/elise-test/memory", R"({"target":"user","base":"b","text":"c"})");
    EXPECT_EQ(stale, 409);
    EXPECT_EQ(stale_body["current"], "a");
    // 20,001 characters, more than a soul may hold.
    EXPECT_EQ(api("PUT", "/agents/elise-test/soul", R"({"text":")" + std::string(20'001, 's') + R"("})").first, 422);
    std::ofstream log(home_ / "agents" / "elise-test" / "messages.jsonl", std::ios::binary);
    for (int i = 1; i <= 60; ++i) log << R"({"id":)" << i << R"(,"ms":10,"role":"user","text":"m"})" << "\n";
    // The lines must have left the stream's buffer before the daemon reads the file for the
    // request below.
    log.close();
    // Unlike lines on /logs, a limit that is not a number is not an error: the page falls back to
    // 50 messages. They are the latest ones, so out of 60 the first shown is 60 - 50 + 1 = 11.
    auto [page, page_body] = api("GET", "/agents/elise-test/messages?limit=abc");
    EXPECT_EQ(page, 200);
    ASSERT_EQ(page_body.size(), 50u);
    EXPECT_EQ(page_body[0]["id"], 11);

    auto [deleted, deleted_body] = api("DELETE", "/agents/elise-test");
    ASSERT_EQ(deleted, 200);
    // A deletion moves the agent's folder into the trash and answers with its new path, so the
    // record can still be found there.
    const fs::path trashed = deleted_body["trashed"].get<std::string>();
    EXPECT_EQ(trashed.parent_path(), home_ / "trash");
    EXPECT_TRUE(fs::exists(trashed / "agent.json"));
    EXPECT_FALSE(fs::exists(home_ / "agents" / "elise-test"));
    // The second deletion finds nothing under that id and must not touch the copy in the trash.
    auto [again, again_body] = api("DELETE", "/agents/elise-test");
    EXPECT_EQ(again, 404);
    EXPECT_EQ(again_body["error"], "agent elise-test introuvable");

    ::kill(p->pid, SIGTERM);
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
}

// What the disk holds of the queue (queue.json, or its journal while one stands): the texts of
// its items and of its turn. Both files read whatever the moment of a kill.
std::set<std::string> held_texts(const fs::path& agent) {
    std::set<std::string> held;
    if (fs::exists(agent / "queue.json")) {
        // Parsing without exceptions turns a file cut in the middle into a discarded value, which
        // is reported as a failure of the test instead of ending it abruptly.
        auto queue = nlohmann::json::parse(slurp(agent / "queue.json"), nullptr, false);
        EXPECT_FALSE(queue.is_discarded()) << slurp(agent / "queue.json");
    }
    if (fs::exists(agent / "queue.journal")) {
        EXPECT_TRUE(dudove::runner::replay_journal(slurp(agent / "queue.journal"))) << slurp(agent / "queue.journal");
    }
    // The agent's folder is home/agents/id, so two parents up is the home and the last part is the
    // id.
    const dudove::home::Home home{agent.parent_path().parent_path()};
    auto queue = dudove::runner::read_held(home, agent.filename().string());
    EXPECT_TRUE(queue) << (queue ? "" : queue.error().text);
    // Nothing to read and a reading that failed both give an empty set, but the failure has
    // already been recorded just above.
    if (!queue || !*queue) return held;
    for (const auto& item : (*queue)->items) held.insert(item.text);
    if ((*queue)->turn) held.insert((*queue)->turn->text);
    return held;
}

// SQLite's own check of the file, read only: a connection that writes would checkpoint the log
// at its close and take that step from the daemon's next start.
std::string integrity_of(const fs::path& db) {
    // Gives "ok" for a sound database; any other text is either what the check found or the reason
    // it could not run.
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            c, "PRAGMA integrity_check",
            [](void* p, int n, char** values, char**) {
                // A callback without captures can be passed to the C interface, so the result
                // string travels through the void pointer. Returning 0 asks SQLite for the next
                // row.
                if (n > 0 && values[0]) *static_cast<std::string*>(p) += values[0];
                return 0;
            },
            &out, nullptr);
    // No row came back, so the error takes the place of the result: an empty string would say
    // nothing in a failed comparison.
    if (out.empty()) out = c ? sqlite3_errmsg(c) : "no connection";
    sqlite3_close(c);
    return out;
}

// How many times each text stands in the agent's log as a user line.
std::map<std::string, int> user_lines(const fs::path& agent) {
    std::map<std::string, int> lines;
    std::ifstream log(agent / "messages.jsonl");
    // A line that does not parse is skipped, since a kill can leave the last one cut short. Its
    // message then counts as missing from the log unless the queue still holds it.
    for (std::string line; std::getline(log, line);) {
        auto m = nlohmann::json::parse(line, nullptr, false);
        if (!m.is_discarded() && m.value("role", "") == "user") ++lines[m.value("text", "")];
    }
    return lines;
}

// The daemon killed at random moments while messages arrive and turns run: queue.json and
// sessions.json always parse, state.db passes SQLite's check, every message the daemon answered
// 202 is still held after the kill or was handed to the agent's claude, and once the held messages
// are all handled each one stands exactly once as a user line in the agent's log, whatever the kill
// cut (a turn saved but its line not yet written included).
TEST_F(Daemon, SigkillWhileMessagesArriveLosesNoAcceptedMessage) {
    const fs::path scenario = dir_ / "serve";
    spit(scenario, "serve\n");
    env_["FAKE_CLAUDE_SCENARIO"] = scenario.string();
    {
        // The agent is created in a run of its own with an orderly stop, so every round starts
        // from an agent that is safely on disk.
        auto p = start({"serve"});
        auto info = wait_ready(*p);
        ASSERT_FALSE(info.empty());
        auto [made, body] = http_json(static_cast<std::uint16_t>(info["port"].get<int>()), info["token"], "POST",
                                      "/agents", R"({"name":"Crash"})");
        ASSERT_EQ(made, 201) << body;
        ::kill(p->pid, SIGTERM);
        ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
    }
    const fs::path agent = home_ / "agents" / "crash";
    // Drawn anew at each run and shown in the trace of a failure. It fixes the delays before the
    // kills, though not how the threads happen to be scheduled.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kill_after_ms(0, 300);
    constexpr int ROUNDS = 100;
    std::vector<std::string> all_accepted;
    int killed_with_journal = 0;
    int killed_in_turn = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        auto p = start({"serve"});
        auto info = wait_ready(*p);
        ASSERT_FALSE(info.empty());
        const auto port = static_cast<std::uint16_t>(info["port"].get<int>());
        const std::string token = info["token"];

        // Filled by the client thread alone and read after the join, so it needs no lock.
        std::vector<std::string> accepted;
        std::atomic<bool> over{false};
        std::thread client([&] {
            for (int i = 0; !over.load(); ++i) {
                // Round and position make each text unique, such as r3-17, so a text found twice
                // in the log can only be one message handled twice.
                const std::string text = "r" + std::to_string(round) + "-" + std::to_string(i);
                auto [status, body] = http_json(port, token, "POST", "/agents/crash/message",
                                                nlohmann::json{{"text", text}}.dump());
                // Only a 202 is a promise to keep the message. Any other status leaves it out of
                // the check, and 0 means that no answer came at all.
                if (status == 202) {
                    accepted.push_back(text);
                } else if (status == 0) {
                    break; // the daemon is gone
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));
        ::kill(p->pid, SIGKILL);
        // The process must be gone before its files are read, or they could still change under the
        // checks.
        p->wait_for(10s);
        // The client normally ends by itself once the daemon stops answering; the flag covers the
        // case where it is between two requests.
        over = true;
        client.join();
        killed_with_journal += fs::exists(agent / "queue.journal");
        // A fresh turn's start is written and left to the next flush: the kill finds it all the same.
        if (auto q = dudove::runner::read_held(dudove::home::Home{home_}, "crash"); q && *q && (*q)->turn)
            ++killed_in_turn;

        // The file may not exist yet after an early kill, and that is accepted; what exists must
        // parse.
        if (fs::exists(agent / "sessions.json")) {
            EXPECT_FALSE(nlohmann::json::parse(slurp(agent / "sessions.json"), nullptr, false).is_discarded());
        }
        // The index checkpoints on a thread of its own: a kill in the middle leaves the file whole.
        EXPECT_EQ(integrity_of(home_ / "state.db"), "ok");
        // The queue is read before the log, and the two are joined: an accepted message may be in
        // either place, and in both when its turn was cut after the line was written.
        std::set<std::string> held = held_texts(agent);
        // A message handed to claude is in the agent's log from the moment it was written to it.
        for (const auto& [text, n] : user_lines(agent)) held.insert(text);
        for (const auto& text : accepted) EXPECT_TRUE(held.contains(text)) << text << " accepted, then lost";
        all_accepted.insert(all_accepted.end(), accepted.begin(), accepted.end());
        // What is still held waits for the next round's start, which replays a cut turn.
    }
    // Without a single accepted message, all the checks in the loop would have passed without
    // testing anything.
    ASSERT_GT(all_accepted.size(), 0u);
    // The kills cut the journal's path too, not only queue.json's.
    EXPECT_GT(killed_with_journal, 0);
    // At least one kill must have fallen while a turn was recorded as running, or the replay of
    // cut turns would go untested.
    EXPECT_GT(killed_in_turn, 0);

    // A last start hands every held message to claude, then stops.
    auto p = start({"serve"});
    ASSERT_FALSE(wait_ready(*p).empty());
    // Long enough for the messages left over from all the rounds; the loop ends as soon as the
    // queue is empty.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!held_texts(agent).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(held_texts(agent).empty()) << slurp(agent / "queue.json");
    ::kill(p->pid, SIGTERM);
    // The log is read after this orderly end, so the count below is made on a file that no longer
    // changes.
    ASSERT_EQ(p->wait_for(20s), std::optional<int>(0));

    const auto lines = user_lines(agent);
    std::size_t missing = 0, doubled = 0;
    // Being held or logged was enough during the rounds. Now that nothing is held, each accepted
    // message must have exactly one line: none means it was lost, two mean that a replay wrote it
    // again.
    for (const auto& text : all_accepted) {
        auto it = lines.find(text);
        const int n = it == lines.end() ? 0 : it->second;
        EXPECT_EQ(n, 1) << text << " stands " << n << " times as a user line";
        if (n == 0) ++missing;
        if (n > 1) ++doubled;
    }
    // The figures are printed for information and decide nothing: the checks above have already
    // settled the result.
    const std::string log_text = logs();
    std::printf("%zu messages accepted over %d kills; user lines missing %zu, doubled %zu; %zu cut turns replayed, "
                "%zu of them given their user line at the restart\n",
                all_accepted.size(), ROUNDS, missing, doubled, count_of(log_text, "tour coupé par un arrêt — repris une fois agent=\"crash\" tools="),
                count_of(log_text, "tour coupé avant sa ligne au fil"));
}

// The home's disk full: a message that cannot be put on disk is refused 507, never answered 202,
// and after a kill -9 every message that was answered 202 is still held.
TEST_F(Daemon, AFullDiskRefusesMessagesItCannotKeep) {
    // Declared before the daemon's process, so it is destroyed after it, in the reverse order of
    // declaration.
    test_support::SmallDisk disk;
    // mount gives back an empty string when it worked, else the reason. 4 << 20 is 4 MiB, small
    // enough to be filled quickly. Where mounting is not allowed the test is skipped, not failed.
    if (const std::string why = disk.mount(dir_ / "small", 4 << 20); !why.empty())
        GTEST_SKIP() << "no filesystem of the test's own can be mounted here: " << why;
    // Both have to move together: home_ is where the test looks for files, and the variable is
    // what the daemon reads.
    home_ = dir_ / "small" / "home";
    env_["KESTRUNE_AGENTS_HOME"] = home_.string();
    // A turn that never ends: the later messages stay held.
    env_["FAKE_CLAUDE_HANG"] = "1";
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    const auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    const std::string token = info["token"];
    auto [made, made_body] = http_json(port, token, "POST", "/agents", R"({"name":"Plein"})");
    ASSERT_EQ(made, 201) << made_body;
    const auto send = [&](const std::string& text) {
        return http_json(port, token, "POST", "/agents/plein/message", nlohmann::json{{"text", text}}.dump());
    };

    std::vector<std::string> accepted;
    // While there is still room, each of the ten must be accepted; they are the messages that the
    // full disk must not damage later.
    for (int i = 0; i < 10; ++i) {
        auto [status, body] = send("avant " + std::to_string(i));
        ASSERT_EQ(status, 202) << body;
        accepted.push_back("avant " + std::to_string(i));
    }
    // Fills the disk from outside the home. Writing nothing would mean that the disk was not
    // filled by this step, so the test stops there.
    ASSERT_GT(test_support::SmallDisk::fill(dir_ / "small" / "filler"), 0u);
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "plein " + std::to_string(i);
        auto [status, body] = send(text);
        // A full disk may still have room for a small write here and there, so a 202 is allowed,
        // but it then binds the daemon like the first ten.
        if (status == 202) {
            accepted.push_back(text);
            continue;
        }
        EXPECT_EQ(status, 507) << body;
        EXPECT_TRUE(body.value("error", "").starts_with("message non enregistré, rien n'est en file : ")) << body;
        ++refused;
    }
    // At least one refusal is needed, or the disk was not really full and the 507 path was not
    // reached.
    EXPECT_GT(refused, 0);
    // Its hanging claude has no parent left to end it: the test ends it.
    const auto below = test_support::descendants(p->pid);
    ::kill(p->pid, SIGKILL);
    p->wait_for(10s);
    for (const auto& [pid, _] : below) ::kill(pid, SIGKILL);

    // Only the queue is read here, not the log: the turn hangs, so all the accepted messages, the
    // one in progress included, must still be held.
    const auto held = held_texts(home_ / "agents" / "plein");
    for (const auto& text : accepted) EXPECT_TRUE(held.contains(text)) << text << " answered 202, then lost";
    // The first ten were accepted before the disk was filled, so they are taken off the count of
    // those answered 202 on the full disk.
    std::printf("disk full: %d of 40 messages refused 507, %zu answered 202 and all still held after kill -9\n", refused,
                accepted.size() - 10);
}
