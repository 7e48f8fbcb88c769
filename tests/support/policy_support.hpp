#pragma once
// Test support for the permission and autonomy tests: a private temporary folder used as the
// owner's home, and a capture of the log lines written meanwhile.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace policy_test {

namespace fs = std::filesystem;

class TempHome {
public:
    TempHome() {
        root_ = fs::canonical(dir_.path());
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("KESTRUNE_AGENTS_HOME", (root_ / "home" / ".kestrune-agents").c_str(), 1);
        unsetenv("CLAUDE_CONFIG_DIR");
    }
    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }

private:
    test_support::TempDir dir_;
    fs::path root_;
};

using test_support::LogCapture;

} // namespace policy_test
