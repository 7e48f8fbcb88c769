#pragma once
// Workflows: named prompts kept for reuse in ~/.kestrune/workflows.json, and one run log per
// workflow, workflows/<id>/runs.jsonl, only ever appended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::automation::workflows {

using Ordered = nlohmann::ordered_json;

struct Workflow {
    std::string id, name, description, prompt;
    std::vector<std::string> tags;
    std::uint64_t created_ms = 0, updated_ms = 0;
};

struct WorkflowRun {
    std::string run_id, workflow_id;
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> ended_ms = {};
    std::optional<std::string> target_session_id = {}, target_project_id = {};
    std::string prompt = {};
    std::string status = {};
};

Ordered to_json(const Workflow& w);
Ordered to_json(const WorkflowRun& r);
std::expected<Workflow, common::Error> workflow_from_json(const Ordered& o);
std::expected<WorkflowRun, common::Error> run_from_json(const Ordered& o);

// "wf-<ms>-<32 hex>"
std::string new_id(std::uint64_t now_ms);
// Why a workflow id cannot be one folder name, or nothing.
std::optional<std::string> bad_id(std::string_view id);

std::expected<std::vector<Workflow>, common::Error> load_catalog();
std::expected<void, common::Error> save_catalog(const std::vector<Workflow>& list);
// runs.jsonl of the workflow, its folder created.
std::expected<std::filesystem::path, common::Error> workflow_runs_path(std::string_view id);

struct Changes {
    std::optional<std::string> name = {}, description = {}, prompt = {};
    std::optional<std::vector<std::string>> tags = {};
};

std::expected<Workflow, common::Error> create(std::string name, std::string description, std::string prompt,
                                            std::vector<std::string> tags);
std::expected<Workflow, common::Error> update(std::string_view id, Changes changes);
std::expected<void, common::Error> remove(std::string_view id);
std::expected<void, common::Error> append_run(const WorkflowRun& run);
// One run per run id (an ended line wins over an unended one), newest start first, run ids
// ascending on ties; lines that do not parse are skipped.
std::expected<std::vector<WorkflowRun>, common::Error> list_runs(std::string_view id);
// The runs of a log's text, as `list_runs` gives them.
std::vector<WorkflowRun> runs_of(std::string_view text);

std::optional<std::string> is_run(const Ordered& value);

shell::Outcome list_workflows(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome create_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome update_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome delete_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome append_workflow_run(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome list_workflow_runs(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome workflows_path(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::workflows
