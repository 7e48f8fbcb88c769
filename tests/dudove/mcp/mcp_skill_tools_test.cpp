// skill_write and skill_patch through the tool-call frame, against a loopback stand-in of the
// daemon's API.
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "common/json.hpp"
#include "mcp/api_client.hpp"
#include "mcp/tools.hpp"
#include "service/service.hpp"
#include "skills/names.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using test_support::ApiStub;

class McpSkillTools : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        auto created = store::create(home_, {"Ana", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(created);
        id_ = created->id;
        ASSERT_TRUE(service::write_info(home_, {stub_.port(), "tok", "2.8.117", 1}));
    }
    std::pair<std::string, bool> run(std::string_view tool, Json args, mcp::Profile profile = mcp::Profile::Full) {
        Json result = mcp::call_tool(home_, id_, profile, Json{{"arguments", std::move(args)}, {"name", tool}});
        EXPECT_EQ(result.at("content").size(), 1u) << result.dump();
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }

    ApiStub stub_;
    std::string id_;
};

TEST_F(McpSkillTools, WriteAndPatchSendTheirTextsWithTheCallerAsAuthor) {
    stub_.answer(200, R"({"action":"created","archived_ms":null,"bytes":512,"name":"demo"})");
    // An "author" among the arguments is not the caller's to choose.
    EXPECT_EQ(run("skill_write", Json{{"author", "mallory"}, {"content", "---\nname: demo\n---\n"}, {"name", "demo"}}),
              std::pair(std::string("skill demo : created (512 octets)"), false));
    stub_.answer(200, R"({"action":"patched","bytes":0})");
    EXPECT_EQ(run("skill_patch", Json{{"name", "demo-2"}, {"new", "b"}, {"old", "a"}}, mcp::Profile::Review),
              std::pair(std::string("skill demo-2 : patched (0 octets)"), false));

    auto seen = stub_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/skills/demo");
    EXPECT_EQ(seen[0].body, R"({"author":")" + id_ + R"(","content":"---\nname: demo\n---\n"})");
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].target, "/skills/demo-2");
    EXPECT_EQ(seen[1].body, R"({"author":")" + id_ + R"(","new":"b","old":"a"})");
}

TEST_F(McpSkillTools, MissingOrOddReplyMembersReadAsWrittenAndZero) {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "skill demo : écrit (0 octets)"},
        {"[]", "skill demo : écrit (0 octets)"},
        {R"({"action":7,"bytes":-1})", "skill demo : écrit (0 octets)"},
        {R"({"action":"updated","bytes":1.5})", "skill demo : updated (0 octets)"},
        {R"({"action":"updated","bytes":"512"})", "skill demo : updated (0 octets)"},
        {R"({"action":"","bytes":18446744073709551615})", "skill demo :  (18446744073709551615 octets)"},
    };
    for (const auto& [reply, text] : cases) {
        stub_.answer(200, reply);
        EXPECT_EQ(run("skill_write", Json{{"content", "x"}, {"name", "demo"}}), std::pair(text, false)) << reply;
    }
}

TEST_F(McpSkillTools, BadArgumentsAreRefusedBeforeAnyRequest) {
    const std::string bad_name = skills::validate_name("Demo").error().text;
    struct Case {
        std::string_view tool;
        Json args;
        std::string text;
    } cases[] = {
        {"skill_write", nullptr, "argument manquant: name"},
        {"skill_write", Json{{"name", 5}, {"content", "x"}}, "argument manquant: name"},
        // The name is checked before the other arguments are read.
        {"skill_write", Json{{"name", "Demo"}}, bad_name},
        {"skill_patch", Json{{"name", "Demo"}, {"old", "a"}, {"new", "b"}}, bad_name},
        {"skill_write", Json{{"name", "demo"}, {"content", nullptr}}, "argument manquant: content"},
        {"skill_patch", Json{{"name", "demo"}}, "argument manquant: old"},
        {"skill_patch", Json{{"name", "demo"}, {"old", "a"}}, "argument manquant: new"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.tool, c.args), std::pair(c.text, true)) << c.args.dump();
    // Names that would leave their segment of the path.
    for (std::string_view hostile : {"../approvals/x", "a/b", "x?y", ""}) {
        EXPECT_FALSE(mcp::safe_segment(hostile));
        for (std::string_view tool : {"skill_write", "skill_patch"}) {
            auto [text, error] = run(tool, Json{{"content", "x"}, {"name", hostile}, {"new", "b"}, {"old", "a"}});
            EXPECT_EQ(text, skills::validate_name(hostile).error().text);
            EXPECT_TRUE(error);
        }
    }
    EXPECT_EQ(stub_.connections(), 0);
}

TEST_F(McpSkillTools, TheDaemonsRefusalReachesTheAgentUnchanged) {
    stub_.answer(422, R"({"error":"frontmatter YAML obligatoire"})");
    EXPECT_EQ(run("skill_write", Json{{"content", "x"}, {"name", "demo"}}),
              std::pair(std::string("refusé (422) : frontmatter YAML obligatoire"), true));
    std::filesystem::remove(home_.root / "dudove.json");
    EXPECT_EQ(run("skill_patch", Json{{"name", "demo"}, {"new", "b"}, {"old", "a"}}),
              std::pair(std::string("dudove ne tourne pas (dudove.json absent ou illisible)"), true));
    EXPECT_EQ(stub_.connections(), 1);
}

} // namespace
