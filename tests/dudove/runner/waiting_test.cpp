// Questions waiting for the owner: what a reply must look like to be one, the search from the end
// of a log, and the list across agents with its cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "runner/questions.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dudove;
using common::json::Json;
using Options = std::optional<std::vector<std::string>>;
using V = std::vector<std::string>;

TEST(WaitingDetect, TellsQuestionsAndReadsTheirOptions) {
    struct Case {
        const char* name;
        std::string text;
        Options want;
    };
    const std::string long_item(200, 'x');
    const Case cases[] = {
        {"one line ending with ' ?'", "On y va ?", V{}},
        {"line feeds and blank lines after it", "On y va ?\n\n  \n", V{}},
        {"full-width question mark", "On y va\uFF1F", V{}},
        {"a question in bold", "**On y va ?**", V{}},
        {"white space only", " \n\t\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"a statement", "C'est fait.", std::nullopt},
        {"a question not on the last line", "On y va ?\nJe commence.", std::nullopt},
        {"intro with a choice word, numbered items, bold second", "Quelle option :\n1. Rouge\n2) **Bleu**",
         V{"Rouge", "Bleu"}},
        {"the owner's preference", "Tu préfères :\n- A\n- **B**", V{"A", "B"}},
        {"intro ':' without any word, text without '?'", "Voici le plan :\n- lire\n- écrire", std::nullopt},
        {"intro ':' without a word, but a '?' elsewhere", "Le plan ? Le voici :\n- lire\n- écrire",
         V{"lire", "écrire"}},
        {"intro '?' with two closing lines", "Que fait-on ?\n\n- A\n\n- B\nDis-moi.\nMerci.", V{"A", "B"}},
        {"intro ':' with a word, two closing lines, last ends '?'", "Quelle option :\n- A\n- B\nTu vois ?\nAlors ?",
         V{}},
        {"intro ':' with a word, two closing lines, no '?'", "Quelle option :\n- A\n- B\nTu vois.\nAlors.",
         std::nullopt},
        {"intro ':' with a word, one closing line ending '?'", "Quelle option :\n- A\n- B\nAlors ?", V{"A", "B"}},
        {"intro ':' with a word, one closing line without '?'", "Quelle option :\n- A\n- B\nAlors.", std::nullopt},
        {"a list without intro, then a question", "- A\n- B\nLequel ?", V{}},
        {"three digits do not make an item", "Réponds :\n1. oui\n123. non ?", V{"oui"}},
        {"bullets and en dashes", "Lequel ?\n  \u2022 un\n\u2013 deux\n* trois", V{"un", "deux", "trois"}},
        {"empty items are dropped", "Lequel ?\n- **\n- B", V{"B"}},
        {"eight items keep six", "Lequel ?\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7\n- 8", V{"1", "2", "3", "4", "5", "6"}},
        {"a long item is cut", "Lequel ?\n- " + long_item, V{std::string(119, 'x') + "…"}},
        {"CR LF line ends", "Tu préfères :\r\n- A\r\n- B\r\n", V{"A", "B"}},
    };
    for (const auto& c : cases) EXPECT_EQ(waiting::detect(c.text), c.want) << c.name;
}

TEST(WaitingDetect, TextHelpers) {
    EXPECT_EQ(waiting::strip_bold("  **gras** et __souligné__ "), "gras et souligné");
    EXPECT_EQ(waiting::bare_end("Vraiment ?*` _"), "Vraiment ?");
    EXPECT_EQ(waiting::list_item("  12) douze "), "douze");
    EXPECT_EQ(waiting::list_item("-sans espace"), std::nullopt);
    EXPECT_EQ(waiting::cut_end("abcdé", 5), "abcdé");
    EXPECT_EQ(waiting::cut_end("abcdéf", 5), "abcd…");
    EXPECT_EQ(waiting::tail_text("abcdéf", 6), "abcdéf");
    EXPECT_EQ(waiting::tail_text("abcdéf", 4), "…déf");
}

class WaitingLog : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        log_ = dir_ / "messages.jsonl";
    }

    static std::string owner(std::int64_t ms) {
        return common::json::compact(Json{{"id", ms}, {"role", "user"}, {"origin", {{"kind", "app"}}}, {"text", "ok"}, {"ms", ms}});
    }
    static std::string reply(std::int64_t ms, const std::string& text, Json origin = nullptr) {
        return common::json::compact(Json{{"id", ms}, {"role", "agent"}, {"origin", origin}, {"text", text}, {"ms", ms}});
    }
    static std::string notice(std::int64_t ms) {
        return common::json::compact(Json{{"id", ms}, {"role", "agent"}, {"notice", true}, {"text", "⏳ avis"}, {"ms", ms}});
    }
    void write(const std::vector<std::string>& lines) {
        std::ofstream out(log_, std::ios::trunc | std::ios::binary);
        for (const auto& l : lines) out << l << "\n";
    }
    std::optional<std::int64_t> found_ms() {
        auto found = waiting::pending_question(log_);
        if (!found) return std::nullopt;
        return found->first["ms"].get<std::int64_t>();
    }

    fs::path log_;
};

TEST_F(WaitingLog, TheNewestReplyCountsUntilTheOwnerSpeaks) {
    const Json relayed = {{"kind", "team"}, {"name", "x"}};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"a question", {owner(1), reply(2, "On y va ?")}, 2},
        {"answered by the owner", {reply(2, "On y va ?"), owner(3)}, std::nullopt},
        {"answered on Telegram by the owner",
         {reply(2, "On y va ?"),
          common::json::compact(Json{{"id", 3}, {"role", "user"}, {"origin", {{"kind", "telegram"}, {"owner", true}}}})},
         std::nullopt},
        {"an older owner message without id nor origin",
         {reply(2, "On y va ?"), R"({"role":"user","text":"oui"})"}, std::nullopt},
        {"a Telegram user who is not the owner",
         {reply(2, "On y va ?"), common::json::compact(Json{{"id", 3}, {"role", "user"}, {"origin", {{"kind", "telegram"}}}})},
         2},
        {"notices, relayed replies, blank and broken lines after it",
         {reply(2, "On y va ?"), notice(3), reply(4, "Fini ?", relayed), "", "   ", "{pas du json", notice(5)}, 2},
        {"the newest reply is no question", {reply(2, "On y va ?"), reply(3, "C'est fait.")}, std::nullopt},
        {"no file content", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.lines);
        EXPECT_EQ(found_ms(), c.want) << c.name;
    }
    EXPECT_FALSE(waiting::pending_question(dir_ / "absent.jsonl"));
}

TEST_F(WaitingLog, TheSearchGivesUpAtTheTwoHundredthOtherMessage) {
    for (int others : {199, 200}) {
        std::vector<std::string> lines = {reply(1, "On y va ?")};
        for (int i = 0; i < others; ++i) lines.push_back(notice(10 + i));
        write(lines);
        EXPECT_EQ(found_ms().has_value(), others == 199) << others;
    }
}

TEST_F(WaitingLog, OnlyTheLastTwoMebibytesAreRead) {
    // A question older than the window is not seen; one inside it, across many chunks, is.
    for (bool inside : {true, false}) {
        std::vector<std::string> lines = {reply(1, "On y va ?")};
        std::string big = reply(2, std::string(inside ? 1'000'000 : 2'200'000, 'a'), {{"kind", "team"}});
        lines.push_back(big);
        write(lines);
        EXPECT_EQ(found_ms().has_value(), inside) << inside;
    }
}

class Waiting : public store_test::HomeFixture {
protected:
    std::string agent(const std::string& name) {
        auto made = store::create(home_, {name, "aide", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        return made ? made->id : std::string();
    }
    void append(const std::string& id, const std::string& line) {
        std::ofstream(home_.agent_dir(id) / "messages.jsonl", std::ios::app) << line << "\n";
    }
    static std::string reply(std::int64_t ms, const std::string& text) {
        return common::json::compact(Json{{"id", ms}, {"role", "agent"}, {"origin", nullptr}, {"text", text}, {"ms", ms}});
    }
    std::vector<Json> list(const waiting::OwnerReplyLookup& owner = {}) { return waiting::questions(home_, owner); }
};

TEST_F(Waiting, ListsOneQuestionPerAgentWithItsOptionsMaskedAndCut) {
    const std::string a = agent("Alpha");
    const std::string b = agent("Beta");
    const std::string c = agent("Gamma");
    append(a, reply(100, "Tu préfères :\n- A\n- **B**"));
    append(b, reply(200, std::string(2000, 'x') + " clé sk-ant-api03-" + std::string(40, 'Q') + " ?"));
    append(c, reply(300, "C'est fait."));
    auto got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(common::json::compact(got[0]),
              R"({"agent":"alpha","id":100,"kind":"question","ms":100,"name":"Alpha","options":["A","B"],"text":"Tu préfères :\n- A\n- **B**"})");
    EXPECT_EQ(got[1]["agent"], b);
    EXPECT_FALSE(got[1].contains("options"));
    const std::string t = got[1]["text"];
    EXPECT_TRUE(t.starts_with("…"));
    EXPECT_EQ(common::text::scalar_count(t), 1500u);
    EXPECT_EQ(t.find("QQQQ"), std::string::npos) << "the token must be masked";
}

TEST_F(Waiting, AnOwnerReplyHeldSinceTheQuestionHidesIt) {
    const std::string a = agent("Alpha");
    append(a, reply(100, "On y va ?"));
    struct Case {
        std::optional<std::int64_t> queued;
        bool listed;
    };
    for (const Case c : {Case{std::nullopt, true}, Case{99, true}, Case{100, false}, Case{150, false}}) {
        auto got = list([&](std::string_view id) {
            EXPECT_EQ(id, a);
            return c.queued;
        });
        EXPECT_EQ(got.size(), c.listed ? 1u : 0u) << c.queued.value_or(-1);
    }
}

TEST_F(Waiting, TeamMembersAreLeftToTheirLead) {
    const std::string lead = agent("Chef");
    const std::string member = agent("Membre");
    ASSERT_TRUE(store::update(home_, lead, [](store::AgentConfig& r) { r.lead = true; }));
    ASSERT_TRUE(store::update(home_, member, [&](store::AgentConfig& r) { r.team = lead; }));
    append(lead, reply(100, "On y va ?"));
    append(member, reply(200, "Et moi ?"));
    auto got = list();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["agent"], lead);
    // A link to an agent that is no lead does not hide the member.
    ASSERT_TRUE(store::update(home_, lead, [](store::AgentConfig& r) { r.lead = false; }));
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(Waiting, AnUnchangedLogIsNotReadAgain) {
    const std::string a = agent("Alpha");
    const fs::path log = home_.agent_dir(a) / "messages.jsonl";
    append(a, reply(100, "On y va ?"));
    ASSERT_EQ(list().size(), 1u);
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    // Same length, same time: the cached answer stands even though the content changed.
    std::string same = reply(100, "On y va .");
    std::ofstream(log, std::ios::trunc) << same << "\n";
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    EXPECT_EQ(list().size(), 1u);
    // Another time: read again.
    times[1].tv_sec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    EXPECT_EQ(list().size(), 0u);
}

} // namespace
