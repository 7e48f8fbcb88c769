#pragma once
// A private HOME for one test: the app's data root and Claude Code's folder live under it.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace app_test {

class HomeTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (const char* h = std::getenv("HOME")) saved_ = h;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
        TempDirFixture::TearDown();
    }
    std::filesystem::path root() const { return dir_ / ".kestrune"; }

private:
    std::optional<std::string> saved_;
};

} // namespace app_test
