#pragma once
// Real git for the repository tests: runs as the owner would, and a file:// bare origin seeded with
// one commit, standing for GitHub's git transport.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/text.hpp"

namespace test_support {

// git in `dir` with the owner's identity; its trimmed output. A failure fails the test.
inline std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    common::process::Spec command;
    command.program = "git";
    command.args = {"-c", "user.name=Owner", "-c", "user.email=owner@example.invalid", "-c", "init.defaultBranch=main"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.cwd = dir;
    auto out = common::process::run(command, std::chrono::seconds(30));
    EXPECT_TRUE(out && out->status == 0) << (out ? out->err : out.error());
    return out ? std::string(common::text::trim(out->out)) : std::string();
}

// <sites>/acme/site.git, bare, whose main holds one commit of README; `scratch` is the seeding clone.
inline std::filesystem::path seed_origin(const std::filesystem::path& sites, const std::filesystem::path& scratch) {
    const auto origin = sites / "acme" / "site.git";
    std::filesystem::create_directories(origin);
    run_git(origin, {"init", "--quiet", "--bare"});
    std::filesystem::create_directories(scratch);
    run_git(scratch, {"init", "--quiet"});
    std::ofstream(scratch / "README") << "site\n";
    run_git(scratch, {"add", "README"});
    run_git(scratch, {"commit", "--quiet", "-m", "first"});
    run_git(scratch, {"push", "--quiet", origin.string(), "HEAD:refs/heads/main"});
    return origin;
}

} // namespace test_support
