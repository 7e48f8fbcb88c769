#pragma once
// The owner's sign-in credentials that claude would take from the daemon's environment reach it
// through its settings helpers instead: every command claude runs inherits its environment, while
// a helper's output stays inside claude. The helpers print private files of the run folder, which
// the sandbox and the file-tool rules hide from agents.
//
// Carried: ANTHROPIC_API_KEY (apiKeyHelper) and a complete set of temporary AWS credentials
// (awsCredentialExport, which needs the session token). An AWS secret or session token without
// the key id signs nothing and is dropped. What has no helper stays in the environment.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace dudove::credentials {

namespace fs = std::filesystem;

// A variable's value as the child would see it: nothing when unset or empty.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// What the child's launch becomes.
struct Handover {
    std::optional<std::string> api_key;        // the text apiKeyHelper prints
    std::optional<std::string> aws;            // the JSON awsCredentialExport prints
    std::vector<std::string> dropped;          // taken out of the child's environment
};

Handover plan(const Lookup& lookup);

fs::path api_key_file(const home::Home& home);
fs::path aws_file(const home::Home& home);
// The shell line that prints a file, whatever its path holds.
std::string cat_command(const fs::path& file);

// For a child about to start with the settings file `settings`: writes the helpers' files, adds
// the helpers to the settings and takes the carried variables out of the child's environment
// (the daemon's own, unless `command` sets them). On failure nothing is taken out.
std::expected<void, common::Error> hand_over(const home::Home& home, const fs::path& settings,
                                             common::process::Spec& command);

} // namespace dudove::credentials
