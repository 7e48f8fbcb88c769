#pragma once
// The Claude Code settings file of one launch of an agent: the sandbox and the permission rules
// that keep secrets and other transcripts out of reach, and the probe that tells whether shell
// commands really run inside that sandbox.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "policy/protected.hpp"

namespace dudove::runner {

// The path rebuilt without the file system: "." dropped, ".." removes the last kept component.
std::string lexical_abs(const std::filesystem::path& path);
// Every way the path may be written: through the real folders of its nearest existing ancestor
// (missing components appended back), then, for an absolute path, as lexically given.
std::vector<std::string> spellings_of(const std::filesystem::path& path);
// Appends "Read(/S)" for each spelling S, and "Read(/S/**)" after it for a folder.
void read_rules(const std::filesystem::path& path, bool is_folder, std::vector<std::string>& rules);
// The folders under the home's "agents" folder other than `agent`, sorted.
std::vector<std::string> other_agent_ids(const home::Home& home, std::string_view agent);
// A Claude configuration folder's entries as (path, is folder), sorted by path; unreadable lists nothing.
std::vector<std::pair<std::filesystem::path, bool>> owner_rules(const std::filesystem::path& folder);
// The protected-paths guard of the workspace, with every subscription's configuration folder.
permissions::Guard account_guard(const home::Home& home, const std::filesystem::path& workspace);

// The settings object, before autonomy opens its work folders.
common::json::Json agent_settings_with(const home::Home& home, std::string_view agent,
                                       const std::vector<std::string>& others, const permissions::Guard& guard,
                                       const std::vector<std::string>& domains);
// True only when the sandbox is on, must not fall back, and neither escapes nor auto-approves.
bool sandbox_settings_strict(const common::json::Json& settings);

// Builds the agent's settings and writes them privately and atomically to `path`.
std::expected<void, common::Error> write_settings(const home::Home& home, std::string_view agent,
                                                const std::filesystem::path& workspace,
                                                const std::vector<std::string>& domains,
                                                const std::filesystem::path& path);

// The Chief's own claude must neither read nor change the job folders its passes run in.
std::expected<void, common::Error> close_chief_jobs(const std::filesystem::path& settings_path,
                                                  const std::filesystem::path& workspace);

// What the probe runs: the sandbox program (bwrap, or sandbox-exec on macOS), the proxy program
// Claude Code needs beside it on Linux (empty: none), and the time each may take.
struct SandboxTools {
    std::string sandbox;
    std::string proxy;
    std::chrono::milliseconds limit{3000};

    static SandboxTools system();
};

// One answer for the whole daemon to "do shell commands really run confined?", taken again at
// most once a minute. Callers wait on the mutex while a probe runs and then reuse its answer.
class SandboxProbe {
public:
    explicit SandboxProbe(const common::Clock& clock, SandboxTools tools = SandboxTools::system());
    SandboxProbe(const SandboxProbe&) = delete;
    SandboxProbe& operator=(const SandboxProbe&) = delete;

    // `home` is what a confined command must not be able to read.
    bool works(const std::filesystem::path& home);

    static SandboxProbe& shared();

private:
    bool run(const std::filesystem::path& home) const;

    const common::Clock& clock_;
    const SandboxTools tools_;
    std::mutex mu_;
    std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> cached_;
};

// Strict settings and a working sandbox: the agent's shell commands are judged as confined.
bool sandbox_confined(const home::Home& home, std::string_view agent, SandboxProbe& probe = SandboxProbe::shared());

} // namespace dudove::runner
