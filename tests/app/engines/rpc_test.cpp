/*
 * Runs the RPC client against a scripted child process and checks both what its calls return and
 * what it hands on. A test writes the script, then starts the child with pipes on its stdin and
 * stdout, and sends requests from its own or async threads. Messages from the child and the end of
 * its output arrive through callbacks, which store them in fields shared with the test.
 */
#include <gtest/gtest.h>

#include "codex_support.hpp"
#include "common/process.hpp"
#include "engines/rpc.hpp"

using namespace app::engines;
using namespace std::chrono_literals;
using codex_test::CodexTest;
using nlohmann::json;
using test_support::eventually;

namespace {

// The scripted child with a client on its pipes; what the reader hands over is kept.
struct Wired {
    common::process::Child child;
    common::ThreadGroup threads;
    std::optional<RpcClient> client;
    std::mutex mu;
    std::vector<RpcMessage> messages;
    // Atomic, since the test polls it while the end callback may raise it from another thread.
    std::atomic<int> ends{0};

    explicit Wired() {
        common::process::Spec server{.program = std::string(FAKE_CODEX_DIR) + "/codex", .args = {"app-server"}};
        server.in = server.out = common::process::Stdio::Pipe;
        server.err = common::process::Stdio::Inherit;
        auto spawned = common::process::spawn(server);
        EXPECT_TRUE(spawned);
        child = std::move(*spawned);
        // The client reads the child's stdout and writes its stdin. Both callbacks capture `this`,
        // so they may run only while this object lives.
        auto c = RpcClient::spawn(
            threads, std::move(child.stdout_pipe()), std::move(child.stdin_pipe()),
            [this](RpcMessage m, RpcClient) {
                std::lock_guard lock(mu);
                messages.push_back(std::move(m));
            },
            [this] { ++ends; });
        EXPECT_TRUE(c);
        client = *c;
    }
    ~Wired() {
        // The child dies first, which closes its ends of the pipes and lets a blocked read finish.
        // Closing the threads before that could wait on a read with no end, and it must come
        // before the fields the callbacks use are destroyed.
        child.kill(SIGKILL);
        child.wait();
        threads.close();
    }
};

} // namespace

TEST_F(CodexTest, ResponsesFindTheirRequestsWhateverTheOrder) {
    // Id 2 is answered before id 1, and in between comes an answer whose id is the string "1",
    // which must not settle request 1.
    script("expect first\nexpect second\nraw {\"id\":2,\"result\":\"two\"}\nraw {\"id\":\"1\",\"result\":\"wrong id type\"}\n"
           "raw {\"id\":1,\"error\":{\"data\":3}}\nexpect third\nraw {\"id\":3,\"error\":{\"code\":-5,\"message\":\"bad\"}}\n"
           "raw {\"method\":\"note\"}\nraw {\"id\":\"s\",\"method\":7}\nraw not json\nexpect late\nexpect after\nraw {\"id\":4,\"result\":1}\n"
           "raw {\"id\":5,\"result\":\"after\"}\n");
    Wired w;
    auto first = std::async(std::launch::async, [&] { return w.client->request("first", json::object()); });
    // Ids follow the order of sending, so the second request waits until the server has seen the
    // first; otherwise the two could swap ids 1 and 2.
    ASSERT_TRUE(eventually([&] { return count_method("first") == 1; }));
    auto second = std::async(std::launch::async, [&] { return w.client->request("second", json::object()); });
    const auto one = first.get();
    const auto two = second.get();
    ASSERT_FALSE(one);
    // The error held only `data`, so the code is absent and the message empty.
    EXPECT_EQ(one.error().code, std::nullopt);
    EXPECT_EQ(one.error().message, "");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, json("two"));
    const auto three = w.client->request_timeout("third", json::object(), 5s);
    EXPECT_EQ(three.error().code, -5);
    EXPECT_EQ(three.error().message, "bad");
    // The script answers id 4 only once it has seen `after`, so the 50 ms run out first. That late
    // answer then finds no waiting request, and `after` still gets its own, id 5.
    EXPECT_EQ(w.client->request_timeout("late", json::object(), 50ms).error().message, "CODEX_TIMEOUT: late sans réponse après 0.05 s");
    EXPECT_EQ(*w.client->request_timeout("after", json::object(), 5s), json("after"));
    std::lock_guard lock(w.mu);
    // The note and the request with id "s" came before the answer to id 5 on the same pipe. The
    // line that is not JSON and the unmatched answers are not handed over.
    ASSERT_EQ(w.messages.size(), 2u);
    auto* note = std::get_if<RpcNotification>(&w.messages[0]);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->method, "note");
    EXPECT_TRUE(note->params.is_null());
    auto* request = std::get_if<RpcServerRequest>(&w.messages[1]);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, json("s"));
    // The method was the number 7, which reads as an empty string.
    EXPECT_EQ(request->method, "");
}

TEST_F(CodexTest, TheEndOfTheOutputFailsWhatWaitsAndWhatComes) {
    script("expect waiting\nexit 0\n");
    Wired w;
    EXPECT_EQ(w.client->request("waiting", json::object()).error().message, "connection closed");
    // Polled, because the request may fail before the end callback has run.
    ASSERT_TRUE(eventually([&] { return w.ends == 1; }));
    EXPECT_TRUE(w.client->closed());
    // The line count shows that a request made after the end fails without reaching the server.
    const auto before = runs()[0].lines.size();
    EXPECT_EQ(w.client->request("later", json::object()).error().message, "connection closed");
    EXPECT_EQ(runs()[0].lines.size(), before);
    EXPECT_EQ(w.ends, 1);
}
