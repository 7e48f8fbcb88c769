#pragma once
// The Chief's job passes: who runs them, and the sandbox lock that keeps a pass's `claude` inside
// its folder.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// What a pass's commands may read besides their folder: the system's programs and libraries, and
// of its settings only what they need to run (the links behind which programs stand, the loader's
// cache, the certificates, the clock's zone). Those that do not exist are left out.
#ifdef __APPLE__
inline constexpr std::array<std::string_view, 10> SYSTEM_READS{
    "/usr",          "/bin",          "/sbin",         "/System", "/Library/Developer/CommandLineTools",
    "/opt/homebrew", "/private/var/select", "/private/etc/ssl", "/etc/ssl", "/dev",
};
#else
inline constexpr std::array<std::string_view, 12> SYSTEM_READS{
    "/usr",   "/bin",   "/sbin",   "/lib",   "/lib32",   "/lib64",   "/libx32",
    "/etc/alternatives", "/etc/ld.so.cache", "/etc/ssl", "/etc/ca-certificates", "/etc/localtime",
};
#endif

// What of `usr` a pass reads: each of its entries but `local`, and of `local` only its programs
// and libraries (bin, lib), which the tools need; what else sits there (configurations, sources,
// the owner's own data) stays closed. Sorted; what does not exist is left out.
std::vector<std::string> usr_reads(const fs::path& usr = "/usr");

// The agent that runs passes: the Chief, with the hosts of a former executor (an agent flagged
// `atelier`) folded into its `pass_hosts`; on a machine without a Chief, that former executor.
// Errors: "pas de chef sur cette machine" (not_found), "chef non écrit", or why the records cannot be
// listed.
std::expected<store::AgentConfig, common::Error> executor(const home::Home& home);

// Completes the settings file written for a job pass: its commands read nothing but the pass folder
// and SYSTEM_READS (every read denied from the root, those re-opened), its tools nothing outside the
// working folders; no local binding, no local or metadata hosts; their traffic goes through the
// daemon's proxy on `proxy_port` (HTTP and SOCKS alike), so that the CLI starts none of its own.
std::expected<void, common::Error> lock_settings(const fs::path& settings, const fs::path& pass_folder,
                                                 std::uint16_t proxy_port);

} // namespace dudove::chief::jobs
