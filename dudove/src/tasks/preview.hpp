#pragma once
// What the owner is shown before an agent creates a scheduled task for itself, and the grant
// that lets the creation through.
#include <expected>
#include <string>

#include "common/json.hpp"

namespace dudove::tasks {

struct SharedPreview {
    std::string text;
    std::string target; // "task"
    std::string base_sha;
    std::string sha;
};

// The creation refused with its reason: scheduled tasks are not kept by this daemon yet.
std::expected<SharedPreview, std::string> shared_preview(const common::json::Json& input);

} // namespace dudove::tasks
