#pragma once
// Carries out a shown plan step by step, reporting each step's progress: a required step that
// fails stops the run; a failed optional one is reported and its family's later steps skipped.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "install/install_plan.hpp"
#include "link/ssh.hpp"

namespace app::install {

struct Progress {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string label;
    std::string status; // running, done, failed, skipped
    std::optional<std::string> error;

    nlohmann::ordered_json to_json() const;
};

struct StepFailure {
    std::string label;
    std::string error;
};

struct RunOutcome {
    std::optional<StepFailure> voice_failed;
    std::optional<StepFailure> browser_failed;
};

std::expected<RunOutcome, common::Error> run_plan(link::ssh::Runner& runner, const Plan& plan,
                                                const std::function<void(Progress)>& progress);

} // namespace app::install
