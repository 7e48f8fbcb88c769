// The Chief's read-only looks: fixed commands, a cleared environment, a time limit and caps.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "chief/looks.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"

namespace dudove::chief::mail {
namespace {

using namespace std::chrono_literals;

// Every kind runs `program args`; a short limit keeps a stuck command cheap.
Looks every_kind(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit = 20s) {
    Looks looks;
    looks.commands.clear();
    for (const char* kind : {"disque", "processus", "memoire", "services"}) looks.commands.push_back({kind, program, args});
    looks.limit = limit;
    return looks;
}

TEST(ChiefLooks, OnlyTheFourKindsRun) {
    for (std::string_view kind : {"cpu", "mémoire", "Disque", "", "disque "}) {
        auto text = look(kind);
        ASSERT_FALSE(text) << kind;
        EXPECT_EQ(text.error(), common::Error::invalid("regard : disque, processus, memoire, services"));
    }
}

TEST(ChiefLooks, TheChildSeesOnlyTheFixedSearchPath) {
    setenv("KESTRUNE_LOOK_SECRET", "fuite", 1);
    auto text = look("memoire", every_kind("env", {}));
    unsetenv("KESTRUNE_LOOK_SECRET");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST(ChiefLooks, AMissingProgramIsNotStarted) {
    auto text = look("services", every_kind("kestrune-no-such-look", {}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), common::Error::io("regard non lancé : No such file or directory"));
}

TEST(ChiefLooks, AStuckCommandIsKilledWithItsChildrenAndWhatItWroteComesBack) {
    test_support::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    // The shell's own child holds the pipe too: only the group's kill ends the reading.
    auto text = look("processus", every_kind("sh", {"-c", "echo avant; sleep 30; echo après"}, 300ms));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "avant\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(logs.count("chief: regard trop long, arrêté"), 1u);
}

TEST(ChiefLooks, EndlessOutputIsReadUpToItsCapAndCut) {
    test_support::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    // The closed pipe, not the limit, stops it.
    auto text = look("disque", every_kind("yes", {"é"}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(common::text::scalar_count(*text), 6000u);
    EXPECT_TRUE(text->starts_with("é\né\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(logs.count("chief: regard trop long"), 0u);
    const auto read = logs.matching("chief: regard en lecture seule");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].find("1048576"), std::string::npos) << read[0];
}

TEST(ChiefLooks, SecretsInTheOutputAreMasked) {
    const std::string token = "sk-ant-api03-" + std::string(40, 'x') + "AbC123";
    auto text = look("processus", every_kind("echo", {"claude --token " + token}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find(token), std::string::npos);
    EXPECT_NE(text->find("claude --token "), std::string::npos);
}

TEST(ChiefLooks, TheRealCommandsAnswer) {
    auto disk = look("disque");
    ASSERT_TRUE(disk) << disk.error();
    EXPECT_TRUE(disk->starts_with("Filesystem")) << *disk;
    auto memory = look("memoire");
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_NE(memory->find("Mem:"), std::string::npos) << *memory;
    auto processes = look("processus");
    ASSERT_TRUE(processes) << processes.error();
    EXPECT_NE(processes->find("PID %CPU %MEM COMMAND"), std::string::npos) << *processes;
}

} // namespace
} // namespace dudove::chief::mail
