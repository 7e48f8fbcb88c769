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
std::expected<Workflow, std::string> workflow_from_json(const Ordered& o);
std::expected<WorkflowRun, std::string> run_from_json(const Ordered& o);

// "wf-<ms>-<32 hex>"
std::string new_id(std::uint64_t now_ms);
// Why a workflow id cannot be one folder name, or nothing.
std::optional<std::string> bad_id(std::string_view id);

std::expected<std::vector<Workflow>, std::string> load_catalog();
std::expected<void, std::string> save_catalog(const std::vector<Workflow>& list);
// runs.jsonl of the workflow, its folder created.
std::expected<std::filesystem::path, std::string> workflow_runs_path(std::string_view id);

struct Changes {
    std::optional<std::string> name = {}, description = {}, prompt = {};
    std::optional<std::vector<std::string>> tags = {};
};

std::expected<Workflow, std::string> create(std::string name, std::string description, std::string prompt,
                                            std::vector<std::string> tags);
std::expected<Workflow, std::string> update(std::string_view id, Changes changes);
std::expected<void, std::string> remove(std::string_view id);
std::expected<void, std::string> append_run(const WorkflowRun& run);
// One run per run id (an ended line wins over an unended one), newest start first, run ids
// ascending on ties; lines that do not parse are skipped.
std::expected<std::vector<WorkflowRun>, std::string> list_runs(std::string_view id);
// The runs of a log's text, as `list_runs` gives them.
std::vector<WorkflowRun> runs_of(std::string_view text);

std::optional<std::string> is_run(const Ordered& value);

shell::Result list_workflows(shell::Ctx& ctx, const shell::Args& args);
shell::Result create_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Result update_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Result delete_workflow(shell::Ctx& ctx, const shell::Args& args);
shell::Result append_workflow_run(shell::Ctx& ctx, const shell::Args& args);
shell::Result list_workflow_runs(shell::Ctx& ctx, const shell::Args& args);
shell::Result workflows_path(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::workflows
