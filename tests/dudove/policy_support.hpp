#pragma once
// Test support for the permission and autonomy tests: a private temporary folder used as the
// owner's home, and a capture of the log lines written meanwhile.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_level(spdlog::level::debug);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }
    void clear() { out_.str(""); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace policy_test
