#pragma once
// Test support for the permission and autonomy tests: a private temporary folder used as the
// owner's home, and a capture of the log lines written meanwhile.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_capture.hpp"

namespace policy_test {

namespace fs = std::filesystem;

class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "kestrune-policy-XXXXXX").string();
        root_ = fs::path(mkdtemp(tmpl.data()));
        root_ = fs::canonical(root_);
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("KESTRUNE_AGENTS_HOME", (root_ / "home" / ".kestrune-agents").c_str(), 1);
        unsetenv("CLAUDE_CONFIG_DIR");
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }

private:
    fs::path root_;
};

using test_support::LogCapture;

} // namespace policy_test
