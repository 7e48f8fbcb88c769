/*
 * Checks how a working folder's path becomes a folder name, and how a session's transcript is then
 * located. The lookup prefers the path built from that name, next takes the session's file from
 * another folder, and falls back to the built path when neither exists.
 */
#include "common/claude_paths.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::claude_paths::predict_jsonl_path;
using common::claude_paths::project_dir_name;
using test_support::TempDir;

TEST(ClaudePaths, ProjectDirNames) {
    struct Case {
        std::string in, out;
    };
    // Each character outside ASCII letters and digits becomes one hyphen, however many bytes it
    // has. The Windows prefix `\\?\` is dropped first, and its UNC form counts as two leading
    // backslashes.
    const Case cases[] = {
        {"/home/user/my_app.beta", "-home-user-my-app-beta"},
        {"/home/é日/x", "-home----x"},
        {std::string("/a\xff" "b"), "-a-b"},
        {"/Work/AB12", "-Work-AB12"},
        {"/Users/me/My Project_2", "-Users-me-My-Project-2"},
        {"/tmp/été", "-tmp--t-"},
        {"\\\\?\\C:\\work", "C--work"},
        {"\\\\?\\UNC\\srv\\share\\x", "--srv-share-x"},
    };
    for (const auto& c : cases) EXPECT_EQ(project_dir_name(fs::path(c.in)), c.out) << c.in;
}

TEST(ClaudePaths, TheTranscriptIsFoundWhereClaudeFiledIt) {
    TempDir dir;
    const fs::path transcripts = dir.path() / "projects";
    const fs::path predicted = transcripts / "-w-app" / "s1.jsonl";
    // Nothing yet: the predicted path.
    EXPECT_EQ(predict_jsonl_path(transcripts, "/w/app", "s1"), predicted);
    fs::create_directories(transcripts / "-elsewhere");
    test_support::spit(transcripts / "-elsewhere" / "s1.jsonl", "{}\n");
    EXPECT_EQ(predict_jsonl_path(transcripts, "/w/app", "s1"), transcripts / "-elsewhere" / "s1.jsonl");
    // The working folder's own folder wins once something stands there.
    fs::create_directories(predicted);
    EXPECT_EQ(predict_jsonl_path(transcripts, "/w/app", "s1"), predicted);
    // Without a session there is nothing to look for.
    EXPECT_EQ(predict_jsonl_path(transcripts, "/w/app", ""), transcripts / "-w-app" / ".jsonl");
}

} // namespace
