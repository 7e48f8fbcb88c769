#include "store/credentials.hpp"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using test_support::mode_of;
using test_support::slurp;
using test_support::spit;
namespace fs = std::filesystem;

TEST(CredentialsPlan, WhatEachVariableBecomes) {
    const std::string aws = R"({"Credentials":{"AccessKeyId":"AKID","SecretAccessKey":"s3cr3t","SessionToken":"jeton"}})";
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::string> api_key, aws;
        std::vector<std::string> dropped;
    } cases[] = {
        {"nothing", {}, std::nullopt, std::nullopt, {}},
        {"api key", {{"ANTHROPIC_API_KEY", "sk-ant-1"}}, "sk-ant-1", std::nullopt, {"ANTHROPIC_API_KEY"}},
        {"temporary aws set",
         {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"AWS_SESSION_TOKEN", "jeton"}},
         std::nullopt, aws, {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}},
        // No helper takes a long-lived pair: it stays for claude.
        {"long-lived pair", {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}}, std::nullopt,
         std::nullopt, {}},
        // Without the key id nothing can be signed with them.
        {"secret and token without id", {{"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"AWS_SESSION_TOKEN", "jeton"}},
         std::nullopt, std::nullopt, {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}},
        {"id and token without secret", {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SESSION_TOKEN", "jeton"}},
         std::nullopt, std::nullopt, {"AWS_SESSION_TOKEN"}},
        {"oauth token and auth token have no helper",
         {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}, {"ANTHROPIC_AUTH_TOKEN", "t"}}, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = credentials::plan([&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(got.api_key, c.api_key);
        EXPECT_EQ(got.aws, c.aws);
        EXPECT_EQ(got.dropped, c.dropped);
    }
}

class CredentialsHandOver : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        // A quote in the home's path: the helper's shell line must still name the file.
        const fs::path odd = dir_ / "l'hôte $(x)";
        fs::create_directories(odd);
        home_.root = odd;
        ASSERT_TRUE(home_.ensure_layout());
        settings_ = home_.run_dir() / "alpha-settings.json";
        spit(settings_, R"({"sandbox":{"enabled":true}})");
    }
    void TearDown() override {
        for (const char* name : {"ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
            ::unsetenv(name);
        HomeFixture::TearDown();
    }
    // What the helper's shell line prints.
    static std::string run_helper(const std::string& line) {
        common::process::Spec sh{.program = "/bin/sh", .args = {"-c", line}};
        sh.out = common::process::Stdio::Pipe;
        auto done = common::process::run(std::move(sh), std::chrono::seconds(10));
        EXPECT_TRUE(done && done->status == 0);
        return done ? done->out : std::string();
    }
    fs::path settings_;
};

TEST_F(CredentialsHandOver, TheHelpersPrintPrivateFilesAndTheEnvironmentLosesThem) {
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-héritée", 1);
    ::setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "s3cr3t", 1);
    ::setenv("AWS_SESSION_TOKEN", "jeton", 1);
    common::process::Spec command;
    command.env["ANTHROPIC_API_KEY"] = "sk-ant-fixee"; // the caller's value wins over the inherited one
    ASSERT_TRUE(credentials::hand_over(home_, settings_, command));

    const Json s = Json::parse(slurp(settings_));
    EXPECT_EQ(s["sandbox"], Json({{"enabled", true}}));
    EXPECT_EQ(run_helper(s["apiKeyHelper"]), "sk-ant-fixee");
    const Json aws = Json::parse(run_helper(s["awsCredentialExport"]));
    EXPECT_EQ(aws["Credentials"]["SessionToken"], "jeton");
    for (const auto& file : {credentials::api_key_file(home_), credentials::aws_file(home_)})
        EXPECT_EQ(mode_of(file), 0600u) << file;
    for (const char* name : {"ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
        ASSERT_TRUE(command.env.contains(name)) << name;
        EXPECT_FALSE(command.env.at(name)) << name;
    }
}

TEST_F(CredentialsHandOver, NothingToCarryLeavesTheSettingsAlone) {
    ::unsetenv("ANTHROPIC_API_KEY");
    common::process::Spec command;
    ASSERT_TRUE(credentials::hand_over(home_, settings_, command));
    EXPECT_EQ(slurp(settings_), R"({"sandbox":{"enabled":true}})");
    EXPECT_TRUE(command.env.empty());
    EXPECT_FALSE(fs::exists(credentials::api_key_file(home_)));
}

// A launch whose settings cannot take the helper keeps the key rather than start without one.
TEST_F(CredentialsHandOver, UnreadableSettingsKeepTheEnvironment) {
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-1", 1);
    spit(settings_, "{pas du json");
    common::process::Spec command;
    auto r = credentials::hand_over(home_, settings_, command);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("réglages illisibles : ")) << r.error();
    EXPECT_EQ(r.error().text.find("pas du json"), std::string::npos);
    EXPECT_TRUE(command.env.empty());
}

} // namespace
