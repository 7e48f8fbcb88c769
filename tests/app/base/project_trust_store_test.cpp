// The list of trusted folders as a crash or a hand edit can leave it: the next answer never writes
// over the other folders' answers, it keeps them aside and says where.
#include "base/project_trust.hpp"

#include <gtest/gtest.h>

#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = app::project_trust;
using ProjectTrustStore = app_test::HomeTest;

TEST_F(ProjectTrustStore, AnUnreadableListIsSetAsideAndTheAnswerRefused) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo);
    fs::create_directories(root());
    const fs::path file = root() / "project_trust.json";
    for (const std::string bad : {"{not json", R"({"folders":"/a"})", R"(["/a"])", R"({"folders":["/a",7]})"}) {
        spit(file, bad);
        auto answered = pt::set_trusted(repo, true);
        ASSERT_FALSE(answered) << bad;
        const std::string& told = answered.error().text;
        EXPECT_TRUE(told.starts_with("project_trust.json cannot be read (")) << told;
        const std::string mark = "its bytes are kept in ";
        ASSERT_NE(told.rfind(mark), std::string::npos) << told;
        EXPECT_EQ(slurp(told.substr(told.rfind(mark) + mark.size())), bad);
        EXPECT_FALSE(fs::exists(file)) << bad;
        EXPECT_FALSE(pt::is_trusted(repo));
    }
    // Set aside, the next answer starts a list of its own.
    ASSERT_TRUE(pt::set_trusted(repo, true));
    EXPECT_TRUE(pt::is_trusted(repo));
}

} // namespace
