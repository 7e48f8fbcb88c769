#pragma once
// The Chief's job passes: who runs them, and the sandbox lock that keeps a pass's `claude` inside
// its folder.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"

namespace dudove::chief::jobs {

namespace fs = std::filesystem;

// Local, link-local, metadata and wildcard-DNS names that lead back to this machine or its cloud
// host. 127.0.0.1:8137 is the local browser bridge.
inline constexpr std::array<std::string_view, 18> DENIED_DOMAINS{
    "localhost",        "*.localhost",    "127.0.0.1",          "127.0.0.1:8137",
    "0.0.0.0",          "[::1]",          "[::]",               "169.254.169.254",
    "metadata.google.internal",           "*.internal",         "*.local",
    "*.nip.io",         "*.sslip.io",     "*.xip.io",           "*.localtest.me",
    "localtest.me",     "*.lvh.me",       "host.docker.internal",
};

// The agent that runs passes: the Chief, with the hosts of a former executor (an agent flagged
// `atelier`) folded into its `pass_hosts`; on a machine without a Chief, that former executor.
// Errors: "pas de chef sur cette machine" (not_found), "chef non écrit", or why the records cannot be
// listed.
std::expected<store::AgentConfig, common::Error> executor(const home::Home& home);

// Completes the settings file written for a job pass: reads only inside the pass folder, none
// outside the working folders, no local binding, no local or metadata hosts.
std::expected<void, common::Error> lock_settings(const fs::path& settings, const fs::path& pass_folder);

} // namespace dudove::chief::jobs
