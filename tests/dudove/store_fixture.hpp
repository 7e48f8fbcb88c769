/*
 * Gives each test derived from it a new directory under /tmp with a laid-out home inside, removes
 * the whole tree afterwards, and adds static helpers that read, replace and stat files.
 */
#pragma once
// A private home per test, laid out like the daemon's.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "home.hpp"

namespace store_test {

namespace fs = std::filesystem;

class HomeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this must be a writable array.
        char tmpl[] = "/tmp/store-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        home_.root = dir_ / "home";
        ASSERT_TRUE(home_.ensure_layout());
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void spit(const fs::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        // lstat reports on a symbolic link itself, not on its target.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path dir_;
    dudove::home::Home home_;
};

} // namespace store_test
