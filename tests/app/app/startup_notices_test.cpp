/*
 * Starts the app's stores on files written by the test and checks which notices the
 * startup_notices command then answers. A store that cannot be read is set aside and described in
 * a text; keep_startup_notices gathers these texts, and a StartupNotices managed in States holds
 * them for the command. The texts also outlive a start: later calls to kept_after_start on the
 * same root repeat them until they are dismissed. Tests that need a clean start must therefore
 * empty the root first.
 */
#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "../shell/fake_shell.hpp"
#include "app/core.hpp"
#include "app/startup_notices.hpp"
#include "automation/schedules.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spit;

class StartupNotices : public app_test::HomeTest {
protected:
    // What the page's command answers after a start on the stores as written.
    std::vector<std::string> kept_after_start() {
        // Stays empty when projects.json reads well; otherwise it receives the notice text.
        std::optional<std::string> projects_told;
        auto projects = app::state::AppState::load_or_set_aside(root() / "projects.json", projects_told);
        EXPECT_TRUE(projects) << projects.error().text;
        auto schedules = app::automation::schedules::SchedulesState::load();
        app::shell::States states;
        // The order of the two pointers is the order of the notices: projects first, then
        // schedules, as the expected file lists have it.
        states.manage(std::make_shared<app::StartupNotices>(app::keep_startup_notices({&projects_told, &schedules->told()})));
        return answer(states);
    }
    std::vector<std::string> answer(const app::shell::States& states) {
        const auto rows = app::table();
        const auto row = std::ranges::find(rows, std::string_view("startup_notices"), &app::shell::Command::name);
        EXPECT_NE(row, rows.end());
        app::shell::Ctx ctx{shell_, states, "startup_notices", "main"};
        auto answered = row->op(ctx, app::shell::Args{});
        EXPECT_TRUE(answered) << answered.error();
        return answered->get<std::vector<std::string>>();
    }
    app_test::FakeShell shell_;
};

TEST_F(StartupNotices, EachStoreThatDidNotReadIsKeptWithItsFaultAndWhereItsBytesAre) {
    const std::string bad_projects = R"({"projects": [ {"id": )";
    struct Case {
        const char* what;
        bool projects_bad, schedules_bad;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"all read", false, false, {}},
        {"projects", true, false, {"projects.json"}},
        {"both", true, true, {"projects.json", "schedules.json"}},
    };
    for (const auto& c : cases) {
        // Notices persist under the root, so without this wipe the texts of one case would show up
        // in the next and break its count.
        fs::remove_all(root());
        fs::create_directories(root());
        if (c.projects_bad) spit(root() / "projects.json", bad_projects);
        if (c.schedules_bad) spit(root() / "schedules.json", "[{ not json");
        const auto kept = kept_after_start();
        ASSERT_EQ(kept.size(), c.files.size()) << c.what;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_TRUE(kept[i].starts_with(c.files[i] + " cannot be read (")) << c.what << ": " << kept[i];
        }
        if (!c.projects_bad) continue;
        // The text names the copy, and the copy holds the very bytes.
        std::smatch where;
        // The path is captured from its leading slash up to the numeric suffix, and [^;] keeps the
        // match from running past a semicolon.
        ASSERT_TRUE(std::regex_search(kept[0], where, std::regex("its bytes are kept in (/[^;]+projects\\.json\\.unreadable-[0-9]+)"))) << kept[0];
        EXPECT_EQ(slurp(where[1].str()), bad_projects) << c.what;
        // The damaged file is moved rather than copied: nothing is left under the old name.
        EXPECT_FALSE(fs::exists(root() / "projects.json")) << c.what;
    }
}

// A store set aside is told at every launch after it, whoever met it, until the person dismisses
// it; then no launch tells it again.
TEST_F(StartupNotices, ASetAsideIsToldAcrossLaunchesUntilDismissed) {
    fs::create_directories(root());
    spit(root() / "projects.json", R"({"projects": [ )");
    const auto first = kept_after_start();
    ASSERT_EQ(first.size(), 1u);
    const std::string tabs = "sessions.json cannot be read (not valid JSON at line 1, column 3); its bytes are kept in /x";
    // Stands in for a store outside this start: the text goes straight to storage, and no
    // sessions.json is ever written.
    app::storage::tell_set_aside(tabs);
    // The next launch meets no bad file: what was told stays told, each once.
    EXPECT_EQ(kept_after_start(), (std::vector<std::string>{first[0], tabs}));
    EXPECT_EQ(kept_after_start(), (std::vector<std::string>{first[0], tabs}));

    app::shell::States states;
    // Only first[0] is managed here, yet the answer after the dismissal is expected to be tabs, so
    // the command also has to take in what storage keeps.
    states.manage(std::make_shared<app::StartupNotices>(std::vector<std::string>{first[0]}));
    const auto rows = app::table();
    const auto row = std::ranges::find(rows, std::string_view("dismiss_startup_notice"), &app::shell::Command::name);
    ASSERT_NE(row, rows.end());
    app::shell::Ctx ctx{shell_, states, "dismiss_startup_notice", "main"};
    const nlohmann::ordered_json words = first[0];
    app::shell::Args args;
    // A notice is dismissed by its full text, not by an index or a file name. Args takes a
    // pointer, so words has to live until op returns.
    args.put("words", &words);
    ASSERT_TRUE(row->op(ctx, args));
    EXPECT_EQ(answer(states), std::vector<std::string>{tabs});
    EXPECT_EQ(kept_after_start(), std::vector<std::string>{tabs});
    app::storage::dismiss_told(tabs);
    EXPECT_TRUE(kept_after_start().empty());
}

// With no StartupNotices managed, the command still succeeds and answers an empty list instead of
// an error.
TEST_F(StartupNotices, AStartWithoutTheKeptNoticesAnswersNone) {
    const app::shell::States none;
    EXPECT_TRUE(answer(none).empty());
}

} // namespace
