#include "shell/bridge.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fake_shell.hpp"

namespace {

using namespace app::shell;
using Json = nlohmann::ordered_json;

struct Marker {};

Result echo(Ctx& ctx, const Args& args) {
    Value out = Value::object();
    out["command"] = ctx.command;
    out["path"] = args.text("path");
    out["limit"] = args.opt_count("limit") ? Value(*args.opt_count("limit")) : Value(nullptr);
    return out;
}
Result fails(Ctx&, const Args&) { return std::unexpected(std::string("its own error")); }
// A handler sees the command it was called as.
Result refuses_by_name(Ctx& ctx, const Args&) { return std::unexpected("refused: " + std::string(ctx.command)); }
Result thread_name(Ctx&, const Args&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return Value(std::string(name));
}

class Bridging : public ::testing::Test {
protected:
    Bridging()
        : table_{{"list_dir", Runs::handler, {arg::text("path"), arg::opt_count("limit")}, echo},
                 {"rename_project", Runs::handler, {arg::text("id"), arg::text("name")}, echo},
                 {"chat_send_user_with_attachments", Runs::handler, {}, fails},
                 {"open_folder", Runs::async, {}, thread_name},
                 {"workflows_path", Runs::handler, {}, thread_name},
                 {"needs_state", Runs::handler, {arg::state<Marker>("marker")}, fails},
                 {"chat_kill", Runs::handler, {arg::text("termId")}, refuses_by_name}},
          bridge_(table_, shell_, states_) {
        EXPECT_TRUE(bridge_.start(2));
    }

    Reply call(std::string cmd, Payload payload = Json::object()) {
        std::promise<Reply> got;
        auto future = got.get_future();
        bridge_.call(Call{std::move(cmd), std::move(payload)}, [&got](Reply r) { got.set_value(std::move(r)); });
        return future.get();
    }

    std::vector<Command> table_;
    app_test::FakeShell shell_;
    States states_;
    Bridge bridge_;
};

TEST_F(Bridging, OnlyTheExactNameIsFound) {
    for (const std::string& name : std::vector<std::string>{"LIST_DIR", "list_dirs", " list_dir", std::string(32, 'a'), std::string(29, 'a'), "x"})
        EXPECT_EQ(call(name), std::unexpected("Command " + name + " not found")) << name;
    EXPECT_EQ(call("list_dir", Json{{"path", "/x"}, {"other", 1}}),
              Reply(R"({"command":"list_dir","path":"/x","limit":null})"));
}

TEST_F(Bridging, ArgumentsAreDecodedInOrderAndTheFirstFailureAnswers) {
    struct Case {
        const char* cmd;
        Payload payload;
        std::string want;
    };
    const std::vector<Case> cases{
        {"rename_project", Json::object(),
         "invalid args `id` for command `rename_project`: command rename_project missing required key id"},
        {"chat_kill", Json::object(), "invalid args `termId` for command `chat_kill`: command chat_kill missing required key termId"},
        {"list_dir", Json{{"path", 5}}, "invalid args `path` for command `list_dir`: invalid type: integer, expected a string"},
        {"list_dir", Json{{"path", nullptr}}, "invalid args `path` for command `list_dir`: invalid type: null, expected a string"},
        {"list_dir", Json{{"path", "/"}, {"limit", -1}}, "invalid args `limit` for command `list_dir`: invalid value: integer, expected u64"},
        {"list_dir", Json{{"path", "/"}, {"limit", 1.5}}, "invalid args `limit` for command `list_dir`: invalid type: floating point, expected u64"},
        {"list_dir", Bytes{"raw"},
         "invalid args `path` for command `list_dir`: command list_dir expected a value for key path but the IPC call used a bytes payload"},
        {"needs_state", Json::object(), "state `marker` is not registered for command `needs_state`"},
        {"chat_send_user_with_attachments", Json::object(), "its own error"},
        {"chat_kill", Json{{"termId", "t"}}, "refused: chat_kill"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.payload), std::unexpected(c.want)) << c.want;
    EXPECT_EQ(call("list_dir", Json{{"path", "/"}, {"limit", nullptr}}), Reply(R"({"command":"list_dir","path":"/","limit":null})"));
}

TEST_F(Bridging, HandlerCommandsRunOnTheBridgeThreadAndAsyncOnesOnThePool) {
    EXPECT_EQ(call("workflows_path"), Reply("\"bridge\""));
    auto name = call("open_folder");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with("\"bridge-async-")) << *name;
}

TEST_F(Bridging, AfterCloseEveryCallIsStillAnswered) {
    bridge_.close();
    auto r = call("list_dir", Json{{"path", "/"}});
    EXPECT_EQ(r, std::unexpected(std::string("command list_dir: the app is exiting")));
}

TEST(BridgeTable, ARowNoCallCouldReachStopsTheProgram) {
    app_test::FakeShell shell;
    States states;
    for (const std::string& name : std::vector<std::string>{"kill", std::string(32, 'a')}) {
        const std::vector<Command> table{{"list_dir", Runs::handler, {}, fails}, {name, Runs::handler, {}, fails}};
        EXPECT_DEATH(Bridge(table, shell, states), "command table: the name `" + name + "` is not 8 to 31 bytes long") << name;
    }
    const std::vector<Command> edges{{"list_dir", Runs::handler, {}, fails}, {"abcdefghijklmnopqrstuvwxyz01234", Runs::handler, {}, fails}};
    Bridge fine(edges, shell, states);
    EXPECT_NE(fine.find("abcdefghijklmnopqrstuvwxyz01234"), nullptr);
}

} // namespace
