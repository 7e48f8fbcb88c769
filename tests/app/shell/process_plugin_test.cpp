/*
 * Tests that the exit and restart commands become a quit of the shell with a status and a restart
 * flag, and that other commands are left alone. ask hands one call straight to
 * process_plugin::handle, with no bridge between, and gives back both whether it was taken and
 * what was answered. EndingShell keeps the accepted quits in order, so that a test can match them
 * with its calls.
 */
#include "shell/process_plugin.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"

namespace {

using namespace app::shell;

// A shell that records how it was asked to end, or refuses to.
class EndingShell : public app_test::FakeShell {
public:
    std::expected<void, std::string> quit(int status, bool restart) override {
        if (refuse) return std::unexpected(std::string("the loop has ended"));
        ended.emplace_back(status, restart);
        return {};
    }
    bool refuse = false;
    std::vector<std::pair<int, bool>> ended;
};

// An empty reply means that the callback was not called, which is not the same as a reply that
// carries an error.
struct Asked {
    bool handled;
    std::optional<Reply> reply;
};

Asked ask(Shell& shell, std::string cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    std::optional<Reply> got;
    // Writes to a local variable, so handle has to reply before it returns.
    ReplyFn reply = [&](Reply r) { got = std::move(r); };
    const bool handled = process_plugin::handle(shell, Call{.cmd = std::move(cmd), .payload = std::move(args)}, reply);
    return {handled, std::move(got)};
}

TEST(ProcessPlugin, EndsOrRestartsTheAppAndAnswersNull) {
    EndingShell shell;
    // A braced list is evaluated from left to right, so the entry in ended at index i belongs to
    // case i. An exit without a code gives status 0.
    const std::vector<std::pair<Asked, std::pair<int, bool>>> cases = {
        {ask(shell, "plugin:process|exit"), {0, false}},
        {ask(shell, "plugin:process|exit", {{"code", 3}}), {3, false}},
        {ask(shell, "plugin:process|restart"), {0, true}},
    };
    ASSERT_EQ(shell.ended.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(cases[i].first.handled);
        EXPECT_EQ(cases[i].first.reply, Reply("null"));
        EXPECT_EQ(shell.ended[i], cases[i].second);
    }
}

TEST(ProcessPlugin, LeavesOtherCommandsToTheTable) {
    EndingShell shell;
    const auto asked = ask(shell, "list_projects");
    EXPECT_FALSE(asked.handled);
    EXPECT_FALSE(asked.reply);
    EXPECT_TRUE(shell.ended.empty());
}

TEST(ProcessPlugin, AnIllFormedCodeOrAShellThatCannotEndIsAnErrorAndEndsNothing) {
    EndingShell shell;
    // A string, a fraction, and 2 to the power of 40, which does not fit a 32-bit int. Each is
    // answered with an error and counts as handled all the same.
    for (const auto& code : {nlohmann::ordered_json("3"), nlohmann::ordered_json(1.5), nlohmann::ordered_json(1LL << 40)}) {
        const auto asked = ask(shell, "plugin:process|exit", {{"code", code}});
        EXPECT_TRUE(asked.handled);
        ASSERT_TRUE(asked.reply);
        EXPECT_FALSE(asked.reply->has_value()) << code.dump();
    }
    EXPECT_TRUE(shell.ended.empty());
    shell.refuse = true;
    const auto refused = ask(shell, "plugin:process|restart");
    EXPECT_EQ(refused.reply, Reply(std::unexpected(std::string("the loop has ended"))));
    // The plain shell says it cannot end on request.
    app_test::FakeShell plain;
    // FakeShell does not override quit, so this answer comes from the base class.
    EXPECT_EQ(ask(plain, "plugin:process|exit").reply, Reply(std::unexpected(std::string("this window shell does not end on request"))));
}

} // namespace
