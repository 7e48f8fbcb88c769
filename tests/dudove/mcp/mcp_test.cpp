/*
 * Runs the MCP server over real pipes and compares what it writes byte for byte with the expected
 * reply lines. serve() feeds a whole input to mcp::serve_fds and returns its output; the small
 * builders and constants below supply the replies to compare with. Failures that end the server
 * give no reply, so those tests look for the log line instead. The last tests leave the server
 * aside and compare the JSON configuration that launches it for each profile.
 */
#include "mcp/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "mcp/tools.hpp"
#include "store/store.hpp"

namespace {

using namespace dudove;

// Nothing under this home exists: the answers below must not need it.
const home::Home NO_HOME{"/nonexistent"};

// Everything the server writes for `input`, which is then closed. The input is written from
// another thread: it may be larger than a pipe holds.
std::string serve(std::string_view input, mcp::Profile profile = mcp::Profile::Full) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    {
        // The thread is joined at the end of the block. in[0] stays open until after that, even if
        // the server stops early, since writing to a pipe without a reader would raise SIGPIPE.
        std::jthread writer([&] {
            EXPECT_TRUE(common::file::write_all(in[1], input));
            ::close(in[1]);
        });
        // Nothing reads out[0] before this returns, so the replies of one case have to fit in the
        // pipe's buffer; more would block the server for good.
        mcp::serve_fds(NO_HOME, "ana", profile, in[0], out[1]);
    }
    ::close(out[1]);
    std::string got;
    char buf[4096];
    // read gives 0 only when no write end is left open, which is why out[1] is closed first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(in[0]);
    ::close(out[0]);
    return got;
}

// Takes the message from the parser itself, so the tests do not depend on its wording. It is
// pasted in unescaped, which suits only texts whose error needs no JSON escaping.
std::string parse_error_of(std::string_view text) {
    auto parsed = common::json::parse(text);
    EXPECT_FALSE(parsed);
    return "{\"error\":{\"code\":-32700,\"message\":\"parse error: " + (parsed ? std::string() : parsed.error()) +
           "\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
}

// The id is raw JSON text: a string id comes with its own quotes, as in "\"a\"", and a number
// without.
std::string not_found(std::string_view id, std::string_view method) {
    return "{\"error\":{\"code\":-32601,\"message\":\"method not found: " + std::string(method) + "\"},\"id\":" +
           std::string(id) + ",\"jsonrpc\":\"2.0\"}\n";
}

// The line feed belongs to the reply: the server ends each answer with one, also when the
// request's line had none.
const std::string PONG_1 = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
const std::string INITIALIZED_1 =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
    "\"serverInfo\":{\"name\":\"kestrune-agent\",\"version\":\"2.8.117\"}}}\n";

TEST(Mcp, ProfileWords) {
    EXPECT_EQ(mcp::parse_profile("full"), mcp::Profile::Full);
    EXPECT_EQ(mcp::parse_profile("review"), mcp::Profile::Review);
    EXPECT_EQ(mcp::parse_profile("task"), mcp::Profile::Task);
    // The words are matched with their case, and an empty one gives no profile rather than a
    // default.
    EXPECT_EQ(mcp::parse_profile("Review"), std::nullopt);
    EXPECT_EQ(mcp::parse_profile(""), std::nullopt);
}

TEST(Mcp, EachLineAndItsReply) {
    // A call is answered even when the agent is gone: by the store's refusal, as a tool error.
    const std::string NO_AGENT = common::json::compact(mcp::tool_error(store::get(NO_HOME, "ana").error().text));
    struct Case {
        std::string_view name;
        std::string input;
        std::string output;
    };
    // Whether a reply is due hangs on the "id" key alone: a null id gets one, an object without
    // the key does not, nor does an array, even with a request inside. Text that is not JSON is
    // answered with a null id and the server goes on, but bad UTF-8 ends it, so the ping after it
    // stays unanswered. Blank covers Unicode spaces too, here U+00A0 and U+2003.
    const Case cases[] = {
        {"end of input at once", "", ""},
        {"blank lines", "\n  \t\n\r\n\xc2\xa0\xe2\x80\x83\n", ""},
        {"not JSON", "x\n", parse_error_of("x")},
        {"trailing data", "{\"id\":1} 2\n", parse_error_of("{\"id\":1} 2")},
        {"array, number, string: no reply", "[]\n3\n\"ping\"\n[{\"id\":1,\"method\":\"ping\"}]\n", ""},
        {"object without id", "{}\n{\"method\":\"ping\"}\n", ""},
        {"call without id runs nothing", "{\"method\":\"tools/call\",\"params\":{\"name\":\"x\"}}\n", ""},
        {"no method", "{\"id\":1}\n", not_found("1", "")},
        {"method not a string", "{\"id\":1,\"method\":7}\n", not_found("1", "")},
        {"method in another case", "{\"id\":\"a\",\"method\":\"Ping\"}\n", not_found("\"a\"", "Ping")},
        {"unknown method", "{\"id\":2,\"method\":\"resources/list\"}\n", not_found("2", "resources/list")},
        {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", PONG_1},
        {"null id is an id", "{\"id\":null,\"method\":\"ping\"}\n", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"object id comes back", "{\"id\":{\"b\":[1,\"c\"]},\"method\":\"ping\"}\n",
         "{\"id\":{\"b\":[1,\"c\"]},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"jsonrpc member not checked", "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}\n", PONG_1},
        {"white space around, CRLF", "  {\"id\":1,\"method\":\"ping\"} \t\r\n", PONG_1},
        {"last line without line feed", "{\"id\":1,\"method\":\"ping\"}", PONG_1},
        {"tools before initialize", "{\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"c\"}}\n",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":" +
             common::json::compact(mcp::tool_list(NO_HOME, "ana", mcp::Profile::Full)) + "}}\n"},
        {"a call is answered by a tool result",
         "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\",\"arguments\":{}}}\n",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":" + NO_AGENT + "}\n"},
        {"a call without params", "{\"id\":1,\"method\":\"tools/call\"}\n",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":" + NO_AGENT + "}\n"},
        {"replies in request order",
         "{\"id\":\"a\",\"method\":\"m\"}\n\n{\"method\":\"note\"}\nnot json\n{\"id\":1,\"method\":\"ping\"}",
         not_found("\"a\"", "m") + parse_error_of("not json") + PONG_1},
        {"bad UTF-8 stops the server",
         "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"p\xff\"}\n{\"id\":1,\"method\":\"ping\"}\n", PONG_1},
        {"bad UTF-8 in a blank-looking line stops too", "\xc0\n{\"id\":1,\"method\":\"ping\"}\n", ""},
    };
    // Each case gets a new server, so nothing carries over: tools/list is answered here without an
    // initialize before it.
    for (const auto& c : cases) EXPECT_EQ(serve(c.input), c.output) << c.name;
}

TEST(Mcp, ALinePastTheCapIsAnsweredUnreadAndTheNextOnesAreServed) {
    constexpr std::size_t MAX = mcp::LINE_MAX_BYTES;
    const std::string TOO_LONG = "{\"error\":{\"code\":-32700,\"message\":\"parse error: ligne de plus de " +
                                 std::to_string(MAX) + " octets\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
    // A ping of exactly `size` bytes, padded in its params.
    const auto ping_of = [](std::size_t size) {
        // size must be at least head and tail together, or the unsigned subtraction below wraps
        // around.
        const std::string head = "{\"id\":1,\"method\":\"ping\",\"params\":\"", tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
    struct Case {
        std::string_view name;
        std::string input;
        std::string output;
    };
    // The cap does not count the line feed. A line past it is dropped up to its end and answered
    // once, however long it is, so the server is back in step for the next line. Its bytes are not
    // checked as UTF-8, which is why the 0xff line does not stop the server here.
    const Case cases[] = {
        {"a line of exactly the cap is served", ping_of(MAX) + "\n" + ping, PONG_1 + PONG_1},
        {"one byte more is refused, the next line served", ping_of(MAX + 1) + "\n" + ping, TOO_LONG + PONG_1},
        {"a line of many reads past the cap, then two", ping_of(3 * MAX) + "\n" + ping + ping,
         TOO_LONG + PONG_1 + PONG_1},
        {"bytes never read are never checked", std::string(MAX + 1, '\xff') + "\n" + ping, TOO_LONG + PONG_1},
        {"a last line past the cap without its line feed", ping + ping_of(MAX + 10), PONG_1 + TOO_LONG},
    };
    test_support::LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(serve(c.input), c.output) << c.name;
    // Four of the cases hold one line past the cap each; the one of three times the cap is logged
    // once, not per read.
    EXPECT_EQ(logs.count("mcp: ligne trop longue, ignorée"), 4u) << logs.text();
}

TEST(Mcp, InitializeAlwaysGivesTheSameAnswer) {
    // The client asks for another protocol version and still gets the fixed one. A second
    // initialize in the same session is no error either.
    const std::string request = "{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\","
                                "\"capabilities\":{\"roots\":{}}}}\n";
    EXPECT_EQ(serve(request + request, mcp::Profile::Review), INITIALIZED_1 + INITIALIZED_1);
    // handle_line_with returns the reply without its line feed, so the last character is cut from
    // the expected text.
    EXPECT_EQ(mcp::handle_line_with(NO_HOME, "ana", mcp::Profile::Task, "{\"id\":1,\"method\":\"initialize\"}"),
              INITIALIZED_1.substr(0, INITIALIZED_1.size() - 1));
}

TEST(Mcp, NotUtf8IsAReadFailure) {
    test_support::LogCapture logs;
    EXPECT_EQ(serve("{\"id\":1,\"method\":\"ping\"}\n\xff\n"), PONG_1);
    auto lines = logs.matching("mcp: lecture stdin impossible, arrêt");
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_NE(lines[0].find("agent=\"ana\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" e="), std::string::npos) << lines[0];
}

// Both failures come from a descriptor opened for the other direction. serve_fds must not close
// what it is given: the test writes to in[1] after the first run and closes it itself.
TEST(Mcp, ReadAndWriteFailuresStopTheServer) {
    test_support::LogCapture logs;
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // Reading the write end fails.
    mcp::serve_fds(NO_HOME, "ana", mcp::Profile::Full, in[1], in[1]);
    EXPECT_EQ(logs.count("mcp: lecture stdin impossible, arrêt"), 1u) << logs.text();

    const std::string two = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n";
    // Nobody reads yet, so the input has to fit in the pipe; two short pings do.
    ASSERT_EQ(::write(in[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
    ::close(in[1]);
    int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    mcp::serve_fds(NO_HOME, "ana", mcp::Profile::Full, in[0], read_only);
    auto lines = logs.matching("mcp: écriture stdout impossible, arrêt");
    // Two requests were waiting but only one failure is logged: the server stops at the first
    // reply it cannot write.
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_NE(lines[0].find("agent=\"ana\""), std::string::npos) << lines[0];
    ::close(read_only);
    ::close(in[0]);
}

TEST(McpConfig, EachProfile) {
    const home::Home home{"/srv/kestrune home"};
    const std::string before = "{\"mcpServers\":{\"kestrune-agent\":{\"args\":[\"mcp\",\"--agent\",\"ana\"";
    const std::string after = "],\"command\":\"/opt/k/kestrune-dudove\",\"env\":{\"KESTRUNE_AGENTS_HOME\":"
                              "\"/srv/kestrune home\"}}}}";
    struct Case {
        mcp::Profile profile;
        std::string extra_args;
    };
    // The full profile adds no argument, so its configuration equals the one made without a
    // profile, as checked at the end.
    const Case cases[] = {
        {mcp::Profile::Full, ""},
        {mcp::Profile::Review, ",\"--profile\",\"review\""},
        {mcp::Profile::Task, ",\"--profile\",\"task\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::json::compact(
                      claude_cli::mcp_config_json_for("/opt/k/kestrune-dudove", "ana", home, c.profile)),
                  before + c.extra_args + after)
            << static_cast<int>(c.profile);
    EXPECT_EQ(claude_cli::mcp_config_json_for("/opt/k/kestrune-dudove", "ana", home, mcp::Profile::Full),
              claude_cli::mcp_config_json("/opt/k/kestrune-dudove", "ana", home));
}

TEST(McpConfig, PathsBecomeTextAndTheIdStaysWhole) {
    // The quote and the backslash in the id are escaped in the JSON text but read back unchanged.
    // The byte 0xff in the path is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd, so the
    // path in the configuration no longer equals the one given.
    auto config = claude_cli::mcp_config_json("kestrune-dudove", "a\"b\\c", home::Home{"/h/\xff"});
    EXPECT_EQ(common::json::compact(config),
              "{\"mcpServers\":{\"kestrune-agent\":{\"args\":[\"mcp\",\"--agent\",\"a\\\"b\\\\c\"],"
              "\"command\":\"kestrune-dudove\",\"env\":{\"KESTRUNE_AGENTS_HOME\":\"/h/\xef\xbf\xbd\"}}}}");
    EXPECT_EQ(config["mcpServers"]["kestrune-agent"]["args"][2], "a\"b\\c");
    EXPECT_EQ(config["mcpServers"]["kestrune-agent"]["env"]["KESTRUNE_AGENTS_HOME"], "/h/\xef\xbf\xbd");
}

} // namespace
