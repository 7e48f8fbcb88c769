#pragma once
// What the owner is shown before an agent plans a scheduled task for itself, and the grant that
// lets exactly that task through.
#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::tasks {

struct SharedPreview {
    std::string text;     // the approval text
    std::string target;   // "task"
    std::string base_sha; // empty: a creation has no base
    std::string sha;      // the canonical digest, 64 hexadecimal digits
};

// The approval text and grant of a tool input that reads as a new task. An input that does not
// read is refused with the text the owner would see: "tâche planifiée — ⚠️ sera refusée : …".
std::expected<SharedPreview, common::Error> shared_preview(const common::json::Json& input);

} // namespace dudove::tasks
