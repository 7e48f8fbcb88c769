// The scripted Messages API stand-in, spoken to over raw HTTP/1.1 as the CLI speaks to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "model_server.hpp"

namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test_support::ModelServer;
using test_support::ModelStep;

struct Reply {
    int status = 0;
    std::string head, body;
};

// One request on a fresh connection; the answer read up to its Content-Length.
Reply call(const ModelServer& server, const std::string& method, const std::string& target, const std::string& body) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string in;
    char buf[4096];
    Reply r;
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            r.head = in.substr(0, end);
            const std::size_t at = r.head.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
            if (in.size() >= end + 4 + length) {
                r.body = in.substr(end + 4, length);
                r.status = std::stoi(r.head.substr(9, 3));
                return r;
            }
        }
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return r;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

Json conversation_body(bool stream) {
    return {{"model", "claude-test"},
            {"stream", stream},
            {"system", "règles"},
            {"tools", {{{"name", "Bash"}}}},
            {"messages", {{{"role", "user"}, {"content", "salut"}}}}};
}

// The events of an SSE body, with the data of each.
std::vector<std::pair<std::string, Json>> events_of(const std::string& body) {
    std::vector<std::pair<std::string, Json>> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t end = body.find("\n\n", pos);
        const std::string block = body.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t nl = block.find('\n');
        out.emplace_back(block.substr(7, nl - 7), *common::json::parse(block.substr(nl + 7)));
    }
    return out;
}

TEST(ModelServer, StreamsAToolUseThenTheTextThatEndsTheTurn) {
    auto server = ModelServer::start({{ModelStep::use("Bash", {{"command", "echo «é»"}}), ModelStep::say("Voilà.")}});
    ASSERT_TRUE(server) << server.error();
    (*server)->set_usage({.input_tokens = 7, .output_tokens = 2, .cache_creation_input_tokens = 30,
                          .cache_read_input_tokens = 400});

    const Reply first = call(**server, "POST", "/v1/messages?beta=true", common::json::compact(conversation_body(true)));
    ASSERT_EQ(first.status, 200) << first.head;
    EXPECT_NE(first.head.find("Content-Type: text/event-stream"), std::string::npos);
    const auto events = events_of(first.body);
    std::vector<std::string> names;
    std::string input;
    for (const auto& [name, data] : events) {
        names.push_back(name);
        EXPECT_EQ(data["type"], name);
        if (name == "content_block_delta") input += data["delta"]["partial_json"].get<std::string>();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                               "content_block_delta", "content_block_stop", "message_delta",
                                               "message_stop"}));
    EXPECT_EQ(events[1].second["content_block"]["name"], "Bash");
    EXPECT_EQ(*common::json::parse(input), (Json{{"command", "echo «é»"}}));
    EXPECT_EQ(events[5].second["delta"]["stop_reason"], "tool_use");
    EXPECT_EQ(events[5].second["usage"]["cache_read_input_tokens"], 400);
    EXPECT_EQ(events[0].second["message"]["usage"]["cache_creation_input_tokens"], 30);

    const Reply second = call(**server, "POST", "/v1/messages", common::json::compact(conversation_body(true)));
    const auto end = events_of(second.body);
    std::string text;
    for (const auto& [name, data] : end)
        if (name == "content_block_delta") text += data["delta"]["text"].get<std::string>();
    EXPECT_EQ(text, "Voilà.");
    EXPECT_EQ(end[end.size() - 2].second["delta"]["stop_reason"], "end_turn");
    EXPECT_EQ((*server)->pending_steps(), 0u);
}

// A long answer streamed as a model streams it, in many deltas, none of them cutting a character.
TEST(ModelServer, StreamsATextInAsManyDeltasAsAsked) {
    const std::string said = "Déjà vu, «encore» : 日本語 et é à la fin é";
    for (const std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{7}, said.size() + 10}) {
        auto step = ModelStep::say(said);
        step.parts = parts;
        auto server = ModelServer::start({{step}});
        ASSERT_TRUE(server) << server.error();
        const Reply reply = call(**server, "POST", "/v1/messages", common::json::compact(conversation_body(true)));
        std::vector<std::string> deltas;
        for (const auto& [name, data] : events_of(reply.body))
            if (name == "content_block_delta") deltas.push_back(data["delta"]["text"].get<std::string>());
        std::string text;
        for (const auto& d : deltas) {
            EXPECT_FALSE(d.empty()) << parts;
            // A delta starts on a character's first byte.
            EXPECT_NE(static_cast<unsigned char>(d.front()) & 0xC0, 0x80) << parts << ": " << d;
            text += d;
        }
        EXPECT_EQ(text, said) << parts;
        if (parts <= said.size()) {
            EXPECT_EQ(deltas.size(), parts);
        }
    }
}

TEST(ModelServer, AnswersJsonWithoutStreamAndRecordsEveryRequest) {
    auto server = ModelServer::start({{ModelStep::say("Un.")}, {ModelStep::say("Deux.")}});
    ASSERT_TRUE(server) << server.error();
    Json side = conversation_body(false);
    side.erase("tools");

    struct Case {
        std::string method, target, body;
        int status;
        std::string text; // of the answer, when it is a message
    };
    const std::vector<Case> cases = {
        {"POST", "/v1/messages", common::json::compact(side), 200, "D'accord."}, // no tools: the script waits
        {"POST", "/v1/messages?beta=true", common::json::compact(conversation_body(false)), 200, "Un."},
        {"GET", "/v1/models", "", 404, ""},
        {"POST", "/v1/messages/count_tokens?beta=true", "{}", 200, ""},
        {"POST", "/v1/messages", common::json::compact(conversation_body(false)), 200, "Deux."},
        {"POST", "/v1/messages", common::json::compact(conversation_body(false)), 200, "D'accord."}, // script done
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply r = call(**server, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        auto json = common::json::parse(r.body);
        ASSERT_TRUE(json) << r.body;
        if (!c.text.empty()) {
            EXPECT_EQ((*json)["content"][0]["text"], c.text);
            EXPECT_EQ((*json)["stop_reason"], "end_turn");
        }
    }
    const auto all = (*server)->requests();
    ASSERT_EQ(all.size(), cases.size());
    EXPECT_EQ(all[1].target, "/v1/messages?beta=true");
    EXPECT_EQ(all[1].body["system"], "règles");
    EXPECT_TRUE(all[2].body.is_null());
    EXPECT_EQ((*server)->conversation().size(), 3u);
    EXPECT_TRUE((*server)->wait_conversation(3, 0ms));
    EXPECT_FALSE((*server)->wait_conversation(4, 10ms));
}

TEST(ModelServer, AStopCutsASlowModelShort) {
    ModelStep slow = ModelStep::say("trop tard");
    slow.delay = 60s;
    auto server = ModelServer::start({{slow}});
    ASSERT_TRUE(server) << server.error();
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((*server)->port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body = common::json::compact(conversation_body(true));
    const std::string req = "POST /v1/messages HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE((*server)->wait_conversation(1, 5s));

    const auto before = std::chrono::steady_clock::now();
    server->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    char c;
    EXPECT_EQ(::read(fd.get(), &c, 1), 0); // closed without an answer
}

} // namespace
