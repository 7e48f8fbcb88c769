#pragma once
// What a Claude Code transcript says about its own name: the title Claude Code wrote ("ai-title"),
// the last prompt it recorded ("last-prompt") and the user's messages. Scanned incrementally, with
// one process-wide cache so that an unchanged transcript is never read again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::sessions::titles {

struct AutoTitle {
    std::string ai_title, last_prompt, gen_title;
    bool operator==(const AutoTitle&) const = default;
};
nlohmann::ordered_json to_json(const AutoTitle& t);

struct TitleScan {
    std::string ai_title, last_prompt, first_prompt;
    std::vector<std::string> first;
    std::string last;
    std::uint32_t user_msgs = 0;
    std::uint64_t size = 0, modified_ms = 0, offset = 0;
    bool head_scanned = false;
};

struct UserExcerpt {
    std::vector<std::string> first;
    std::string last;
    std::uint32_t user_msgs = 0;
};

// Never fails: an unreadable transcript gives three empty strings.
AutoTitle auto_title(const std::filesystem::path& path, std::uint64_t size, std::uint64_t modified_ms);
// In the same order, on up to four threads.
std::vector<AutoTitle> auto_titles(const std::vector<std::tuple<std::filesystem::path, std::uint64_t, std::uint64_t>>& items);
// From the cache only: the transcript went through auto_title first.
std::optional<UserExcerpt> user_excerpt(const std::filesystem::path& path);
// Continues `scan` from byte `start` of the open file; the error text of a failed read or seek.
std::expected<void, common::Error> scan_from(int fd, std::uint64_t start, TitleScan& scan);

// Front-end command: projectPath, sessionId.
shell::Outcome session_auto_title(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::sessions::titles
