#pragma once
// A private folder per test, and the small file helpers every test executable shares.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

namespace fs = std::filesystem;

// The whole file, empty when it cannot be read.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents with `bytes`.
inline void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Permission bits of the path itself, never of what a link points to.
inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Removes `dir` with all it holds. A real CLI a test started may still be ending its session in
// there (it writes its last files in its own time after its terminal is gone), so a folder that
// refills is tried again for a few seconds before the failure is reported.
inline std::error_code remove_settled(const fs::path& dir) {
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        ec.clear();
        fs::remove_all(dir, ec);
        if (!ec || std::chrono::steady_clock::now() >= until) return ec;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A fresh folder under /tmp for the life of one object, removed with all it holds.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kestrune-test-XXXXXX";
        if (::mkdtemp(tmpl)) path_ = tmpl;
        EXPECT_FALSE(path_.empty()) << "mkdtemp";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A fresh folder under /tmp, removed with all it holds after the test.
class TempDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrune-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        const std::error_code ec = remove_settled(dir_);
        EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
    }

    static std::string slurp(const fs::path& p) { return test_support::slurp(p); }
    static void spit(const fs::path& p, std::string_view bytes) { test_support::spit(p, bytes); }
    static unsigned mode_of(const fs::path& p) { return test_support::mode_of(p); }

    fs::path dir_;
};

} // namespace test_support
