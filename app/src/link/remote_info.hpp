#pragma once
// What a remote machine's daemon publishes in its dudove.json, read over ssh as root.
#include <cstdint>
#include <expected>
#include <string>

#include "link/daemon_link.hpp"
#include "link/machines.hpp"
#include "link/ssh.hpp"

namespace app::link::remote_info {

struct RemoteInfo {
    std::uint16_t port = 0;
    std::string token; // memory only, never logged
    std::string version;
};

// The one-line script: exit 43 without passwordless sudo, 42 without the file.
extern const std::string_view READ_INFO_SCRIPT;

// Why it failed is one of the script's ends: not_installed (42), no_sudo (43), ssh_unreachable
// (ssh's 255 or no answer), info_unreadable (any other end); a file that is there but wrong is down.
std::expected<RemoteInfo, LinkError> read_info(ssh::Runner& runner, const machines::Machine& machine,
                                               std::uint64_t limit_s = 60);

} // namespace app::link::remote_info
