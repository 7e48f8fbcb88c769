#pragma once
// An install, repair or update of the daemon on a remote Linux machine as an ordered list of
// labelled local commands (ssh or scp), decided in advance so the owner sees every line before
// anything runs, and fingerprinted so that only the plan shown can run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/machines.hpp"
#include "install/probe.hpp"
#include "link/ssh.hpp"

namespace app::install {

namespace fs = std::filesystem;

struct Check {
    struct None {};
    struct Sha256 {
        std::string expected;
    };
    struct Version {
        std::string expected;
    };
    struct ClaudeMin {
        std::string lowest;
    };
    std::variant<None, Sha256, Version, ClaudeMin> kind;

    // Its text in the plan id.
    std::string text() const;
};

struct Step {
    Check check;
    std::string label;
    std::string program;
    std::vector<std::string> args;
    std::uint64_t timeout = 60;
    bool optional = false;

    // The one-line command shown to the owner.
    std::string display() const;
};

struct Plan {
    std::string id;
    std::vector<Step> steps;
    std::string upload_dir;
    // The registry entry the steps were built for: a run refuses a machine that changed since.
    std::string host;
    std::optional<std::string> identity_file;
    // A full installation, or an update of the daemon installed: what a page reloaded mid-run shows.
    bool full = false;
};

struct PlanOptions {
    bool full = false;
    bool install_claude = false;
    bool install_sandbox = false;
    bool install_voice = false;
    bool install_browser = false;
};

// Where the plan's downloads come from; only https addresses are fetched.
struct Sources {
    std::string claude_installer = "https://claude.ai/install.sh";
    std::string whisper_release = "https://github.com/ggml-org/whisper.cpp/releases/download/b5454";
    std::string model_repo =
        "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1";
    std::string chrome_mirror = "https://storage.googleapis.com/chrome-for-testing-public";
};

Step ssh_step(const link::machines::Machine& machine, std::string label, const link::ssh::RemoteCmd& cmd, std::uint64_t timeout);
Step optional(Step step);

// conflict when the machine's checks fail (their problems joined), invalid for a bad argument.
std::expected<Plan, common::Error> plan(const link::machines::Machine& machine, const Probe& probe, const fs::path& local_binary,
                                        std::string_view expected_sha, std::string_view random, const PlanOptions& options,
                                        const Sources& sources = {});
std::string plan_id(const std::vector<Step>& steps);

// The daemon executable the app carries for the machine's system and processor; not_found when
// the app carries none.
std::expected<fs::path, common::Error> binary_for(const Probe& probe, const std::optional<fs::path>& override_dir,
                                                 const std::optional<fs::path>& resource_dir, const fs::path& fallback_dir);

} // namespace app::install
