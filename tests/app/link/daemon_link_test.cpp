#include "link/daemon_link.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hello.hpp"
#include "link/agents_home.hpp"
#include "link_support.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::link;
using namespace std::chrono_literals;
using namespace std::string_literals;
using link_test::Daemon;

TEST(AgentsHome, TheVariableWinsUnlessEmpty) {
    const char* old_home = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", "/h", 1);
    ::setenv("KESTRUNE_AGENTS_HOME", "", 1);
    // A variable set to nothing counts as not set, and the folder under HOME is used.
    EXPECT_EQ(agents_home(), fs::path("/h/.kestrune-agents"));
    ::setenv("KESTRUNE_AGENTS_HOME", "/d", 1);
    EXPECT_EQ(agents_home(), fs::path("/d"));
    ::unsetenv("KESTRUNE_AGENTS_HOME");
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(Paths, ValidationTable) {
    // An empty reason means the path is accepted. The rows also fix the finer limits: `%` is
    // allowed only after the `?`, while forbidden forms such as `..` and `//` are refused in the
    // query too. The word events is reserved in any case, but only as a whole segment, so /eventsx
    // passes.
    const std::pair<std::string, std::string> cases[] = {
        {"/agents", ""},
        {"/agents/a/tasks?x=%20..//@", "forme non permise"},
        {"/agents?q=%20", ""},
        {"agents", "doit commencer par /"},
        {"", "doit commencer par /"},
        {"/" + std::string(2048, 'a'), "trop long"},
        {"/a b", "caractère non permis"},
        {"/a\x7f", "caractère non permis"},
        {"/é", "caractère non permis"},
        {"/a//b", "forme non permise"},
        {"/a@b", "forme non permise"},
        {"/a#b", "forme non permise"},
        {"/a\\b", "forme non permise"},
        {"/a/..b", "forme non permise"},
        {"/a/./b", "segment . ou .."},
        {"/a/.", "segment . ou .."},
        {"/a%2e", "% non permis avant la requête"},
        {"/EVENTS/x", "flux réservé"},
        {"/events", "flux réservé"},
        {"/events?x", "flux réservé"},
        {"/eventsx", ""},
    };
    // A path accepted by mistake is compared as an empty text and so fails against its expected
    // reason.
    for (const auto& [path, reason] : cases) {
        auto r = validate_path(path);
        if (reason.empty()) EXPECT_TRUE(r) << path;
        else EXPECT_EQ(r ? "" : r.error().text, "chemin refusé (" + reason + ")") << path;
    }
    // Methods are matched by case: "get" is refused, not raised to "GET".
    EXPECT_EQ(validate_method("get").error(), common::Error::invalid("méthode refusée : get"));
    EXPECT_EQ(*validate_method("PATCH"), "PATCH");
    // The size limit, unlike the method check, ignores case. Cookies get 1.5 MiB, but the same
    // path with a query falls back to the general 1 MiB.
    EXPECT_EQ(max_request_body("put", "/browser/cookies"), 1'572'864u);
    EXPECT_EQ(max_request_body("PUT", "/browser/cookies?x"), 1'048'576u);
    // A closing slash keeps the larger avatar limit; another method, as in the next check, does
    // not.
    EXPECT_EQ(max_request_body("PUT", "/agents/a1/avatar/"), 2'797'228u);
    EXPECT_EQ(max_request_body("POST", "/agents/a1/avatar"), 1'048'576u);
    // The query is cut from what goes to the log, since it can hold a token.
    EXPECT_EQ(log_path("/a?token=x"), "/a");
}

TEST(Proof, SameLabelAsTheDaemonAndAComparisonOverTheLongerText) {
    EXPECT_EQ(common::hello::LABEL.size(), 24u);
    // A fixed result for a fixed token, port and nonce. The daemon computes the same proof by
    // itself, so a change to the label or to the way the inputs are joined has to show here.
    EXPECT_EQ(hello_proof(std::string(64, 'a'), 8137, "00112233445566778899aabbccddeeff"),
              "80428350c4552e9a69af8f2efcf39cde323e619009d20dd23e06fdb3c6c48311");
    EXPECT_TRUE(same_proof("abc", "abc"));
    EXPECT_FALSE(same_proof("abc", "abd"));
    // The `s` suffix keeps the zero byte, making the second text four characters long. A
    // comparison that stopped at the shorter length, or at the zero, would call them equal.
    EXPECT_FALSE(same_proof("abc", "abc\0"s));
    EXPECT_FALSE(same_proof("", "a"));
    // Both links are built from the same arguments and still differ, because each gets the next
    // serial. A tunnel that was verified again is thus told apart from the earlier one.
    const auto a = LinkInfo::verified_tunnel(1, 2, "t", "v"), b = LinkInfo::verified_tunnel(1, 2, "t", "v");
    EXPECT_GE(a.serial, 1u);
    EXPECT_EQ(b.serial, a.serial + 1);
    EXPECT_FALSE(a == b);
}

class InfoFile : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Built from dir, which must stay declared before it: members are initialised in the order of
    // their declaration.
    fs::path file = dir.path() / "dudove.json";
    // The port is put in as raw text, so a case can write 8080.0 or a number too large for a port.
    std::string doc(std::string_view port, std::string_view token, long pid) {
        return fmt::format(R"({{"port": {}, "token": "{}", "version": "2.8.117", "pid": {}}})", port, token, pid);
    }
};

TEST_F(InfoFile, ShapeFaultsAreRefusedBeforeAnyProcessCheck) {
    // Pid 1 is always running, so these refusals can only come from the content. A port of 65536
    // does not fit 16 bits, 8080.0 is no integer, and a repeated key is refused as well. A missing
    // pid is read as 0 and gets the answer for a stopped daemon.
    const std::pair<std::string, std::string> cases[] = {
        {doc("0", "t", 1), "dudove.json incomplet (port ou jeton)"},
        {doc("80", "", 1), "dudove.json incomplet (port ou jeton)"},
        {doc("8080.0", "t", 1), "dudove.json illisible : "},
        {doc("65536", "t", 1), "dudove.json illisible : "},
        {R"({"port": 1, "port": 2, "token": "t"})", "dudove.json illisible : "},
        {R"({"token": "t"})", "dudove.json illisible : "},
        {R"({"port": 80, "token": "t"})", "dudove arrêté (pid 0)"},
        {R"({"port": 80, "token": 5})", "dudove.json illisible : "},
    };
    for (const auto& [text, expected] : cases) {
        test_support::spit(file, text);
        auto r = read_live_info(dir.path());
        ASSERT_FALSE(r) << text;
        // Only the start is compared, as the parser's own words may follow it.
        EXPECT_TRUE(r.error().text.starts_with(expected)) << text << " → " << r.error();
    }
    EXPECT_NE(read_live_info(dir.path() / "none").error().text.find("dudove.json introuvable ("), std::string::npos);
}

TEST_F(InfoFile, OnlyRegularFilesAreOpened) {
    fs::create_directory(dir.path() / "folder");
    // The name is a link and leads to a folder: what counts is the thing behind it, not the name.
    fs::create_symlink(dir.path() / "folder", file);
    test_support::LogCapture logs;
    EXPECT_EQ(read_live_info(dir.path()).error(), common::Error::unreadable("dudove.json illisible : pas un fichier ordinaire"));
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // That the call returns at all is part of the test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_live_info(dir.path()).error(), common::Error::unreadable("dudove.json illisible : pas un fichier ordinaire"));
    EXPECT_EQ(logs.count("dudove.json n'est pas un fichier ordinaire — non ouvert"), 2u);
}

TEST_F(InfoFile, ALiveProcessOfAnotherProgramIsNoDaemon) {
    // The pid is alive and the file is well formed, so only the program's name can give it away.
    common::process::Spec invocation{.program = "sleep", .args = {"30"}};
    auto sleeper = common::process::spawn(invocation);
    ASSERT_TRUE(sleeper);
    test_support::spit(file, doc("45000", std::string(64, 'a'), sleeper->pid()));
    test_support::LogCapture logs;
    EXPECT_EQ(read_live_info(dir.path()).error(), common::Error::gone(fmt::format("dudove arrêté (pid {})", sleeper->pid())));
    EXPECT_EQ(logs.count("dudove.json périmé : jeton non envoyé"), 1u);
    sleeper->end_group(0ms);
}

TEST(ProcInfo, ExecutableNameDropsDeletedAndStartTimeIsWholeSeconds) {
    test_support::TempDir dir;
    const fs::path copy = dir.path() / "kestrune-dudove";
    // A copy of sleep under the daemon's name gives a process that has this executable name and
    // does nothing else.
    fs::copy_file("/usr/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    auto child = common::process::spawn({.program = copy.string(), .args = {"30"}});
    ASSERT_TRUE(child);
    // Right after the spawn, the process may still show the program that started it, so the name
    // is awaited for up to a second.
    for (int i = 0; i < 100 && proc::exe_name(child->pid()) != "kestrune-dudove"; ++i) std::this_thread::sleep_for(10ms);
    // Linux adds " (deleted)" to the exe link once the file is gone. The name must come out
    // without it, or a daemon whose program file was replaced would no longer be recognised.
    fs::remove(copy);
    EXPECT_EQ(proc::exe_name(child->pid()), "kestrune-dudove");
    const auto started = proc::start_time(child->pid());
    ASSERT_TRUE(started);
    // Two seconds of slack, since the start time is known in whole seconds only.
    EXPECT_LE(std::abs(*started - static_cast<std::int64_t>(::time(nullptr))), 2);
    child->end_group(0ms);
}

class RealDaemon : public ::testing::Test {
protected:
    // One daemon serves the whole suite, so a test that alters its files must leave them
    // acceptable for the next.
    static inline std::unique_ptr<Daemon> daemon;
    static void SetUpTestSuite() { daemon = Daemon::real(); }
    static void TearDownTestSuite() { daemon.reset(); }
};

TEST_F(RealDaemon, ItsFileIsTrustedAndItsApiAnswers) {
    ASSERT_GT(daemon->port, 0);
    auto link = read_live_info(daemon->home);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->port, daemon->port);
    EXPECT_EQ(link->host_port, daemon->port);
    EXPECT_EQ(link->pid, static_cast<std::uint32_t>(daemon->child.pid()));
    // A link read from the file has serial 0; those made by verified_tunnel start at 1.
    EXPECT_EQ(link->serial, 0u);
    EXPECT_EQ(link->version, "2.8.117");
    auto reply = request(*link, "GET", "/status", std::nullopt, 5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body["version"], "2.8.117");
    LinkInfo wrong = *link;
    wrong.token = std::string(64, '0');
    // A refusal by the daemon is still a reply with a status, not an error of the link.
    EXPECT_EQ(request(wrong, "GET", "/status", std::nullopt, 5s)->status, 401);
    // The proof through the daemon's own port.
    auto version = verify_hello(daemon->port, daemon->port, daemon->token, 3s);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, "2.8.117");
    // With another token the expected proof differs, so the real daemon is refused as well, and
    // before any token is sent.
    EXPECT_EQ(verify_hello(daemon->port, daemon->port, std::string(64, 'b'), 3s).error(),
              common::Error::forbidden("identité d'dudove non prouvée : jeton non envoyé"));
    // With its two quotes the body is 1,600,002 bytes, above the 1,572,864 allowed for this route.
    EXPECT_EQ(request(*link, "PUT", "/browser/cookies", nlohmann::json(std::string(1'600'000, 'x')), 5s).error(),
              common::Error::too_large("corps de requête trop gros (1536 Kio au plus)"));
}

TEST_F(RealDaemon, AFileOlderThanTheProcessIsRefusedTheSameSecondIsNot) {
    const fs::path file = daemon->home / "dudove.json";
    const auto started = proc::start_time(daemon->child.pid());
    ASSERT_TRUE(started);
    // The second entry is the modification time. A file written before the process started must
    // come from an earlier daemon whose pid was taken over.
    timespec times[2] = {{*started - 1, 0}, {*started - 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(read_live_info(daemon->home).error(), common::Error::gone(fmt::format("dudove arrêté (pid {})", daemon->child.pid())));
    // The start time has no fraction, so a file from any moment of that same second has to pass.
    // This also leaves the shared daemon's file valid for later tests.
    times[0] = times[1] = {*started, 999'000'000};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_TRUE(read_live_info(daemon->home));
}

TEST(StandIn, AWrongProofSendsNoTokenAndRepliesKeepTheirStatus) {
    auto wrong = Daemon::stand_in("wrong-proof");
    EXPECT_EQ(verify_hello(wrong->port, wrong->port, wrong->token, 3s).error(),
              common::Error::forbidden("identité d'dudove non prouvée : jeton non envoyé"));
    EXPECT_EQ(test_support::slurp(wrong->home / "stand-in.log").find("Authorization"), std::string::npos);
    // The Host line shows that the request did arrive, which gives the missing Authorization above
    // its meaning.
    EXPECT_NE(test_support::slurp(wrong->home / "stand-in.log").find("Host: 127.0.0.1:"), std::string::npos);

    auto html = Daemon::stand_in("html");
    test_support::LogCapture logs;
    auto reply = request(*read_live_info(html->home), "GET", "/agents", std::nullopt, 5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 404);
    // A body that is not JSON is dropped with a log line, while the status is kept for the caller.
    EXPECT_TRUE(reply->body.is_null());
    EXPECT_EQ(logs.count("corps de réponse non JSON : ignoré"), 1u);
    EXPECT_NE(test_support::slurp(html->home / "stand-in.log").find("Authorization: Bearer " + html->token), std::string::npos);

    auto silent = Daemon::stand_in("silent");
    const auto t0 = std::chrono::steady_clock::now();
    // This peer accepts the connection and never answers, so only the 300 ms limit can end the
    // call.
    EXPECT_EQ(verify_hello(silent->port, silent->port, silent->token, 300ms).error(),
              common::Error::upstream("tunnel injoignable (Network Error)"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Closed, AClosedPortFailsFast) {
    // Opening a listener and closing it again gives a port number on which nothing listens.
    const int s = link_test::loopback_listener(0);
    const std::uint16_t port = link_test::listen_port(s);
    ::close(s);
    const auto t0 = std::chrono::steady_clock::now();
    LinkInfo link{"t", "", 0, 0, port, port};
    // The limit is 30 s, so ending within the 4 s checked below shows that a refused connection is
    // reported at once.
    EXPECT_EQ(request(link, "GET", "/status", std::nullopt, 30s).error(), common::Error::upstream("dudove injoignable (Connection Failed)"));
    EXPECT_EQ(verify_hello(port, port, "t", 30s).error(), common::Error::upstream("tunnel injoignable (Connection Failed)"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

} // namespace

namespace {

// Answers one GET /hello with the body `make` builds from the request's nonce.
std::uint16_t one_hello(std::jthread& server, std::function<std::string(const std::string&)> make) {
    // The socket listens before the thread starts, so a client may connect as soon as the port is
    // returned, even before accept is reached.
    const int s = link_test::loopback_listener(0);
    const std::uint16_t port = link_test::listen_port(s);
    server = std::jthread([s, make = std::move(make)] {
        const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the head; a GET has no body to wait for.
        while (c >= 0 && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // 6 is the length of "nonce=", and at most 64 characters are taken after it. Without a
        // nonce the body is built from an empty text.
        const auto at = head.find("nonce=");
        const std::string nonce = at == std::string::npos ? "" : head.substr(at + 6, 64);
        const std::string body = make(nonce);
        const std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
        // MSG_NOSIGNAL keeps a client that has already hung up from ending the test run with
        // SIGPIPE.
        if (c >= 0) {
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
        ::close(s);
    });
    return port;
}

TEST(Hello, EveryFieldOfTheAnswerIsChecked) {
    const std::string token(64, 'c');
    // Not the port the client connects to: as through a tunnel, the proof and the port field must
    // speak of the daemon's own port.
    constexpr std::uint16_t daemon_port = 45123;
    // Port and version are raw JSON text, so a case can give 45123.0 or a bare 7. With `right`
    // false the proof is well formed but made for the next port.
    auto body = [&](std::string service, std::string port, std::string version, bool right) {
        return [=](const std::string& nonce) {
            const std::string proof = right ? hello_proof(token, daemon_port, nonce) : hello_proof(token, daemon_port + 1, nonce);
            return fmt::format(R"({{"port":{},"proof":"{}","service":"{}","version":{}}})", port, proof, service, version);
        };
    };
    const std::string refused = "identité d'dudove non prouvée : jeton non envoyé";
    struct Case {
        std::function<std::string(const std::string&)> make;
        // A version that is too long, has a space or is not a text does not spoil the proof: the
        // daemon is accepted and its version is left empty.
        std::string expected; // the version, or the refusal
    } cases[] = {
        {body("kestrune-dudove", "45123", "\"2.8.117\"", true), "2.8.117"},
        {body("kestrune-dudove", "45123", "\"" + std::string(65, 'v') + "\"", true), ""},
        {body("kestrune-dudove", "45123", "\"2.8 117\"", true), ""},
        {body("kestrune-dudove", "45123", "7", true), ""},
        {body("Kestrune-dudove", "45123", "\"v\"", true), refused},
        {body("kestrune-dudove", "45123.0", "\"v\"", true), refused},
        {body("kestrune-dudove", "45124", "\"v\"", true), refused},
        {body("kestrune-dudove", "45123", "\"v\"", false), refused},
        {[](const std::string&) { return std::string("<html></html>"); }, refused},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so its destructor joins the thread before the next case
        // begins.
        std::jthread server;
        const std::uint16_t port = one_hello(server, c.make);
        auto v = verify_hello(port, daemon_port, token, 3s);
        EXPECT_EQ(v ? *v : v.error().text, c.expected);
        if (!v) {
            EXPECT_EQ(v.error().kind, common::ErrorKind::forbidden);
        }
    }
}

TEST_F(RealDaemon, OnlyTheFirst64KiBAreRead) {
    test_support::TempDir other;
    const std::string json = daemon->info_json();
    // The text is padded to 70,000 bytes, past the 65,536 that are read. Only spaces are lost, so
    // the JSON still parses.
    test_support::spit(other.path() / "dudove.json", json + std::string(70'000 - json.size(), ' '));
    auto padded = read_live_info(other.path());
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_EQ(padded->port, daemon->port);
    // Here the closing brace lies behind the spaces, beyond the part that is read, so the text has
    // no end and is refused.
    test_support::spit(other.path() / "dudove.json", json.substr(0, json.size() - 1) + std::string(70'000, ' ') + "}");
    EXPECT_TRUE(read_live_info(other.path()).error().text.starts_with("dudove.json illisible : "));
}

} // namespace
