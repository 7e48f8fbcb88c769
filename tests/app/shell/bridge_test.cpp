#include "shell/bridge.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/machine_codes.hpp"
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
// A typed layer's failures: one the page acts on by its code, one of words alone.
Outcome session_dead(Ctx&, const Args&) {
    return std::unexpected(app::codes::failure(common::ErrorKind::gone, app::codes::SESSION_DEAD, "claude exited (code Some(1))"));
}
Outcome bad_decision(Ctx&, const Args&) { return std::unexpected(common::Error::invalid("bad decision: maybe")); }
Result thread_name(Ctx&, const Args&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return Value(std::string(name));
}

// What the store commands saw, shared with the plain functions a table row holds.
struct Stores {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::vector<std::string> order;
} stores;

// A save that waits while the gate is held, as one of a big store waits for its disk.
Result held_save(Ctx&, const Args& args) {
    std::unique_lock lock(stores.mu);
    stores.cv.wait(lock, [] { return !stores.held; });
    stores.order.push_back(args.text("n"));
    return Value(args.text("n"));
}
// A save that takes a while now and then, so calls run at once would overtake each other.
Result uneven_save(Ctx&, const Args& args) {
    if (args.text("n").ends_with('0')) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(stores.mu);
    stores.order.push_back(args.text("n"));
    return Value(args.text("n"));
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
                 {"chat_kill", Runs::handler, {arg::text("termId")}, refuses_by_name},
                 {"chat_send_user_text", Runs::handler, {}, typed<session_dead>},
                 {"chat_answer_permission", Runs::handler, {}, typed<bad_decision>},
                 {"save_schedules", Runs::store, {arg::text("n")}, held_save, "schedules"},
                 {"save_layout", Runs::store, {arg::text("n")}, uneven_save, "layout"},
                 {"load_layout", Runs::store, {arg::text("n")}, uneven_save, "layout"}},
          bridge_(table_, shell_, states_) {
        EXPECT_TRUE(bridge_.start(2));
    }

    Reply call(std::string cmd, Payload payload = Json::object()) {
        std::promise<Reply> got;
        auto future = got.get_future();
        bridge_.call(Call{std::move(cmd), std::move(payload)}, [&got](Reply r) { got.set_value(std::move(r)); });
        return future.get();
    }

    std::future<Reply> call_later(std::string cmd, Payload payload) {
        auto got = std::make_shared<std::promise<Reply>>();
        auto future = got->get_future();
        bridge_.call(Call{std::move(cmd), std::move(payload)}, [got](Reply r) { got->set_value(std::move(r)); });
        return future;
    }

    void SetUp() override {
        std::lock_guard lock(stores.mu);
        stores.held = false;
        stores.order.clear();
    }
    void release() {
        {
            std::lock_guard lock(stores.mu);
            stores.held = false;
        }
        stores.cv.notify_all();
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
        {"chat_send_user_text", Json::object(), "SESSION_DEAD: claude exited (code Some(1))"},
        {"chat_answer_permission", Json::object(), "bad decision: maybe"},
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

TEST_F(Bridging, AStoreCommandWaitsForItsOwnStoreOnly) {
    {
        std::lock_guard lock(stores.mu);
        stores.held = true;
    }
    auto big = call_later("save_schedules", Json{{"n", "s"}});
    // Another store's save and a handler command are answered while the first save waits.
    auto other = call_later("save_layout", Json{{"n", "l"}});
    auto handler = call_later("list_dir", Json{{"path", "/"}});
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto behind = call_later("save_schedules", Json{{"n", "s2"}});
    EXPECT_EQ(behind.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release();
    EXPECT_EQ(other.get(), Reply("\"l\""));
    EXPECT_EQ(big.get(), Reply("\"s\""));
    EXPECT_EQ(behind.get(), Reply("\"s2\""));
    EXPECT_EQ(stores.order, (std::vector<std::string>{"l", "s", "s2"}));
}

TEST_F(Bridging, AStoreLaneRunsItsCallsInTheirOrder) {
    std::vector<std::future<Reply>> replies;
    std::vector<std::string> sent;
    for (int i = 0; i < 60; ++i) {
        sent.push_back(std::to_string(i));
        replies.push_back(call_later(i % 2 ? "save_layout" : "load_layout", Json{{"n", sent.back()}}));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].get(), Reply("\"" + sent[i] + "\""));
    EXPECT_EQ(stores.order, sent);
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
