#pragma once
// A private HOME for tests that call the tools in this process; the session variables cleared.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace mcp_test {

class HomeTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        set("HOME", dir_.string());
        for (const char* v : {"KESTRUNE_TERM_ID", "KESTRUNE_SESSION_ID", "KESTRUNE_PROJECT_ID"}) set(v, std::nullopt);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        TempDirFixture::TearDown();
    }
    // Set for this test only.
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* v = std::getenv(name.c_str());
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::filesystem::path root() const { return dir_ / ".kestrune"; }
    void write(const std::filesystem::path& p, std::string_view bytes) {
        std::filesystem::create_directories(p.parent_path());
        spit(p, bytes);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace mcp_test
