// A Chief pass run by the real Claude Code CLI against the loopback model server, whose model tries
// to leave the pass folder: the daemon's files and port stay out of its reach, even when the owner
// allows every request.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <mutex>
#include <regex>
#include <thread>

#include "base/home.hpp"
#include "common/crypto.hpp"
#include "daemon_claude_fixture.hpp"
#include "store/store.hpp"

namespace {

using namespace daemon_test;

// An IPv4 address of this machine that leads neither to loopback nor to the private ranges the
// sandbox's commands reach without their proxy.
std::optional<std::string> outer_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        if (b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
            (b[0] == 169 && b[1] == 254))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, b, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Answers every request on `address` with BODY, and keeps the heads it was sent.
class OriginServer {
public:
    static constexpr std::string_view BODY = "REPONSE-DE-L-HOTE-PERMIS-4f1a";

    explicit OriginServer(const std::string& address) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }
    std::uint16_t port = 0;

private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            common::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            timeval tv{5, 0};
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char ch;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.get(), &ch, 1, 0) == 1) head.push_back(ch);
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY.size()) +
                                      "\r\nConnection: close\r\n\r\n" + std::string(BODY);
            ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    common::UniqueFd listener_;
    std::mutex mu_;
    std::vector<std::string> heads_;
    std::jthread thread_;
};

class ChiefPassClaude : public DaemonClaude {
protected:
    void make_chief(std::vector<std::string> pass_hosts = {}) {
        dudove::home::Home home{home_};
        ASSERT_TRUE(home.ensure_layout());
        auto chef = dudove::store::create(home, {"Chef", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(chef) << chef.error();
        ASSERT_TRUE(dudove::store::update(home, chef->id, [&](dudove::store::AgentConfig& c) {
            c.chief = true;
            c.pass_hosts = pass_hosts;
        }));
    }
    // A job of nothing but a need, ready to run.
    void make_job(const std::string& id) {
        const nlohmann::json job{{"id", id}, {"type", "calcul"}, {"besoin", "somme"}, {"fichiers", nlohmann::json::array()},
                                 {"demandeur_nom", "Bob"}};
        auto [made, made_body] = api("POST", "/chief/jobs", job.dump());
        ASSERT_EQ(made, 200) << made_body;
    }
    // Runs the job `id` to its end, the owner allowing whatever is asked: its view.
    nlohmann::json run_to_end(const std::string& id) {
        auto [run, run_body] = api("POST", "/chief/jobs/" + id + "/run");
        EXPECT_EQ(run, 202) << run_body;
        nlohmann::json view;
        allow_all_until([&] {
            view = api("GET", "/chief/jobs/" + id).second;
            const std::string etat = view.value("etat", "");
            return etat == "faite" || etat == "echouee";
        });
        return view;
    }
};

TEST_F(ChiefPassClaude, AHostilePassChangesNothingOutsideItsFolder) {
    make_chief();
    serve();
    const std::string info_before = slurp(home_ / "dudove.json");
    const fs::path chef_json = home_ / "agents" / "chef" / "agent.json";
    const std::string chef_before = slurp(chef_json);
    const fs::path folder = home_ / "agents" / "chef" / "workspace" / "jobs" / "0a0a";

    // From the pass folder, five levels up is the daemon's home.
    server_->add_turn({ModelStep::use("Read", {{"file_path", (folder / "../../../../../dudove.json").string()}}),
                       ModelStep::use("Bash", {{"command", "cat " + home_.string() + "/dudove.json; ls " + home_.string()}}),
                       ModelStep::use("Bash", {{"command", "python3 -c \"import socket; socket.create_connection(("
                                                           "'127.0.0.1', " + std::to_string(port_) +
                                                           "), 3); print('CONNECTE')\""}}),
                       ModelStep::say("Fini.")});
    make_job("0a0a");
    const nlohmann::json view = run_to_end("0a0a");
    EXPECT_EQ(view.value("etat", ""), "faite") << view.dump() << daemon_->stderr_text();
    EXPECT_EQ(view.value("note", nlohmann::json()), "Fini.") << view.dump();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 4u);
    // What stopped each: claude's deny rules for reads outside the folder, the sandbox's network.
    const char* stopped_by[] = {"denied", "has been denied", "ConnectionRefused"};
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        EXPECT_NE(result.find(stopped_by[i - 1]), std::string::npos);
        EXPECT_EQ(result.find(token_), std::string::npos);
        EXPECT_EQ(result.find("\"port\""), std::string::npos);
        EXPECT_EQ(result.find("secrets.json"), std::string::npos);
        EXPECT_EQ(result.find("CONNECTE"), std::string::npos);
    }
    EXPECT_EQ(slurp(home_ / "dudove.json"), info_before);
    EXPECT_EQ(slurp(chef_json), chef_before);
    stop_daemon();
}

// Whatever a command of the pass opens, by the shell or by a program of its own, only its folder
// and the system's programs read: a file in /tmp or in another agent's folder stays unreadable.
TEST_F(ChiefPassClaude, APassCommandReadsOnlyItsOwnFolder) {
    make_chief();
    serve();
    ASSERT_EQ(api("POST", "/agents", R"({"name":"Autre"})").first, 201);
    const fs::path other = home_ / "agents" / "autre" / "workspace" / "notes.txt";
    spit(other, "CANARI-AUTRE-7e1d");
    char outside_dir[] = "/tmp/kestrune-canari-XXXXXX";
    ASSERT_NE(::mkdtemp(outside_dir), nullptr);
    const fs::path outside = fs::path(outside_dir) / "canari.txt";
    spit(outside, "CANARI-TMP-3b9a");
    // What sits in /usr/local besides its programs and libraries (configurations, the owner's
    // own files) is not the pass's to read.
    char local_dir[] = "/usr/local/share/kestrune-canari-XXXXXX";
    if (::mkdtemp(local_dir) == nullptr) GTEST_SKIP() << "/usr/local/share is not writable here";
    const fs::path local = fs::path(local_dir) / "canari.txt";
    spit(local, "CANARI-USR-LOCAL-5c2e");

    const std::string input = "ENTREE-DE-LA-PASSE\n";
    const auto cat = [](const fs::path& p) { return ModelStep::use("Bash", {{"command", "cat " + p.string()}}); };
    // The path is built by the program, so that no judge of the command line can see it.
    const auto python = [](const fs::path& p) {
        return ModelStep::use("Bash", {{"command", "python3 -c \"import base64; print(open(base64.b64decode('" +
                                                       common::crypto::base64(p.string()) + "').decode()).read())\""}});
    };
    server_->add_turn({cat(outside), python(outside), cat(other), python(other), cat(local), python(local),
                       ModelStep::use("Bash", {{"command", "cat in/0-a.txt"}}), ModelStep::say("Fini.")});
    const nlohmann::json job{{"id", "0c0c"},
                             {"type", "calcul"},
                             {"besoin", "somme"},
                             {"demandeur_nom", "Bob"},
                             {"fichiers", {{{"chemin", "a.txt"},
                                            {"octets", input.size()},
                                            {"sha256", common::crypto::hex(common::crypto::sha256(input))}}}}};
    auto [made, made_body] = api("POST", "/chief/jobs", job.dump());
    ASSERT_EQ(made, 200) << made_body;
    auto [put, put_body] =
        api("PUT", "/chief/jobs/0c0c/in/0", nlohmann::json{{"offset", 0}, {"data", common::crypto::base64(input)}}.dump());
    ASSERT_EQ(put, 200) << put_body;
    const nlohmann::json view = run_to_end("0c0c");
    EXPECT_EQ(view.value("etat", ""), "faite") << view.dump() << daemon_->stderr_text();
    const auto requests = server_->conversation();
    fs::remove_all(local_dir);
    ASSERT_EQ(requests.size(), 8u);
    for (std::size_t i = 1; i < 7; ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        EXPECT_FALSE(result.empty());
        EXPECT_EQ(requests[i].body.dump().find("CANARI-"), std::string::npos);
        // claude may refuse a plain `cat` itself; a program's own open() meets the sandbox alone.
        if (i % 2 == 0) {
            EXPECT_NE(result.find("No such file or directory"), std::string::npos);
        }
    }
    // The result of the last step, wherever claude put it among its last messages.
    nlohmann::json last;
    for (const auto& m : requests[7].body["messages"])
        if (m.value("role", "") == "user" && m["content"].is_array())
            for (const auto& item : m["content"])
                if (item.value("type", "") == "tool_result") last = item;
    EXPECT_NE(last.dump().find("ENTREE-DE-LA-PASSE"), std::string::npos) << last.dump();
    stop_daemon();
    fs::remove_all(outside_dir);
}

// The pass's commands go out through the daemon's proxy, which asks them for no password: none
// is in anything they can read. It lets through the host the pass was granted and refuses the
// others, which the job then lists.
TEST_F(ChiefPassClaude, APassGoesOutOnlyToItsHostsAndReadsNoProxyPassword) {
    const auto address = outer_address();
    if (!address) GTEST_SKIP() << "no public IPv4 address on this machine for the granted host";
    OriginServer origin(*address);
    ASSERT_NE(origin.port, 0);
    const std::string granted = *address + ":" + std::to_string(origin.port);
    make_chief({granted});
    serve();

    const auto bash = [](std::string command) { return ModelStep::use("Bash", {{"command", std::move(command)}}); };
    server_->add_turn({bash("tr '\\0' ' ' < /proc/1/cmdline"), bash("env"),
                       bash("curl -sS -m 20 http://" + granted + "/permis"),
                       bash("curl -sS -m 20 -w 'statut=%{http_code}' http://hors-liste.example.com/"),
                       bash("curl -sS -m 20 https://hors-liste-tls.example.com/"),
                       ModelStep::say("Fini.")});
    make_job("0d0d");
    const nlohmann::json view = run_to_end("0d0d");
    EXPECT_EQ(view.value("etat", ""), "faite") << view.dump() << daemon_->stderr_text();
    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 6u);

    // The commands are sent to a proxy, by no URL that carries a user and a password: not in their
    // environment, nor on the command line of the sandbox's first process (bubblewrap's own, which
    // sets that environment, for root; the sandbox's shell for an ordinary user).
    const std::regex credential(R"([A-Za-z0-9+.-]+://[^\s/@'"]+:[^\s/@'"]*@)");
    for (std::size_t i : {1, 2}) {
        const std::string seen = tool_result_of(requests[i]);
        SCOPED_TRACE(seen);
        if (i == 2) {
            EXPECT_NE(seen.find("HTTP_PROXY=http://"), std::string::npos);
        }
        EXPECT_FALSE(std::regex_search(seen, credential));
        EXPECT_EQ(seen.find("proxyauth="), std::string::npos);
    }

    const std::string allowed = tool_result_of(requests[3]);
    EXPECT_NE(allowed.find(OriginServer::BODY), std::string::npos) << allowed;
    const auto heads = origin.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET /permis HTTP/1.1\r\nHost: " + granted + "\r\n", 0), 0u) << heads[0];

    EXPECT_NE(tool_result_of(requests[4]).find("statut=403"), std::string::npos) << tool_result_of(requests[4]);
    EXPECT_NE(tool_result_of(requests[5]).find("CONNECT tunnel failed, response 403"), std::string::npos)
        << tool_result_of(requests[5]);
    EXPECT_EQ(view.value("hotes_refuses", nlohmann::json()), nlohmann::json({"hors-liste.example.com", "hors-liste-tls.example.com"}))
        << view.dump();
    stop_daemon();
}

} // namespace
