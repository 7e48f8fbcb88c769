#pragma once
// Which agents use which shared skills, kept in skill-usage.json, and since when that is tracked.
#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::skill_usage {

// Serialises every read-modify-write of skill-usage.json in this process.
extern std::mutex LOCK;

struct State {
    std::int64_t tracked_since = 0;
    std::map<std::string, std::set<std::string>> skills; // skill → agent ids

    bool operator==(const State&) const = default;
};

// The state; nothing when the file does not exist; a message when it cannot be read or parsed.
std::expected<std::optional<State>, common::Error> load(const home::Home& home);
std::expected<void, common::Error> save(const home::Home& home, const State& state);

// Since when skill use is tracked; the first call on a home starts tracking now.
std::expected<std::int64_t, common::Error> tracked_since(const home::Home& home);

// The path with "." dropped and each ".." removing the component before it, without looking at
// the file system.
std::filesystem::path lexical(const std::filesystem::path& path);

// The skill a tool call uses: the Skill tool's input, or a file read inside the shared library
// (its lexical path or its resolved one, against the library's lexical or resolved folder).
std::optional<std::string> called_skill(const home::Home& home, std::string_view tool,
                                        const std::optional<std::string>& skill,
                                        const std::optional<std::string>& file_path);
// Records that the agent used the skill; failures are only logged.
void note(const home::Home& home, std::string_view skill, std::string_view agent);

// Who uses a skill also depends on the agents' scheduled tasks: `users` and `team_only` live with
// the tasks, in tasks/skill_users.hpp.

// The skill calls of one claude process still waiting for their result; memory only.
class Pending {
public:
    static constexpr std::size_t MAX = 64;
    void on_use(const home::Home& home, const std::optional<std::string>& id, std::string_view tool,
                const std::optional<std::string>& skill, const std::optional<std::string>& file_path);
    void on_result(const home::Home& home, std::string_view id, bool is_error, std::string_view agent);

private:
    std::map<std::string, std::string, std::less<>> calls_; // tool-use id → skill
};

} // namespace dudove::skill_usage
