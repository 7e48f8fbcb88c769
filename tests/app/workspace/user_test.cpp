// The first name from the full-name field, the installation id and the start-up ping.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "ping_server.hpp"
#include "workspace/user.hpp"

namespace {

namespace fs = std::filesystem;
namespace user = app::workspace::user;

TEST(FirstName, TheFirstWordWithOnlyItsFirstLetterRaised) {
    // Only the part before the first comma counts, and of it the first word. Raising a letter may
    // lengthen the name, as "ß" gives "SS". A word of 24 characters passes and one of 25 does not.
    // Control characters and invalid UTF-8 refuse the name as a whole, except the tab, which
    // separates words.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"jean-luc x,Office,1", "Jean-luc"},
        {"   marie curie", "Marie"},
        {"ßabine", "SSabine"},
        {"émile", "Émile"},
        {"3po droid", "3po"},
        {"日本 語", "日本"},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {",Office", std::nullopt},
        {std::string(24, 'a'), "A" + std::string(23, 'a')},
        {std::string(25, 'a'), std::nullopt},
        {"bad\x01name", std::nullopt},
        {"bad\xc2\x80name", std::nullopt},
        {"bad\xffname", std::nullopt},
        {"tab\tsplits", "Tab"},
    };
    for (const auto& [gecos, want] : cases) EXPECT_EQ(user::first_name_from_gecos(gecos), want) << gecos;
}

class PingTest : public app_test::HomeTest {
protected:
    // The environment belongs to the whole process, so the address is removed lest a later test
    // send a ping to it.
    void TearDown() override {
        ::unsetenv(std::string(user::PING_SETTING).c_str());
        HomeTest::TearDown();
    }
    fs::path id_file() { return root() / "install-id"; }
};

TEST_F(PingTest, TheInstallIdIsMadeOnceAndRemadeOnlyWhenBlank) {
    auto first = user::install_id();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), 36u);
    // Position 14 of a UUID's 36 characters holds its version, here 4, the random kind.
    EXPECT_EQ((*first)[14], '4');
    EXPECT_EQ(slurp(id_file()), *first);
    EXPECT_EQ(user::install_id(), *first);
    // White space around a stored id is ignored when reading, and the file is left as it stands.
    spit(id_file(), *first + "\n");
    EXPECT_EQ(user::install_id(), *first);
    EXPECT_EQ(slurp(id_file()), *first + "\n");
    spit(id_file(), " \n");
    auto fresh = user::install_id();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first);
    EXPECT_EQ(slurp(id_file()), *fresh);
}

TEST_F(PingTest, OnePostCarriesTheIdThePlatformAndTheVersion) {
    app_test::PingServer server;
    ::setenv(std::string(user::PING_SETTING).c_str(), server.url().c_str(), 1);
    user::send_startup_ping("0.7.0", {});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /ping HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
    // The ping makes the id itself when there is none, so the file is read only after sending.
    const std::string id = slurp(id_file());
    EXPECT_TRUE(requests[0].ends_with(R"({"install_id":")" + id + R"(","platform":")" + user::platform() + R"(","version":"0.7.0"})"));
}

TEST_F(PingTest, NoAddressSendsNothing) {
    app_test::PingServer server;
    user::send_startup_ping("0.7.0", {});
    ::setenv(std::string(user::PING_SETTING).c_str(), "", 1);
    user::send_startup_ping("0.7.0", {});
    ::setenv(std::string(user::PING_SETTING).c_str(), "-K/etc/passwd", 1);
    user::send_startup_ping("0.7.0", {});
    // The id is made even though the unset, the empty and the unusable address all send nothing.
    EXPECT_EQ(slurp(id_file()).size(), 36u);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
