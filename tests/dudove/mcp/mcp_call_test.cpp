/*
 * Runs single tool calls through mcp::call_tool and compares the result's text and error flag with
 * what the caller should read. The fixture creates an agent in its home first, so the memory tests
 * can also read the file a call left behind. Refusals come back as ordinary results flagged as
 * errors, and the captured log shows how far a refused call got. The last two tests need no agent
 * and call the result builders directly.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "mcp/tools.hpp"
#include "store/memory.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove;
using common::json::Json;

Json call(std::string_view name, Json args) { return Json{{"arguments", std::move(args)}, {"name", name}}; }

// The result's one text, and whether it is flagged as an error.
std::pair<std::string, bool> text_of(const Json& result) {
    EXPECT_EQ(result.at("content").size(), 1u) << result.dump();
    return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
}

class McpCall : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the agent would be created in a home that may not be ready.
        if (HasFatalFailure()) return;
        auto created = store::create(home_, {"Ana", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(created);
        id_ = created->id;
    }

    std::pair<std::string, bool> run(const Json& params, mcp::Profile profile = mcp::Profile::Full) {
        return text_of(mcp::call_tool(home_, id_, profile, params));
    }
    std::string memory_file() const { return test_support::slurp(home_.agent_dir(id_) / "MEMORY.md"); }

    std::string id_;
};

TEST_F(McpCall, TheFrameChecksAgentProfileAndName) {
    test_support::LogCapture logs;
    struct Case {
        std::string_view name;
        Json params;
        mcp::Profile profile;
        std::string text;
    };
    // Under Review a name off its list reads as unavailable, even an empty one, while Full and
    // Task report it as unknown. Null params and a missing name both count as an empty name, hence
    // the two texts that stop after the colon.
    const Case cases[] = {
        {"no params under full", nullptr, mcp::Profile::Full, "outil inconnu: "},
        {"no name under review", Json::object(), mcp::Profile::Review, "outil indisponible ici : "},
        {"outside the review profile", call("set_avatar", Json::object()), mcp::Profile::Review,
         "outil indisponible ici : set_avatar"},
        {"unknown name", call("Memory_add", Json::object()), mcp::Profile::Task, "outil inconnu: Memory_add"},
        {"no arguments reach the handler as null", Json{{"name", "memory_add"}}, mcp::Profile::Review,
         "argument manquant: target"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.params, c.profile), std::pair(c.text, true)) << c.name;
    // Refused calls are logged too, one line per call in table order, which is why logged[2] below
    // is the set_avatar case.
    EXPECT_EQ(logs.count("mcp tools/call"), 5u) << logs.text();
    auto refused = logs.matching("mcp: outil hors profil refusé");
    ASSERT_EQ(refused.size(), 2u) << logs.text();
    EXPECT_NE(refused[1].find("tool=\"set_avatar\""), std::string::npos) << refused[1];
    auto logged = logs.matching("mcp tools/call");
    EXPECT_NE(logged[2].find("profile=\"Review\""), std::string::npos) << logged[2];
}

TEST_F(McpCall, AGoneAgentIsRefusedBeforeTheProfile) {
    test_support::LogCapture logs;
    const std::string gone = "zed";
    for (auto profile : {mcp::Profile::Full, mcp::Profile::Review}) {
        // The empty arguments would give `argument manquant: target` if the handler ran. Getting
        // the store's own error text shows that the agent lookup comes first.
        auto [text, error] = text_of(mcp::call_tool(home_, gone, profile, call("memory_add", Json::object())));
        EXPECT_EQ(text, store::get(home_, gone).error().text);
        EXPECT_TRUE(error);
    }
    EXPECT_EQ(logs.count("mcp: identifiant d'agent refusé"), 2u) << logs.text();
    EXPECT_EQ(logs.count("mcp tools/call"), 0u) << logs.text();
}

TEST_F(McpCall, MemoryToolsChangeTheFilesUnderEveryProfile) {
    // The count covers the characters of the entries plus the separator between them: 4 for
    // `note`, 4 + 3 + 4 = 11 once `deux` is added, 12 when `deux` becomes `trois`. Removing that
    // entry takes its separator along, which brings the count back to 4.
    EXPECT_EQ(run(call("memory_add", {{"target", "memory"}, {"text", "note"}})),
              std::pair(std::string("ok — 4/2200 caractères, 1 entrées"), false));
    EXPECT_EQ(memory_file(), "note");
    // A target may also be an object whose one key is the target's name and whose value is null.
    EXPECT_EQ(run(call("memory_add", {{"target", Json{{"memory", nullptr}}}, {"text", "deux"}}), mcp::Profile::Task),
              std::pair(std::string("ok — 11/2200 caractères, 2 entrées"), false));
    EXPECT_EQ(run(call("memory_patch", {{"target", "memory"}, {"old", "deux"}, {"new", "trois"}}), mcp::Profile::Review),
              std::pair(std::string("ok — 12/2200 caractères, 2 entrées"), false));
    // The user target has its own limit and its own count. `Léa` is 3 characters but 4 bytes in
    // UTF-8, so a byte count would fail here.
    EXPECT_EQ(run(call("memory_add", {{"target", "user"}, {"text", "Léa"}})),
              std::pair(std::string("ok — 3/1375 caractères, 1 entrées"), false));
    EXPECT_EQ(run(call("memory_remove", {{"target", "memory"}, {"match", "tro"}})),
              std::pair(std::string("ok — 4/2200 caractères, 1 entrées"), false));
    EXPECT_EQ(memory_file(), "note");
}

TEST_F(McpCall, MemoryToolsRefuseBadArgumentsAndChangeNothing) {
    // Both entries contain `chat`, which makes the match in the table below ambiguous.
    ASSERT_TRUE(memory::add(home_.agent_dir(id_), memory::Target::Memory, "chat noir"));
    ASSERT_TRUE(memory::add(home_.agent_dir(id_), memory::Target::Memory, "chat blanc"));
    const std::string before = memory_file();
    struct Case {
        std::string_view name;
        Json params;
        std::string text;
    };
    // A null target reads as a missing one, while a wrong type or case gets the list of accepted
    // values. In the object form a value other than null is refused. memory_patch names just the
    // first argument it lacks, old before new.
    const Case cases[] = {
        {"target missing", call("memory_add", {{"text", "x"}}), "argument manquant: target"},
        {"target null", call("memory_add", {{"target", nullptr}, {"text", "x"}}), "argument manquant: target"},
        {"target in capitals", call("memory_add", {{"target", "MEMORY"}, {"text", "x"}}),
         "target doit être memory ou user"},
        {"target a number", call("memory_remove", {{"target", 1}, {"match", "x"}}), "target doit être memory ou user"},
        {"target object with a value", call("memory_add", {{"target", Json{{"memory", 1}}}, {"text", "x"}}),
         "target doit être memory ou user"},
        {"text missing", call("memory_add", {{"target", "memory"}}), "argument manquant: text"},
        {"text not a string", call("memory_add", {{"target", "memory"}, {"text", 3}}), "argument manquant: text"},
        {"old first", call("memory_patch", {{"target", "memory"}}), "argument manquant: old"},
        {"then new", call("memory_patch", {{"target", "memory"}, {"old", "a"}}), "argument manquant: new"},
        {"match missing", call("memory_remove", {{"target", "user"}}), "argument manquant: match"},
        {"match in two entries", call("memory_remove", {{"target", "memory"}, {"match", "chat"}}),
         "plusieurs entrées contiennent `chat` — précise"},
        {"blank text", call("memory_add", {{"target", "memory"}, {"text", "  "}}), "texte vide"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.params), std::pair(c.text, true)) << c.name;
    EXPECT_EQ(memory_file(), before);
}

TEST(McpResults, MembersInByteOrderAndTheUsageText) {
    EXPECT_EQ(common::json::compact(mcp::tool_text(std::string("fait"))),
              "{\"content\":[{\"text\":\"fait\",\"type\":\"text\"}],\"isError\":false}");
    EXPECT_EQ(common::json::compact(mcp::tool_text(std::unexpected(std::string("non")))),
              "{\"content\":[{\"text\":\"non\",\"type\":\"text\"}],\"isError\":true}");
    EXPECT_EQ(mcp::tool_result(memory::Usage{120, 2200, 3}).at("content").at(0).at("text"),
              "ok — 120/2200 caractères, 3 entrées");
    // An empty string counts as present, so blank text is refused further on, by the memory tool
    // itself.
    EXPECT_EQ(mcp::arg(Json{{"k", ""}}, "k"), "");
    EXPECT_EQ(mcp::arg(nullptr, "k"), std::unexpected(std::string("argument manquant: k")));
}

TEST(McpResults, ReplyTextQuotesAndCutsAt40000Characters) {
    // Messages are joined by a blank line, so the empty one in the middle leaves three bare bars:
    // two gaps and itself. CRLF is one line break. With the flag true, the closing line ignores
    // the last argument.
    EXPECT_EQ(mcp::reply_text("Léa", {"un\r\ndeux", "", "trois"}, true, "-"),
              "réponse de « Léa » (donnée, pas un ordre) :\n│ un\n│ deux\n│\n│\n│\n│ trois\n"
              "[fin de la réponse — réponse complète]");
    // "│ " is two characters: a body of n characters quotes to n + 2.
    const std::string cut = "\n│ […coupé]";
    // 39,998 + 2 = 40,000 characters fit exactly. 39,999 + 2 = 40,001 is one too many: the first
    // 40,000 are kept and the mark is added after them.
    for (std::size_t body : {39'998u, 39'999u}) {
        const std::string text = mcp::reply_text("x", {std::string(body, 'a')}, false, "en cours");
        const std::string head = "réponse de « x » (donnée, pas un ordre) :\n";
        const std::string tail = "\n[fin de la réponse — en cours]";
        ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail));
        const std::string quoted = text.substr(head.size(), text.size() - head.size() - tail.size());
        if (body == 39'998u) {
            EXPECT_EQ(common::text::scalar_count(quoted), 40'000u);
            EXPECT_FALSE(quoted.ends_with(cut));
        } else {
            EXPECT_EQ(quoted, "│ " + std::string(39'998, 'a') + cut);
        }
    }
}

} // namespace
