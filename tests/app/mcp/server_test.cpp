// The JSON-RPC spine over raw stdio: what an SDK client cannot see (null ids, key order, blank
// lines, silence, the exit status) compared byte for byte.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "mcp/server.hpp"
#include "mcp/tool.hpp"
#include "mcp_support.hpp"
#include "temp_dir.hpp"

namespace {

using app::mcp::Json;
using mcp_test::run_server;

class Server : public test_support::TempDirFixture {};

// One run of the server: in may hold several lines, and out is compared with the whole of its
// standard output.
struct Exchange {
    const char* name;
    std::string in;
    std::string out; // every line the server writes
};

TEST_F(Server, AnswersLineByLine) {
    // The version in the answer is the server's own, whatever the client asked for: the first row
    // sends 2099-01-01 and still gets 2024-11-05.
    const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
                             R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kestrune","version":"0.1.0"}}})"
                             "\n";
    // An explicit null id is a request and gets an answer, while a missing id makes a
    // notification, which gets none even for tools/call. A line that fails the envelope checks is
    // answered with a null id, even when it holds a readable one, as with id 3. Invalid UTF-8
    // stops the reading altogether: ping 11 is answered, ping 12 is not, and the exit status is
    // still 0.
    const std::vector<Exchange> table = {
        {"initialize whatever the version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})" "\n", init},
        {"ping keeps the id", R"({"id":7,"method":"ping","jsonrpc":"2.0"})" "\n", R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
        {"string id", R"({"jsonrpc":"2.0","id":"a","method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":"a","result":{}})" "\n"},
        {"explicit null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n"},
        {"blank lines and spaces", "\n   \n\t\r\n", ""},
        {"initialized is silent", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                                  R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})" "\n", ""},
        {"other notifications are silent", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})" "\n"
                                           R"({"method":"tools/call","params":{"name":"notify_user"}})" "\n", ""},
        {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})" "\n",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})" "\n"},
        {"no method is a parse error with a null id", R"({"id":3})" "\n",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing string field `method`"}})" "\n"},
        {"numeric jsonrpc", R"({"jsonrpc":2,"id":4,"method":"ping"})" "\n",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: field `jsonrpc` is neither a string nor null"}})" "\n"},
        {"not an object", "[1]\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected a JSON object"}})" "\n"},
        {"no params", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})" "\n",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"missing tool name"}})" "\n"},
        {"numeric name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":3}})" "\n",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"missing tool name"}})" "\n"},
        {"case matters", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"List_Sessions"}})" "\n",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"unknown tool: List_Sessions"}})" "\n"},
        {"a last line without its line feed", R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":9,"result":{}})" "\n"},
        {"carriage-return line ends", "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"ping\"}\r\n",
         R"({"jsonrpc":"2.0","id":10,"result":{}})" "\n"},
        {"invalid UTF-8 ends the loop", "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"ping\"}\n\"\xff\"\n{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"ping\"}\n",
         R"({"jsonrpc":"2.0","id":11,"result":{}})" "\n"},
    };
    // A fresh process for each row, so no state passes between them. The end of the input is what
    // makes the server exit.
    for (const auto& e : table) {
        auto r = run_server(dir_, e.in);
        EXPECT_EQ(r.out, e.out) << e.name;
        EXPECT_EQ(r.status, 0) << e.name;
        EXPECT_EQ(r.err, "") << e.name;
    }
    // The rest of the message is the JSON parser's own wording, so just the start is compared,
    // along with the fact that the answer is a single line.
    auto bad = run_server(dir_, "{nope\n");
    EXPECT_TRUE(bad.out.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )")) << bad.out;
    EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1);
}

TEST_F(Server, ToolsListIsTheGoldenLine) {
    auto r = run_server(dir_, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    // A change to a tool's name, text or schema has to be made in the golden file too. The checks
    // after this one say what the list must hold, so that a regenerated golden file does not pass
    // unseen.
    EXPECT_EQ(r.out, slurp(fs::path(APP_GOLDEN_DIR) / "kestrune_mcp_tools_list.jsonl"));
    const Json tools = Json::parse(r.out)["result"]["tools"];
    ASSERT_EQ(tools.size(), 30u);
    EXPECT_EQ(tools[0]["name"], "list_sessions");
    EXPECT_EQ(tools[6]["name"], "notify_user");
    EXPECT_EQ(tools[7]["name"], "agents_status");
    EXPECT_EQ(tools[29]["name"], "agents_decide");
    int owner = 0, notes = 0;
    // Places 0 to 6 are the session tools and 7 to 29 the 23 agents tools, which share the prefix
    // checked here.
    for (std::size_t i = 7; i < tools.size(); ++i) {
        const std::string d = tools[i]["description"];
        EXPECT_TRUE(d.starts_with("Mode Agents — ")) << i;
        // The comparison adds 0 or 1, so the sums count descriptions, not occurrences.
        owner += d.find("AU NOM DU PROPRIÉTAIRE") != std::string::npos;
        notes += d.ends_with("le propriétaire les saisit dans l'app.");
    }
    EXPECT_EQ(owner, 12);
    EXPECT_EQ(notes, 7);
    // The report schema reads the card's limits.
    const Json report = tools[5]["inputSchema"];
    EXPECT_EQ(report["required"], Json::array());
    EXPECT_EQ(report["properties"]["headline"]["maxLength"], 200);
    EXPECT_EQ(report["properties"]["actions"]["maxItems"], 8);
}

TEST_F(Server, ALinePastTheCapIsAnsweredUnreadAndTheNextOnesAreServed) {
    constexpr std::size_t MAX = app::mcp::LINE_MAX_BYTES;
    // The id is null because the line is dropped without being parsed, even when its start holds
    // an id.
    const std::string too_long = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: line longer than )" +
                                 std::to_string(MAX) + R"( bytes"}})" "\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    // A ping of exactly `size` bytes, padded in its params.
    const auto ping_of = [](std::size_t size) {
        const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")", tail = R"("})";
        // size must be at least the length of head and tail together, or the unsigned subtraction
        // wraps round to a huge count.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // The cap counts the bytes before the line feed: MAX passes, MAX + 1 does not. In the \xff row
    // the bytes are invalid UTF-8, which would end the loop in a line short enough to be read;
    // here the line is refused for its length and the ping after it is served.
    const std::vector<Exchange> table = {
        {"a line of exactly the cap is served", ping_of(MAX) + "\n" + ping, pong + pong},
        {"one byte more is refused, the next line served", ping_of(MAX + 1) + "\n" + ping, too_long + pong},
        {"a line of many reads past the cap, then two", ping_of(3 * MAX) + "\n" + ping + ping, too_long + pong + pong},
        {"bytes never read are never checked", std::string(MAX + 1, '\xff') + "\n" + ping, too_long + pong},
        {"a last line past the cap without its line feed", ping + ping_of(MAX + 10), pong + too_long},
    };
    for (const auto& e : table) {
        auto r = run_server(dir_, e.in);
        EXPECT_EQ(r.out, e.out) << e.name;
        EXPECT_EQ(r.status, 0) << e.name;
    }
}

// The peak memory of the process, from its own status file.
std::size_t peak_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::size_t kib = 0;
    // Goes through the file word by word; the number after VmHWM: is in units of 1024 bytes.
    while (status >> key)
        if (key == "VmHWM:" && status >> kib) return kib * 1024;
    // 0 means that the file or the field was not there; the caller checks for it, since 0 would
    // otherwise pass under an upper bound.
    return 0;
}

TEST_F(Server, AnEndlessLineCostsNoMoreThanTheCap) {
    // Spawned rather than run to its end, because the peak has to be read while the process is
    // alive.
    common::process::Spec launch{.program = KESTRUNE_MCP_BIN, .env = {{"HOME", dir_.string()}}};
    launch.in = common::process::Stdio::Pipe;
    auto child = common::process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    const std::string block(1 << 20, 'x');
    // 200 blocks of 1 MiB make one line of 200 MiB, without the test holding it whole. The writes
    // get through because the server keeps emptying the pipe while it drops the line.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(common::file::write_all(child->stdin_pipe().get(), block)) << i;
    // The leading line feed ends the endless line; the ping after it shows that the server came
    // through.
    ASSERT_TRUE(common::file::write_all(child->stdin_pipe().get(), "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
    // Both answers are written once both lines are read: the peak is then known.
    std::string out;
    char buf[4096];
    // Counts line feeds instead of reading to the end of the stream, which would not come while
    // the server's input is open.
    while (std::count(out.begin(), out.end(), '\n') < 2) {
        const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(out.ends_with(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n")) << out;
    // Read before the input is closed: once the process has exited, its status file no longer
    // gives a peak.
    const std::size_t peak = peak_bytes(child->pid());
    EXPECT_GT(peak, 0u);
#if !defined(__SANITIZE_THREAD__)
    // The cap and a sanitised process's own pages, far below the 200 MiB line. The race
    // detector's shadow counts every byte touched several times over: the plain and
    // AddressSanitizer builds hold the bound.
    EXPECT_LT(peak, 4 * app::mcp::LINE_MAX_BYTES) << peak;
#endif
    // The end of the input lets the server leave its loop; waiting for the exit with the pipe
    // still open would block.
    child->stdin_pipe().reset();
    EXPECT_EQ(child->wait(), 0);
}

// 50,000 letters of two bytes are 100,000 bytes and pass untouched, so the cap is not on bytes.
// One letter more is cut, and the mark is added beyond the cap, not counted within it.
TEST(CapText, CountsCodePoints) {
    const std::string e = "é";
    auto times = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_EQ(app::mcp::cap_text(times(e, 50'000)), times(e, 50'000));
    EXPECT_EQ(app::mcp::cap_text(times(e, 50'001)), times(e, 50'000) + "\n… (tronqué)");
    EXPECT_EQ(app::mcp::cap_text(""), "");
}

TEST_F(Server, ArgumentsOfAnyTypeReachTheTool) {
    // Given as a string, arguments hold none of the tool's keys.
    auto r = app::mcp::handle_tools_call(Json{{"name", "read_session_notes"}, {"arguments", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["isError"], true);
    EXPECT_EQ((*r)["content"][0]["text"], "missing session_id");
    // The line comes back without its line feed, unlike what the server writes to its output.
    const std::string line = *app::mcp::handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify_user","arguments":{}}})");
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"missing title","type":"text"}],"isError":true}})");
}

} // namespace

namespace {

TEST_F(Server, TheReportToolTakesItsIdentityFromTheEnvironment) {
    // The arguments hold no term or project id: both can come just from the variables set for the
    // child.
    const std::string call = mcp_test::call_line(1, "report", R"({"headline":"h","status":"done","merge":"yes"})");
    auto text_of = [](const mcp_test::Run& r) { return Json::parse(r.out)["result"]["content"][0]["text"].get<std::string>(); };
    // Present but empty is refused by the card's own check.
    EXPECT_EQ(text_of(run_server(dir_, call, {{"KESTRUNE_TERM_ID", ""}})), "term_id: vide");
    // The answer keeps the spaces of " t2 ", while the file read below is t2.json, so the name on
    // disk comes from the trimmed id. An empty project id is kept as an empty string.
    auto stored = run_server(dir_, call, {{"KESTRUNE_TERM_ID", " t2 "}, {"KESTRUNE_PROJECT_ID", ""}});
    const Json answer = Json::parse(text_of(stored));
    EXPECT_EQ(answer["term_id"], " t2 ");
    EXPECT_EQ(answer["merged"], false); // only the boolean true merges
    // The call gave no progress, and the card shows that as null rather than leaving the key out.
    EXPECT_EQ(answer["progress"], nullptr);
    EXPECT_EQ(Json::parse(slurp(dir_ / ".kestrune/reports/t2.json"))["project_id"], "");
}

} // namespace
