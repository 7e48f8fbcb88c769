#pragma once
// The app's sessions as the Chief sees them: its projects' saved tabs, the live chats, and the
// front end asked to open a session ("chief_session_open", answered by "chief_session_opened").
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chief/chief_actions.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::chief_sessions {

struct Waiting {};
struct Succeeded {};
struct Failed {
    std::string text;
};
using OpenState = std::variant<Waiting, Succeeded, Failed>;

// The openings of the app's run waiting for the front end, by token.
struct OpenWaits {
    std::mutex mu;
    std::map<std::string, OpenState> by_token;
};

std::shared_ptr<chief::chief_actions::Sessions> make(shell::Shell& shell, const shell::States& states,
                                                    std::shared_ptr<OpenWaits> waits);

// The front end's answer to a waiting opening.
std::expected<void, std::string> chief_session_opened(OpenWaits& waits, const std::string& token, bool ok,
                                                      const std::optional<std::string>& error);

// How long an opening waits for the front end, and how often it looks.
inline constexpr std::chrono::seconds OPEN_WAIT{150};
inline constexpr std::chrono::milliseconds OPEN_POLL{250};

struct Project {
    std::string id;
    std::string name;
    std::string path;
};

// By id first, then by name (trimmed, ASCII case ignored); the error names what the Chief can use.
std::expected<Project, std::string> resolve_project(const std::vector<Project>& projects, std::string_view wanted);
// Whole minutes since the file last changed; nothing when it is missing or dated in the future.
std::optional<std::int64_t> minutes_ago(const std::filesystem::path& file);
std::string ago_label(std::optional<std::int64_t> minutes);
// The text parts of a message's content, joined by line feeds; nothing when it has none.
std::optional<std::string> content_text(const nlohmann::json& parts);

} // namespace app::chief_sessions
