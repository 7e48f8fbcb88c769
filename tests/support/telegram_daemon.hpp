#pragma once
// What the tests of a daemon talking to Telegram share: the Bot API stand-in checking every HTML
// text as Telegram parses it, the scripted claude with no switch left from another test, the
// Telegram sections of the settings and secrets files, agents with a bot each, and a bounded wait.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "botapi.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "store/store.hpp"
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

// The token of the `i`-th bot that `agents_with_bots` makes.
inline std::string token_of(std::size_t i) {
    return std::to_string(100001 + i) + ":" + std::string(34, static_cast<char>('A' + i));
}

// Agents named `names`, each with its bot ("{id}_bot", `token_of` its rank) on the stand-in and in
// secrets.json; `shape` edits the i-th agent's settings. Their ids, in order.
inline std::vector<std::string> agents_with_bots(
    const dudove::home::Home& home, fakes::FakeBotApi& botapi, const std::vector<std::string>& names,
    const std::function<void(std::size_t, dudove::store::AgentConfig&)>& shape = {}) {
    std::vector<std::string> ids;
    common::json::Json bots = common::json::Json::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto made = dudove::store::create(home, {names[i], "", std::nullopt, std::nullopt});
        if (!made) {
            ADD_FAILURE() << made.error().text;
            return ids;
        }
        if (shape && !dudove::store::update(home, made->id, [&](dudove::store::AgentConfig& c) { shape(i, c); })) {
            ADD_FAILURE() << "could not edit " << made->id;
            return ids;
        }
        ids.push_back(made->id);
        botapi.add_bot(token_of(i), {.id = static_cast<std::int64_t>(100001 + i), .username = made->id + "_bot"});
        bots[made->id] = token_of(i);
    }
    write_telegram(home.root / "secrets.json", {{"bots", bots}});
    return ids;
}

} // namespace test_support
