// Claude Code's stored conversations and statistics through `appcore call` over a private HOME:
// the rewind, fork and copy of a transcript, the resumable list and the history, the token totals
// and the daily activity.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/claude_paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

namespace stored_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::slurp;
using test_support::spit;

// The transcript's file name, repeated as the sessionId inside the first user line, so a fork has
// an old id to replace.
const std::string S = "0b6c1d6e-1111-4a2b-9c3d-aaaaaaaaaaaa";

// A conversation: a summary, a turn, a tool round whose result line is no turn, a second turn.
const std::vector<std::string> LINES = {
    R"({"type":"summary","summary":"Essai","leafUuid":"u6"})",
    R"({"uuid":"u1","type":"user","sessionId":"0b6c1d6e-1111-4a2b-9c3d-aaaaaaaaaaaa","message":{"role":"user","content":"bonjour"}})",
    R"({"uuid":"u2","type":"assistant","parentUuid":"u1","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})",
    R"({"uuid":"u3","type":"user","parentUuid":"u2","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
    R"({"uuid":"u4","type":"assistant","parentUuid":"u3","message":{"content":[{"type":"text","text":"Fait."}]}})",
    R"({"uuid":"u5","type":"user","parentUuid":"u4","message":{"content":[{"type":"text","text":"encore"}]}})",
    R"({"uuid":"u6","type":"assistant","parentUuid":"u5","message":{"content":[{"type":"text","text":"Voilà."}]}})",
};

// Builds a private home with one project's transcript folder. The tests write transcripts there,
// run one appcore process per command, and compare both its reply and the files left behind.
class Stored : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        home_ = dir_ / "home";
        project_ = dir_ / "P";
        fs::create_directories(home_);
        fs::create_directories(project_);
        // The folder name is derived from the project path by the common code, not spelled out,
        // because the temporary path differs from run to run.
        folder_ = home_ / ".claude" / "projects" / common::claude_paths::project_dir_name(project_);
        fs::create_directories(folder_);
    }
    // Returns the first output line that is a JSON object with an id and passes over the others.
    // Without one it records a failure and returns null, so the caller's checks on ok or err fail
    // too.
    Json call(std::string_view cmd, const Json& args, std::map<std::string, std::string> env = {}) {
        common::process::Spec s{.program = APPCORE_BIN, .args = {"call", std::string(cmd), args.dump()}};
        s.clear_env = true;
        s.env["HOME"] = home_.native();
        s.env["PATH"] = "/usr/bin:/bin";
        s.env["KESTRUNE_LOG"] = "warn";
        // Last, so a test can add to or replace the fixed variables, as the statistics test does
        // with TZ.
        for (const auto& [k, v] : env) s.env[k] = v;
        auto out = common::process::run(std::move(s), 60s);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        if (!out) return nullptr;
        // Parsing without exceptions: a line that is not JSON gives a discarded value, which is no
        // object and is skipped.
        for (std::string_view l : common::text::split(out->out, '\n'))
            if (auto j = Json::parse(l, nullptr, false); j.is_object() && j.contains("id")) return j;
        ADD_FAILURE() << "no reply: " << out->out << out->err;
        return nullptr;
    }
    fs::path transcript(const std::string& id) const { return folder_ / (id + ".jsonl"); }
    // Names of everything in the folder, so a leftover temporary or backup file shows up as well
    // as a transcript.
    std::set<std::string> folder_files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().native());
        return names;
    }
    // What jq makes of a line with the new session id: sorted keys, compact.
    std::string jq(const std::string& line, const std::string& id) {
        // The assignment adds sessionId to a line that had none, such as the summary. The id goes
        // into the filter as it is, which is fine for a UUID.
        common::process::Spec s{.program = "jq", .args = {"-cS", ".sessionId = \"" + id + "\""}};
        s.in = common::process::Stdio::Pipe;
        // jq ends its output with a line break, so the results for several lines can be joined
        // into a whole transcript.
        auto out = common::process::run(std::move(s), 10s, line);
        EXPECT_TRUE(out && out->status == 0);
        return out ? out->out : std::string();
    }
    fs::path home_, project_, folder_;
};

TEST_F(Stored, RewindOfACrlfTranscriptKeepsTheLinesBeforeTheLastTurnWithLfEnds) {
    std::string crlf;
    for (const auto& l : LINES) crlf += l + "\r\n";
    spit(transcript(S), crlf);
    // User turns start at u1 and u5; u3 only carries a tool result. With n at 0 the last turn
    // goes, as it does with n at 1 below: the cut falls before u5 and the reply is the 5 lines
    // kept.
    auto r = call("rewind_session", {{"projectCwd", project_.native()}, {"sessionId", S}, {"n", 0}});
    EXPECT_EQ(r["ok"], 5) << r.dump();
    std::string golden;
    for (std::size_t i = 0; i < 5; ++i) golden += LINES[i] + "\n";
    // Only the line ends differ from the source: the kept lines themselves are unchanged.
    EXPECT_EQ(slurp(transcript(S)), golden);

    // Two turns asked of one left: refused, the file as it was.
    r = call("rewind_session", {{"projectCwd", project_.native()}, {"sessionId", S}, {"n", 2}});
    // Only u1 is left as a turn after the first rewind. Asking for too many is an error and not
    // cut down to what exists.
    EXPECT_EQ(r["err"], "asked to rewind 2, but only 1 user turns exist");
    EXPECT_EQ(slurp(transcript(S)), golden);
    // The last turn gone, nothing is left before it but the summary.
    r = call("rewind_session", {{"projectCwd", project_.native()}, {"sessionId", S}, {"n", 1}});
    // The cut falls before u1, which leaves the summary as the single line.
    EXPECT_EQ(r["ok"], 1);
    EXPECT_EQ(slurp(transcript(S)), LINES[0] + "\n");
    r = call("rewind_session", {{"projectCwd", project_.native()}, {"sessionId", S}, {"n", 1}});
    // With no turn at all the error is a different one from asking for too many.
    EXPECT_EQ(r["err"], "no user turns to rewind");
    // Two rewrites and two refusals later the transcript is still the only file in the folder.
    EXPECT_EQ(folder_files(), std::set<std::string>{S + ".jsonl"});
}

TEST_F(Stored, ForkAtAUuidWritesTheLinesBeforeItAsJqWouldUnderANewSession) {
    std::string crlf;
    for (const auto& l : LINES) crlf += l + "\r\n";
    crlf += "not json at all\r\n";
    spit(transcript(S), crlf);
    auto r = call("chat_fork_at_uuid", {{"projectCwd", project_.native()}, {"sessionId", S}, {"forkAtUuid", "u2"}});
    ASSERT_TRUE(r["ok"].is_string()) << r.dump();
    const std::string id = r["ok"];
    // The usual text form of a UUID; the character at index 14 is its version digit, 4 for a
    // random one.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // u2 itself is left out: the fork holds the summary and u1, each with its sessionId set to the
    // new id.
    EXPECT_EQ(slurp(transcript(id)), jq(LINES[0], id) + jq(LINES[1], id));
    EXPECT_EQ(slurp(transcript(S)), crlf); // the source is left alone

    // A copy: every line, the unparsable one byte for byte.
    r = call("chat_duplicate_session", {{"projectCwd", project_.native()}, {"sessionId", S}});
    ASSERT_TRUE(r["ok"].is_string()) << r.dump();
    const std::string copy = r["ok"];
    std::string want;
    for (const auto& l : LINES) want += jq(l, copy);
    // The line that is not JSON has no session id to change, so its text is kept; like the others
    // it now ends in LF instead of CRLF.
    EXPECT_EQ(slurp(transcript(copy)), want + "not json at all\n");

    r = call("chat_fork_at_uuid", {{"projectCwd", project_.native()}, {"sessionId", S}, {"forkAtUuid", "nope"}});
    // An unknown uuid is refused, and the file count at the end shows that no new transcript was
    // left for it.
    EXPECT_EQ(r["err"], "uuid nope not found in transcript");
    // At the first line: an empty conversation, still a new id.
    r = call("chat_fork_at_uuid", {{"projectCwd", project_.native()}, {"sessionId", copy}, {"forkAtUuid", "u1"}});
    ASSERT_TRUE(r["ok"].is_string()) << r.dump();
    EXPECT_EQ(slurp(transcript(r["ok"])), jq(LINES[0], r["ok"]));
    // The source, the fork at u2, the copy and the fork at u1.
    EXPECT_EQ(folder_files().size(), 4u);
}

TEST_F(Stored, ASessionIdThatIsNoPlainNameIsRefusedBeforeAnyFileIsTouched) {
    // A file the traversal would reach, and one it would write beside.
    spit(folder_.parent_path() / "x.jsonl", LINES[1] + "\n");
    const auto before = slurp(folder_.parent_path() / "x.jsonl");
    // A path out of the folder, a name of 129 characters, and a short name that is not ASCII.
    for (const std::string& bad : std::vector<std::string>{"../x", std::string(129, 'a'), "é"}) {
        // Each command that takes a session id is tried with each bad id, together with the other
        // arguments it needs, so the id is the only thing wrong.
        for (const auto& [cmd, extra] : std::vector<std::pair<std::string, Json>>{
                 {"rewind_session", {{"n", 1}}}, {"chat_fork_at_uuid", {{"forkAtUuid", "u1"}}}, {"chat_duplicate_session", Json::object()},
                 {"chat_load_history", Json::object()}}) {
            Json args = extra;
            args["projectCwd"] = project_.native();
            args["sessionId"] = bad;
            auto r = call(cmd, args);
            ASSERT_TRUE(r.contains("err")) << cmd << " " << bad << " " << r.dump();
            // The same refusal from every command; a missing file would have been reported in
            // other words or as an empty history.
            EXPECT_TRUE(r["err"].get<std::string>().starts_with("invalid session id")) << r.dump();
        }
    }
    EXPECT_EQ(slurp(folder_.parent_path() / "x.jsonl"), before);
    EXPECT_TRUE(folder_files().empty());
    // Counts files in the whole projects tree, since a bad id could have created one outside this
    // project's folder. Only x.jsonl may be there.
    std::size_t everywhere = 0;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".claude" / "projects")) everywhere += e.is_regular_file();
    EXPECT_EQ(everywhere, 1u);
}

TEST_F(Stored, TheListReadsTwoMebibytesWholeAndOnlyTheHeadOfALargerFile) {
    const std::string first = R"({"type":"user","message":{"content":"le début"}})" "\n";
    const std::string last = R"({"type":"user","message":{"content":[{"type":"text","text":"la fin"}]}})" "\n";
    // Builds a transcript of exactly total bytes with a user turn at each end and one long
    // assistant line between them, so a reader that stops early misses the second turn.
    auto sized = [&](std::size_t total) {
        const std::string pad_line_head = R"({"type":"assistant","pad":")";
        std::string body = first;
        const std::size_t room = total - first.size() - last.size();
        // One padding line filling the room exactly.
        body += pad_line_head + std::string(room - pad_line_head.size() - 3, 'x') + "\"}\n";
        body += last;
        EXPECT_EQ(body.size(), total);
        return body;
    };
    const std::string whole = "aaaaaaaa-0000-4000-8000-000000000001", cut = "aaaaaaaa-0000-4000-8000-000000000002";
    // 2 MiB to the byte, then one byte more: the first file is read whole and counts 2 turns, the
    // second is read only at its head and counts 1.
    spit(transcript(whole), sized(2'097'152));
    spit(transcript(cut), sized(2'097'153));
    // The byte 0xff can never occur in UTF-8. The file is still listed, with no turn and an empty
    // title.
    spit(transcript("aaaaaaaa-0000-4000-8000-000000000003"), std::string("{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n"));
    // An empty file whose name is no UUID: it is listed too, while other.txt below is not because
    // of its suffix.
    spit(transcript("notes"), "");
    spit(folder_ / "other.txt", first);
    // One character more than a title may hold, to force the cut.
    const std::string long_title(201, 'e');
    spit(transcript("aaaaaaaa-0000-4000-8000-000000000004"),
         R"({"type":"user","message":{"content":"   "}})" "\n" R"({"type":"user","message":{"content":")" + long_title + "\"}}\n");
    const auto epoch = std::chrono::file_clock::now();
    int minute = 0;
    // Times are set by hand, since files written this quickly could share one. They run from 10
    // minutes ago for notes to 6 minutes ago for whole.
    for (const char* id : {"notes", "aaaaaaaa-0000-4000-8000-000000000004", "aaaaaaaa-0000-4000-8000-000000000003", cut.c_str(), whole.c_str()})
        fs::last_write_time(transcript(id), epoch - std::chrono::minutes(10 - minute++));
    auto r = call("list_resumable_sessions", {{"projectCwd", project_.native()}});
    ASSERT_TRUE(r["ok"].is_array()) << r.dump();
    const auto& rows = r["ok"];
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row["session_id"]);
    // Newest first, the reverse of the order in which the times were given out.
    EXPECT_EQ(order, (std::vector<std::string>{whole, cut, "aaaaaaaa-0000-4000-8000-000000000003", "aaaaaaaa-0000-4000-8000-000000000004",
                                               "notes"}));
    std::vector<std::string> keys;
    for (const auto& [k, _] : rows[0].items()) keys.push_back(k);
    // ordered_json keeps the keys as printed, so their order is checked along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "jsonl_path", "modified_ms", "size_bytes", "first_user_text", "user_turn_count"}));
    EXPECT_EQ(rows[0]["user_turn_count"], 2);
    EXPECT_EQ(rows[0]["first_user_text"], "le début");
    EXPECT_EQ(rows[0]["size_bytes"], 2'097'152);
    EXPECT_EQ(rows[0]["jsonl_path"], transcript(whole).native());
    EXPECT_EQ(rows[1]["user_turn_count"], 1);
    EXPECT_EQ(rows[2]["user_turn_count"], 0); // not UTF-8
    EXPECT_EQ(rows[2]["first_user_text"], "");
    // The message of blanks is neither a turn nor a title; the second message gives both.
    EXPECT_EQ(rows[3]["user_turn_count"], 1);
    EXPECT_EQ(rows[3]["first_user_text"], std::string(200, 'e') + "…");
    EXPECT_GT(rows[0]["modified_ms"].get<std::uint64_t>(), rows[1]["modified_ms"].get<std::uint64_t>());

    // A project without a transcript folder gives an empty list, not an error.
    auto none = call("list_resumable_sessions", {{"projectCwd", (dir_ / "elsewhere").native()}});
    EXPECT_EQ(none["ok"], Json::array());
}

TEST_F(Stored, HistoryIsTheLastFifteenHundredLinesWithoutBlankOnes) {
    std::string text;
    // Lines end in CRLF, and an empty line follows every hundredth, 16 in all.
    for (int i = 1; i <= 1600; ++i) text += "{\"n\":" + std::to_string(i) + "}\r\n" + (i % 100 == 0 ? "\n" : "");
    spit(transcript(S), text);
    auto r = call("chat_load_history", {{"projectCwd", project_.native()}, {"sessionId", S}});
    ASSERT_TRUE(r["ok"].is_array()) << r.dump().substr(0, 300);
    ASSERT_EQ(r["ok"].size(), 1500u);
    // 1600 - 1500 + 1 = 101: had the empty lines counted towards the 1500, the history would start
    // later. The entries are the lines as strings, without their CR.
    EXPECT_EQ(r["ok"][0], "{\"n\":101}");
    EXPECT_EQ(r["ok"][1499], "{\"n\":1600}");
    // 4 MiB is read whole; one byte more and the tail's first line, usually cut, is dropped.
    std::string big = "F" + std::string(4094, 'y') + "\n";
    for (int i = 1; i < 1024; ++i) big += std::string(4095, 'y') + "\n";
    ASSERT_EQ(big.size(), 4'194'304u);
    spit(transcript(S), big);
    r = call("chat_load_history", {{"projectCwd", project_.native()}, {"sessionId", S}});
    ASSERT_EQ(r["ok"].size(), 1024u);
    // At the limit nothing is dropped: the marked first line is still there.
    EXPECT_EQ(r["ok"][0].get<std::string>()[0], 'F');
    // The extra byte moves the start of the 4 MiB tail onto the F. That line is then complete from
    // F on, but it is dropped all the same, which leaves 1023.
    spit(transcript(S), "z" + big);
    r = call("chat_load_history", {{"projectCwd", project_.native()}, {"sessionId", S}});
    ASSERT_EQ(r["ok"].size(), 1023u);
    EXPECT_EQ(r["ok"][0], std::string(4095, 'y'));
    // A valid id without a transcript is an empty history; only a malformed id is an error.
    r = call("chat_load_history", {{"projectCwd", project_.native()}, {"sessionId", "absent"}});
    EXPECT_EQ(r["ok"], Json::array());
}

TEST_F(Stored, TokenTotalsPerModelAndTheDailyActivityOfClaudeCodesOwnFiles) {
    char today[16];
    const std::time_t now = std::time(nullptr);
    // The date is computed in UTC, and the calls below pass TZ=UTC so that appcore means the same
    // day by today.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    const std::string stamp = std::string(today) + "T12:00:00Z";
    // A second project folder, because the totals cover all projects and not just the current one.
    const fs::path other = home_ / ".claude" / "projects" / "-other";
    fs::create_directories(other);
    // In order: a turn of today, one of 2020, one with neither model nor time, one with zero
    // tokens, one with a negative count, and a user line. Only the first three may show up in the
    // totals.
    spit(transcript(S),
         R"({"type":"assistant","timestamp":")" + stamp + R"(","message":{"model":"claude-opus","usage":{"input_tokens":3,"output_tokens":4}}})" "\n"
         R"({"type":"assistant","timestamp":"2020-01-01T00:00:00Z","message":{"model":"claude-opus","usage":{"input_tokens":10,"cache_read_input_tokens":5}}})" "\n"
         R"({"type":"assistant","message":{"usage":{"output_tokens":7}}})" "\n"
         R"({"type":"assistant","message":{"model":"zero","usage":{"input_tokens":0}}})" "\n"
         R"({"type":"assistant","message":{"model":"bad","usage":{"input_tokens":-1}}})" "\n"
         R"({"type":"user","message":{"model":"claude-opus","usage":{"input_tokens":1000}}})" "\n");
    // Not UTF-8, so there is nothing in it to add up. The next file has valid usage but a suffix
    // in capitals.
    spit(other / "b.jsonl", "\xff\xfe\n");
    spit(other / "c.JSONL", R"({"type":"assistant","message":{"model":"caps","usage":{"input_tokens":1}}})" "\n");
    auto r = call("read_claude_usage", Json::object(), {{"TZ", "UTC"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // Three files lie under projects and two are counted. The totals below have no entry for caps,
    // so nothing was taken from c.JSONL.
    EXPECT_EQ(r["ok"]["session_count"], 2);
    // claude-opus adds up today's 3 and the older 10 to 13 input tokens. The line without a model
    // goes to unknown, and models whose usage is zero or negative get no entry.
    EXPECT_EQ(r["ok"]["all_time"].dump(),
              R"({"claude-opus":{"input_tokens":13,"output_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":5},)"
              R"("unknown":{"input_tokens":0,"output_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})");
    // Only the line stamped today counts; the one without a timestamp is in the all-time totals
    // but not here.
    EXPECT_EQ(r["ok"]["today"].dump(),
              R"({"claude-opus":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})");

    // No stats file exists yet, which gives zeros and empty dates rather than an error.
    auto a = call("read_claude_daily_activity", Json::object(), {{"TZ", "UTC"}});
    EXPECT_EQ(a["ok"].dump(), R"({"today":{"date":"","message_count":0,"session_count":0,"tool_call_count":0},)"
                              R"("all_time":{"date":"","message_count":0,"session_count":0,"tool_call_count":0},"last_computed_date":""})");
    spit(home_ / ".claude" / "stats-cache.json",
         R"({"version":2,"lastComputedDate":"2026-01-03","dailyActivity":[{"date":"2026-01-02","messageCount":5,"sessionCount":1,"toolCallCount":2},)"
         R"({"date":"2026-01-03","messageCount":1}]})");
    a = call("read_claude_daily_activity", Json::object(), {{"TZ", "UTC"}});
    // No entry is dated today, so today gets its date and zeros. All time sums both entries: 5 + 1
    // messages, and the counts the second entry lacks are taken as 0.
    EXPECT_EQ(a["ok"].dump(), std::string(R"({"today":{"date":")") + today + R"(","message_count":0,"session_count":0,"tool_call_count":0},)"
                              R"("all_time":{"date":"","message_count":6,"session_count":1,"tool_call_count":2},"last_computed_date":"2026-01-03"})");
    // Two entries for the same day: today takes the later one, 9, while all time adds both, 5 + 9
    // = 14.
    spit(home_ / ".claude" / "stats-cache.json",
         std::string(R"({"dailyActivity":[{"date":")") + today + R"(","messageCount":5},{"date":")" + today + R"(","messageCount":9}]})");
    a = call("read_claude_daily_activity", Json::object(), {{"TZ", "UTC"}});
    EXPECT_EQ(a["ok"]["today"]["message_count"], 9);
    EXPECT_EQ(a["ok"]["all_time"]["message_count"], 14);
    // An entry without a date adds nothing: its 5 messages are missing even from the all-time sum.
    spit(home_ / ".claude" / "stats-cache.json", R"({"dailyActivity":[{"messageCount":5}]})");
    a = call("read_claude_daily_activity", Json::object(), {{"TZ", "UTC"}});
    EXPECT_EQ(a["ok"]["all_time"]["message_count"], 0);
}

} // namespace stored_it
