#pragma once
// What the tests of a daemon talking to Telegram share: the Bot API stand-in checking every HTML
// text as Telegram parses it, the scripted claude with no switch left from another test, the
// Telegram sections of the settings and secrets files, and a bounded wait.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "botapi.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "telegram_html.hpp"

namespace test_support {

// Started, or null with the test failed.
inline std::unique_ptr<fakes::FakeBotApi> start_botapi() {
    auto fake = fakes::FakeBotApi::start();
    if (!fake) {
        ADD_FAILURE() << fake.error();
        return nullptr;
    }
    (*fake)->set_html_check([](std::string_view text, bool html) -> std::optional<std::string> {
        if (!html) return std::nullopt;
        return telegram_html::check(text);
    });
    return std::move(*fake);
}

// The scripted claude as a test starts it: its configuration in `config`, every line it reads
// kept in `stdin_file` when one is given.
inline void scripted_claude(const std::filesystem::path& config, const std::filesystem::path& stdin_file = {}) {
    for (auto name : {"FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT", "FAKE_CLAUDE_SCENARIO",
                      "FAKE_CLAUDE_RECORD", "FAKE_CLAUDE_TURN_MS", "FAKE_CLAUDE_TRACE", "FAKE_CLAUDE_STDIN",
                      "FAKE_CLAUDE_SESSION", "FAKE_CLAUDE_LIMITED", "FAKE_CLAUDE_CONTEXT_USE"})
        ::unsetenv(name);
    std::filesystem::create_directories(config);
    ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    if (!stdin_file.empty()) ::setenv("FAKE_CLAUDE_STDIN", stdin_file.c_str(), 1);
}

// The steps the scripted claude plays, one per line, written to `file`.
inline void scripted_steps(const std::filesystem::path& file, const std::vector<std::string>& steps) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& step : steps) out << step << "\n";
    ::setenv("FAKE_CLAUDE_SCENARIO", file.c_str(), 1);
}

inline void end_scripted_claude() {
    for (auto name : {"CLAUDE_CONFIG_DIR", "FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_STDIN"}) ::unsetenv(name);
}

// Whether any string inside the JSON value contains `needle`.
inline bool holds_text(const common::json::Json& j, std::string_view needle) {
    if (j.is_string()) return j.get_ref<const std::string&>().find(needle) != std::string::npos;
    if (j.is_structured())
        for (const auto& v : j)
            if (holds_text(v, needle)) return true;
    return false;
}

// The file holding only its "telegram" section, as settings.json or secrets.json.
inline void write_telegram(const std::filesystem::path& file, const common::json::Json& section) {
    std::ofstream(file, std::ios::trunc) << common::json::Json{{"telegram", section}}.dump();
}

} // namespace test_support
