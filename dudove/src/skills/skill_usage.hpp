#pragma once
// Which agents use which shared skills, kept in skill-usage.json, and since when that is tracked.
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The skills an agent's scheduled tasks name, or why its tasks cannot be read. The tasks sit
// above this layer: callers pass their reader (tasks/skill_users.hpp has the real one).
using TaskSkills = std::function<std::expected<std::vector<std::string>, common::Error>(std::string_view agent)>;

// The agents known to use the skill: recorded uses, agents with a scheduled task naming it, and
// the skill's history authors (not "app"). Nothing when a source cannot be read or nobody is known.
std::optional<std::set<std::string>> users(const home::Home& home, std::string_view skill, const TaskSkills& tasks);

// The known users when the skill was created by the lead's team since tracking began and is used
// only inside it (the lead and the agents whose team is the lead), else why not: forbidden when
// it was created or is used outside the team.
std::expected<std::set<std::string>, common::Error> team_only(const home::Home& home, std::string_view skill,
                                                              std::string_view lead, const TaskSkills& tasks);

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
