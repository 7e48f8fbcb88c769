/*
 * Checks how Codex requests are built, how its answers are read and what is cached between calls.
 * Plain tests feed JSON to the builders and parsers and compare the results, often as compact
 * text, where nulls and key order count. Tests with a server set its behaviour first, by a script
 * or an environment variable, then make the calls and look at the requests it recorded: which
 * methods, how often and with which exact parameters.
 */
#include <gtest/gtest.h>

#include "codex_support.hpp"
#include "common/json.hpp"
#include "engines/codex_commands.hpp"
#include "engines/codex_history.hpp"
#include "engines/codex_models.hpp"
#include "engines/codex_threads.hpp"

using namespace app::engines;
using codex_test::CodexTest;
using nlohmann::json;

namespace {

std::string compact(const json& j) { return common::json::compact(j); }

} // namespace

TEST(CodexThreadParams, CarryTheDialectAndOnlyTheKeysGiven) {
    // Without a model, effort or instructions their keys are left out rather than sent as null.
    // The flag picks both the approval policy and the sandbox: false gives `never` with full
    // access, true gives `on-request` with workspace write. The dialect changes only the spelling
    // of the sandbox word.
    EXPECT_EQ(compact(thread_start_params("/w", std::nullopt, std::nullopt, false, kebab_dialect(), std::nullopt)),
              R"({"approvalPolicy":"never","config":{"project_doc_fallback_filenames":["CLAUDE.md"]},"cwd":"/w","sandbox":"danger-full-access"})");
    EXPECT_EQ(compact(thread_start_params("/w", "gpt-5", "high", true, camel_dialect(), "be brief")),
              R"({"approvalPolicy":"on-request","config":{"project_doc_fallback_filenames":["CLAUDE.md"]},"cwd":"/w","developerInstructions":"be brief","effort":"high","model":"gpt-5","sandbox":"workspaceWrite"})");
    // Spaces around the text are kept as typed.
    EXPECT_EQ(compact(text_input("  hi  ")), R"({"text":"  hi  ","text_elements":[],"type":"text"})");
    EXPECT_EQ(compact(local_image_input("/a b.png")), R"({"path":"/a b.png","type":"localImage"})");
    EXPECT_EQ(compact(tool_output_params("th", "call_1", "out")),
              R"({"input":[],"threadId":"th","toolOutput":{"name":"call_1","namespace":null,"output":"out"}})");
    EXPECT_EQ(compact(turn_interrupt_params("th", "turn-1")), R"({"threadId":"th","turnId":"turn-1"})");
}

TEST(CodexThreadParams, ThreadAnswersNeedTheirIds) {
    // Each answer supplies what the one before lacked, which shows the order of the checks:
    // `thread`, then its `id`, then its `sessionId`. An id that is the number 3 is refused like a
    // missing one.
    EXPECT_EQ(parse_thread_start_response(json::object()).error(), common::Error::upstream("thread/start response missing 'thread'"));
    EXPECT_EQ(parse_thread_start_response(json::parse(R"({"thread":{"id":3}})")).error(), common::Error::upstream("thread.id missing or not a string"));
    EXPECT_EQ(parse_thread_start_response(json::parse(R"({"thread":{"id":"a"}})")).error(), common::Error::upstream("thread.sessionId missing or not a string"));
    EXPECT_EQ(parse_thread_start_response(json::parse(R"({"thread":{"id":"a","sessionId":"s"}})"))->session_id, "s");
}

TEST_F(CodexTest, TheCamelDialectIsTriedOnceTheKebabOneIsRefused) {
    ::setenv("FAKE_CODEX_DIALECT", "camel", 1);
    std::filesystem::create_directories(dir_ / ".claude");
    // The instructions are what stands before the marker line, trimmed at both ends: here the
    // blank line, the indent and the line break go, and `Mes règles.` is left.
    test_support::spit(dir_ / ".claude" / "CLAUDE.md", "\n  Mes règles.\n<!-- KESTRUNE_AGENT_BRIEF_BEGIN -->\nla marque\n");
    auto& server = make_server();
    auto client = server.ensure_started(shell);
    ASSERT_TRUE(client);
    auto outcome = start_or_resume(*client, "/w", "gpt-test", std::nullopt, false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->resumed);
    EXPECT_EQ(outcome->dialect, camel_dialect());
    // The kebab start took id 2 and was refused; the camel one took id 3 and was accepted. The
    // recorded request below is the second, with `dangerFullAccess` and the trimmed instructions.
    EXPECT_EQ(count_method("thread/start"), 2u);
    EXPECT_TRUE(recorded(
        R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"never","config":{"project_doc_fallback_filenames":["CLAUDE.md"]},"cwd":"/w","developerInstructions":"Mes règles.","model":"gpt-test","sandbox":"dangerFullAccess"}})"));
}

TEST_F(CodexTest, AKebabAppServerGetsOneThreadStartAndNoInstructionsFromABareBrief) {
    std::filesystem::create_directories(dir_ / ".claude");
    // Nothing stands before the marker, so the request must have no `developerInstructions` key at
    // all, not an empty one.
    test_support::spit(dir_ / ".claude" / "CLAUDE.md", "<!-- KESTRUNE_AGENT_BRIEF_BEGIN -->\nla marque\n");
    auto& server = make_server();
    auto client = server.ensure_started(shell);
    ASSERT_TRUE(client);
    auto outcome = start_or_resume(*client, "/w", std::nullopt, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->dialect, kebab_dialect());
    // The first spelling was accepted, so no second start follows.
    EXPECT_EQ(count_method("thread/start"), 1u);
    EXPECT_TRUE(recorded(
        R"({"id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","config":{"project_doc_fallback_filenames":["CLAUDE.md"]},"cwd":"/w","sandbox":"workspace-write"}})"));
}

TEST_F(CodexTest, AResumeOfAnUnknownThreadStartsFresh) {
    ::setenv("FAKE_CODEX_RESUME", "unknown", 1);
    auto& server = make_server();
    auto client = server.ensure_started(shell);
    ASSERT_TRUE(client);
    // The old thread is asked for first. The server does not know it, so a new one is started and
    // `resumed` is false even though an id was given.
    auto outcome = start_or_resume(*client, "/w", std::nullopt, std::nullopt, false, "old-thread");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->resumed);
    // A resume carries the thread id alone; the folder, policy and sandbox go with a start.
    EXPECT_TRUE(recorded(R"({"id":2,"method":"thread/resume","params":{"threadId":"old-thread"}})"));
    EXPECT_EQ(count_method("thread/start"), 1u);
    ::unsetenv("FAKE_CODEX_RESUME");
}

TEST_F(CodexTest, OtherResumeAndStartErrorsComeBackUnchanged) {
    // Neither the word `unknown` in a resume error nor the code -32600 on a start is enough for a
    // second attempt. The first error is not about an unknown thread, and the second is not about
    // the sandbox spelling.
    script("expect thread/resume\nerror -32600 unknown error in the store\nexpect thread/start\nerror -32600 disk full\n"
           "expect thread/resume\nreply {\"thread\":{\"id\":\"t\"}}\n");
    auto& server = make_server();
    auto client = server.ensure_started(shell);
    ASSERT_TRUE(client);
    EXPECT_EQ(start_or_resume(*client, "/w", std::nullopt, std::nullopt, false, "t").error(), common::Error::upstream("unknown error in the store"));
    EXPECT_EQ(start_or_resume(*client, "/w", std::nullopt, std::nullopt, false, std::nullopt).error(), common::Error::upstream("disk full"));
    // This resume is answered, but without a session id. That is reported as a broken answer, not
    // taken as a reason to start fresh.
    EXPECT_EQ(start_or_resume(*client, "/w", std::nullopt, std::nullopt, false, "t").error(), common::Error::upstream("thread.sessionId missing or not a string"));
    // The one start belongs to the second call, so neither failed resume led to another.
    EXPECT_EQ(count_method("thread/start"), 1u);
}

TEST_F(CodexTest, ATimedOutThreadStartIsNotADialectRefusal) {
    script("expect thread/start\nhang\n");
    auto& server = make_server();
    auto client = server.ensure_started(shell);
    ASSERT_TRUE(client);
    // The short limit of 100 ms replaces the default one and shows up in the message as 0.1 s.
    auto outcome = start_or_resume(*client, "/w", std::nullopt, std::nullopt, false, std::nullopt, std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.error(), common::Error::upstream("CODEX_TIMEOUT: thread/start sans réponse après 0.1 s"));
    // Silence says nothing about the dialect, so the camel spelling is not tried after a timeout.
    EXPECT_EQ(count_method("thread/start"), 1u);
}

TEST_F(CodexTest, TheCachedDialectBelongsToOneVersion) {
    const auto file = dir_ / "codex-dialect.json";
    test_support::spit(file, R"({"version":"0.169.0","dialect":"camel","decided_ms":1})");
    EXPECT_EQ(load_cached_dialect(dir_, "0.169.0"), camel_dialect());
    // The same file, asked for another version, counts as no decision.
    EXPECT_EQ(load_cached_dialect(dir_, "0.170.0"), std::nullopt);
    // Each text has one defect: no `decided_ms`, a dialect of neither kind, a key given twice, or
    // no JSON at all. All of them read as no cached dialect, and none as an error.
    for (const char* text : {R"({"version":"0.169.0","dialect":"camel"})", R"({"version":"0.169.0","dialect":"snake","decided_ms":1})",
                             R"({"version":"0.169.0","version":"0.169.0","dialect":"kebab","decided_ms":1})", "not json"}) {
        test_support::spit(file, text);
        EXPECT_EQ(load_cached_dialect(dir_, "0.169.0"), std::nullopt) << text;
    }
}

TEST_F(CodexTest, ModelsAreCachedPerCodexVersion) {
    // The server's callback reads this variable by reference, so an assignment further down
    // changes the version it reports without a new server.
    std::optional<std::string> version = "1.0";
    auto& server = make_server({.codex_version = [&] { return version; }});
    auto first = codex_models(shell, server);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 1u);
    // Parsing the text again into `nlohmann::json` sorts the keys, so the comparison does not
    // depend on the order in which `to_json` writes them.
    EXPECT_EQ(compact(json::parse(common::json::compact(to_json((*first)[0])))),
              R"({"defaultReasoningEffort":null,"displayName":"GPT Test","id":"gpt-test","inputModalities":["text","image"],"isDefault":true,"supportedReasoningEfforts":["low"]})");
    const auto cache = test_support::slurp(root() / "codex-models.json");
    EXPECT_EQ(cache.find(R"("version": "1.0")"), cache.find("\"version\""));
    // The version is unchanged, so this call is served from the cache and the count stays at 1.
    EXPECT_TRUE(codex_models(shell, server));
    EXPECT_EQ(count_method("model/list"), 1u);
    // A new version makes the cached list stale, so the server is asked again and the count goes
    // to 2.
    version = "1.1";
    EXPECT_TRUE(codex_models(shell, server));
    EXPECT_EQ(count_method("model/list"), 2u);
    // With no known version there is nothing to tie a cached list to. Both calls below ask the
    // server, which takes the count from 2 to 4, and neither writes the file; it is removed first
    // so that the last check can show this.
    std::filesystem::remove(root() / "codex-models.json");
    version.reset();
    EXPECT_TRUE(codex_models(shell, server));
    EXPECT_TRUE(codex_models(shell, server));
    EXPECT_EQ(count_method("model/list"), 4u);
    EXPECT_FALSE(std::filesystem::exists(root() / "codex-models.json"));
}

TEST(CodexModelList, EntriesAreReducedToWhatThePickerShows) {
    // The entry without an id is dropped, so two of three remain. The first has no display name
    // and takes its id instead, and its efforts, given as plain strings, are not taken over. In
    // the second, the 3 among the input modalities is skipped.
    auto models = parse_model_list(json::parse(R"({"data":[{"id":"a","supportedReasoningEfforts":["low","high"],"inputModalities":[]},
        {"displayName":"no id"},{"id":"b","displayName":"B","defaultReasoningEffort":"medium","inputModalities":["text",3]}]})"));
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].display_name, "a");
    EXPECT_TRUE(models[0].supported_reasoning_efforts.empty());
    EXPECT_TRUE(models[0].input_modalities.empty());
    EXPECT_EQ(models[1].default_reasoning_effort, "medium");
    EXPECT_EQ(models[1].input_modalities, std::vector<std::string>{"text"});
    // An answer without `data` gives an empty list, not an error.
    EXPECT_TRUE(parse_model_list(json::object()).empty());
}

TEST(CodexHistory, TurnsBecomeRows) {
    // The first turn gives three rows: its two texts become one user row, the image and the
    // reasoning give nothing, and the agent message without text still gets an empty row. The
    // second gives one, as its item without a type is skipped. The third has no items and gives
    // none, so 3 + 1 + 0 = 4.
    auto rows = parse_thread_read(json::parse(R"({"thread":{"turns":[
        {"startedAt":10,"items":[{"type":"userMessage","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},
                                 {"type":"reasoning","text":"x"},{"type":"agentMessage"},{"type":"commandExecution","id":"c1","command":"ls"}]},
        {"startedAt":1.5,"items":[{"type":"agentMessage","text":"done"},{"text":"no type"}]},
        {"startedAt":3}]}})"));
    ASSERT_EQ(rows.size(), 4u);
    // The texts are joined by a line break, and a start of 10 seconds becomes 10000 ms.
    EXPECT_EQ(compact(json::parse(common::json::compact(to_json(rows[0])))),
              R"({"kind":"user","text":"a\nb","toolId":null,"toolInput":null,"toolName":null,"tsMs":10000})");
    EXPECT_EQ(rows[1].kind, "assistant");
    EXPECT_EQ(rows[1].text, "");
    // A command run is shown as the tool `Bash`, with the command as its input.
    EXPECT_EQ(rows[2].tool_name, "Bash");
    EXPECT_EQ(rows[2].tool_input, "ls");
    // A start of 1.5 is not a whole number and reads as 0, not as 1500.
    EXPECT_EQ(rows[3].ts_ms, 0);
    // The entry whose id is the number 5 is dropped. In the others a missing preview becomes
    // empty, a time of 2 becomes 2000 ms, and 1.5 again reads as 0.
    auto list = parse_thread_list(json::parse(R"({"data":[{"id":"t1","updatedAt":2},{"id":5,"preview":"p"},{"id":"t2","preview":"p","updatedAt":1.5}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].preview, "");
    EXPECT_EQ(list[0].updated_at_ms, 2000);
    EXPECT_EQ(list[1].updated_at_ms, 0);
}

// What the app said in the chat (Codex's error words) stands after its turn's rows when read
// back, and at the end when its turn is not read back.
TEST(CodexHistory, LinesTheAppSaidStandAfterTheirTurn) {
    const auto thread = json::parse(R"({"thread":{"turns":[
        {"id":"u1","startedAt":10,"items":[{"type":"userMessage","content":[{"type":"text","text":"a"}]}]},
        {"id":"u2","startedAt":20,"items":[{"type":"userMessage","content":[{"type":"text","text":"b"}]},{"type":"agentMessage","text":"c"}]},
        {"id":"u3","startedAt":30}]}})");
    // `u1` has two lines, which must keep their order though another stands between them here.
    // `gone` matches no turn, and `u3` is a turn without items, which still places its line.
    const std::vector<app::engines::SaidLine> said{{"u1", "Codex: one"}, {"gone", "Codex: lost"}, {"u1", "Codex: two"}, {"u3", "Codex: three"}};
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : parse_thread_read(thread, said)) got.emplace_back(r.kind, r.text);
    const std::vector<std::pair<std::string, std::string>> want{{"user", "a"},           {"notice", "Codex: one"}, {"notice", "Codex: two"},
                                                                {"user", "b"},           {"assistant", "c"},       {"notice", "Codex: three"},
                                                                {"notice", "Codex: lost"}};
    EXPECT_EQ(got, want);
    // The line without a turn takes the time of the last one, 30 s, and so does not sort before
    // the rows above it.
    EXPECT_EQ(parse_thread_read(thread, said).back().ts_ms, 30000);
    // With no turns read back, all four lines are still returned.
    EXPECT_EQ(parse_thread_read(json::object(), said).size(), said.size());
}

TEST_F(CodexTest, EngineInfoAndQuotaComeFromTheAppServer) {
    std::filesystem::create_directories(root());
    // Written before the server is made, for the version it will report, so that the dialect below
    // can come from the cache.
    test_support::spit(root() / "codex-dialect.json", R"({"version":"0.169.0","dialect":"camel","decided_ms":1})");
    auto& server = make_server({.codex_version = [] { return std::optional<std::string>("0.169.0"); }});
    auto info = codex_engine_info(shell, server);
    const std::string text = common::json::compact(to_json(info));
    // The text is cut before `probedMs`, whose value is not compared.
    EXPECT_EQ(text.substr(0, text.find(",\"probedMs\"")), R"({"installed":true,"loggedIn":false,"version":"0.169.0","dialect":"camel","detail":null)");
    ::setenv("PATH", "/nonexistent", 1);
    // PATH now leads to no program. The callback still gives a version and the cached file still
    // matches it, yet neither may be reported for an engine that is not installed.
    AppServerProcess other({.codex_version = [] { return std::optional<std::string>("0.169.0"); }});
    auto missing = codex_engine_info(shell, other);
    EXPECT_FALSE(missing.installed);
    EXPECT_EQ(missing.version, std::nullopt);
    EXPECT_EQ(missing.dialect, std::nullopt);
}
