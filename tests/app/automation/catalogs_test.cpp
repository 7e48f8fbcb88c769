// Workflows with their run logs, variables and engine secrets, over a private HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "automation/secrets.hpp"
#include "automation/variables.hpp"
#include "automation/workflows.hpp"

namespace catalogs_t {

namespace fs = std::filesystem;
namespace workflows = app::automation::workflows;
namespace variables = app::automation::variables;
namespace secrets = app::automation::secrets;
using test_support::slurp;
using test_support::spit;

using Catalogs = app_test::HomeTest;

// ^wf-[0-9]+-[0-9a-f]{32}$
bool workflow_id_shape(std::string_view id) {
    if (!id.starts_with("wf-")) return false;
    id.remove_prefix(3);
    const auto dash = id.find('-');
    // Takes the id without its prefix. For "17-" followed by 32 digits, dash is 2 and the size 35,
    // so 35 - 2 - 1 gives 32. A dash at 0 would mean that the number is empty.
    if (dash == 0 || dash == std::string_view::npos || id.size() - dash - 1 != 32) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Before the dash only decimal digits pass, after it only decimal digits and lowercase a
        // to f. At the dash itself both conditions are false, so it passes; a second dash further
        // on is refused.
        if (i < dash ? !(c >= '0' && c <= '9') : i > dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Reduces each run to its id, with a "+" when ended_ms is set, so one list of strings checks the
// order, the merging and which record won.
std::vector<std::string> ids(const std::vector<workflows::WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.run_id + (r.ended_ms ? "+" : ""));
    return out;
}

// Runs are sorted by started_ms, latest first: 9, 7, 5 gives b, c, a. Equal times fall back to the
// run id, which is why y precedes z in the last case although z is logged first.
TEST(WorkflowRuns, OneRunPerIdTheEndedOneWinningNewestFirst) {
    const struct {
        const char* log;
        std::vector<std::string> listed;
    } cases[] = {
        {R"({"run_id":"a","workflow_id":"w","started_ms":5,"status":"s"}
{"run_id":"b","workflow_id":"w","started_ms":9,"status":"s"}
{"run_id":"c","workflow_id":"w","started_ms":7,"status":"s"})",
         {"b", "c", "a"}},
        // unended then ended, and ended then unended: listed once, ended
        {R"({"run_id":"a","workflow_id":"w","started_ms":1,"status":"running"}
{"run_id":"a","workflow_id":"w","started_ms":1,"ended_ms":2,"status":"done"}
{"run_id":"b","workflow_id":"w","started_ms":1,"ended_ms":3,"status":"done"}
{"run_id":"b","workflow_id":"w","started_ms":1,"status":"running"})",
         {"a+", "b+"}},
        // a damaged line, a line without status, a blank line and CRLF: the others list
        {"{\"run_id\":\"z\",\"workflow_id\":\"w\",\"started_ms\":3,\"status\":\"s\"}\r\n{\"run_id\":\"x\",\"work\n"
         "{\"run_id\":\"q\",\"workflow_id\":\"w\",\"started_ms\":3}\n\n"
         "{\"run_id\":\"y\",\"workflow_id\":\"w\",\"started_ms\":3,\"status\":\"s\"}\n",
         {"y", "z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(workflows::runs_of(c.log)), c.listed) << c.log;
}

TEST_F(Catalogs, WorkflowIdsAreFreshAndNeverBecomeAPathOutsideTheirFolder) {
    auto a = workflows::create("a", "", "p", {"t", "t"});
    auto b = workflows::create("b", "", "p", {});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(workflow_id_shape(a->id)) << a->id;
    EXPECT_NE(a->id, b->id);
    // The length given for "a\0b" keeps the zero byte and the b in the string; built from the
    // literal alone it would end at "a" and be an ordinary id.
    for (std::string bad : {std::string("../x"), std::string(".."), std::string("."), std::string(), std::string("a/b"), std::string("a\0b", 3)}) {
        const workflows::WorkflowRun run{.run_id = "r", .workflow_id = bad, .started_ms = 1, .status = "s"};
        EXPECT_FALSE(workflows::append_run(run)) << bad;
        EXPECT_FALSE(workflows::list_runs(bad)) << bad;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    // An empty id or "." joined to the workflows folder would put the log directly in it, outside
    // any one workflow's own folder.
    EXPECT_FALSE(fs::exists(root() / "workflows" / "runs.jsonl"));
    ASSERT_TRUE(workflows::append_run({.run_id = "r", .workflow_id = a->id, .started_ms = 1, .status = "s"}));
    // One run is one line closed by a newline, which is what lets runs be appended. Optional
    // fields that are not set are written as null, not left out.
    EXPECT_EQ(slurp(root() / "workflows" / a->id / "runs.jsonl"),
              R"({"run_id":"r","workflow_id":")" + a->id +
                  R"(","started_ms":1,"ended_ms":null,"target_session_id":null,"target_project_id":null,"prompt":"","status":"s"})"
                  "\n");
    // Removing a workflow takes its folder and run log along. Listing its runs afterwards gives an
    // empty list, while removing it a second time is a not_found error.
    ASSERT_TRUE(workflows::remove(a->id));
    EXPECT_FALSE(fs::exists(root() / "workflows" / a->id));
    EXPECT_TRUE(workflows::list_runs(a->id)->empty());
    EXPECT_EQ(workflows::remove(a->id).error(), common::Error::not_found("no workflow " + a->id));
}

TEST_F(Catalogs, AnUpdateChangesOnlyWhatIsGivenAndAnUnreadableCatalogIsNeverRewritten) {
    auto w = workflows::create("a", "d", "p", {"x"});
    ASSERT_TRUE(w);
    auto same = workflows::update(w->id, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->tags, std::vector<std::string>{"x"});
    EXPECT_EQ(same->created_ms, w->created_ms);
    // An empty list of tags differs from no list: the first clears the tags, the second, as in the
    // update above, leaves them alone.
    auto cleared = workflows::update(w->id, {.tags = std::vector<std::string>{}});
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->tags.empty());
    EXPECT_EQ(cleared->name, "a");
    // This is valid JSON, but the entry has no prompt. Creating must fail here, because saving a
    // catalog that was not read would lose the entry already in the file.
    spit(root() / "workflows.json", R"([{"id":"i","name":"n"}])");
    EXPECT_EQ(workflows::create("b", "", "p", {}).error(), common::Error::unreadable("parse workflows.json: missing field `prompt`"));
    EXPECT_EQ(slurp(root() / "workflows.json"), R"([{"id":"i","name":"n"}])");
    // A file of nothing but whitespace counts as an empty catalog, not as a damaged one.
    spit(root() / "workflows.json", " \n ");
    EXPECT_TRUE(workflows::load_catalog()->empty());
    // Only id, name and prompt are given; the others are filled in as an empty description, no
    // tags and times of 0.
    spit(root() / "workflows.json", R"([{"id":"i","name":"n","prompt":"p"}])");
    auto loaded = workflows::load_catalog();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(workflows::to_json((*loaded)[0]).dump(),
              R"({"id":"i","name":"n","description":"","prompt":"p","tags":[],"created_ms":0,"updated_ms":0})");
}

TEST_F(Catalogs, VariablesListInByteOrderWhileTheFileKeepsCreationOrder) {
    // Uppercase letters come before lowercase ones in byte order, so the listing is C, a, b, while
    // the file holds b, a, C as they were set.
    for (const char* k : {"b", "a", "C"}) ASSERT_TRUE(variables::set(k, "v", std::nullopt));
    std::vector<std::string> listed, stored;
    const auto by_key = variables::list();
    const auto in_file = variables::load_catalog();
    ASSERT_TRUE(by_key && in_file);
    for (const auto& v : *by_key) listed.push_back(v.key);
    for (const auto& v : *in_file) stored.push_back(v.key);
    EXPECT_EQ(listed, (std::vector<std::string>{"C", "a", "b"}));
    EXPECT_EQ(stored, (std::vector<std::string>{"b", "a", "C"}));
}

TEST_F(Catalogs, AVariableKeepsItsDescriptionUnlessOneIsGiven) {
    ASSERT_TRUE(variables::set("k", "1", "about k"));
    auto kept = variables::set("k", "2", std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, "2");
    EXPECT_EQ(kept->description, "about k");
    // An empty description is a given one and replaces the old text; only nullopt keeps it.
    EXPECT_EQ(variables::set("k", "3", "")->description, "");
    // Spaces around a key belong to it: " k " is stored beside "k", making two variables. A key of
    // spaces alone is refused as empty.
    ASSERT_TRUE(variables::set(" k ", "spaced", std::nullopt));
    EXPECT_EQ(variables::load_catalog()->size(), 2u);
    // Taken before the two refused calls, to show that neither of them touches the file.
    const std::string before = slurp(root() / "variables.json");
    EXPECT_EQ(variables::set("   ", "x", std::nullopt).error(), common::Error::invalid("key cannot be empty"));
    EXPECT_EQ(variables::remove("nope").error(), common::Error::not_found("no variable nope"));
    EXPECT_EQ(slurp(root() / "variables.json"), before);
}

TEST_F(Catalogs, ASecretIsStoredTrimmedInAPrivateFileBesideTheOtherEntries) {
    fs::create_directories(root());
    spit(root() / "secrets.json", R"({"other":"kept","xai_api_key":"old"})");
    ::chmod((root() / "secrets.json").c_str(), 0644);
    ASSERT_TRUE(secrets::set("xai_api_key", "  sk-test-1\n"));
    // The file was opened up to 0644 above, so 0600 here shows that set tightens the mode of an
    // existing file, not just of one it creates.
    EXPECT_EQ(test_support::mode_of(root() / "secrets.json"), 0600u);
    EXPECT_EQ(slurp(root() / "secrets.json"), "{\n  \"other\": \"kept\",\n  \"xai_api_key\": \"sk-test-1\"\n}");
    EXPECT_TRUE(secrets::status().at("xai_api_key"));
    // A value that is empty once trimmed removes the entry, and status then reports the secret as
    // not set. The other entry stays.
    ASSERT_TRUE(secrets::set("xai_api_key", "   "));
    EXPECT_FALSE(secrets::status().at("xai_api_key"));
    EXPECT_EQ(slurp(root() / "secrets.json"), "{\n  \"other\": \"kept\"\n}");
    const std::string before = slurp(root() / "secrets.json");
    // Secret names are matched with their case, so the uppercase form is unknown and nothing is
    // written.
    EXPECT_EQ(secrets::set("XAI_API_KEY", "x").error(), common::Error::invalid("unknown secret: XAI_API_KEY"));
    EXPECT_EQ(slurp(root() / "secrets.json"), before);
}

TEST_F(Catalogs, AnUnparsableSecretsFileIsSetAsideBeforeTheNewOneIsWritten) {
    fs::create_directories(root());
    // The text is well-formed JSON; what makes it unreadable is a number where the secret should
    // be a string.
    const std::string damaged = R"({"xai_api_key": 42, "other": "precious"})";
    spit(root() / "secrets.json", damaged);
    // Asking for the status of a damaged file answers that the secret is not set, rather than
    // failing.
    EXPECT_FALSE(secrets::status().at("xai_api_key"));
    ASSERT_TRUE(secrets::set("xai_api_key", "sk-new"));
    // The new file starts from nothing: the "other" entry is not carried over and survives only in
    // the copy set aside.
    EXPECT_EQ(slurp(root() / "secrets.json"), "{\n  \"xai_api_key\": \"sk-new\"\n}");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().native().starts_with("secrets.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), damaged);
    // The copy can still hold secrets, so it must be as private as the file itself.
    EXPECT_EQ(test_support::mode_of(aside[0]), 0600u);
}

} // namespace catalogs_t
