#pragma once
// The client end of every daemon's API: this Mac's dudove.json trusted only when the process it
// names is the daemon that wrote it, the identity proof a tunnel's daemon gives before the token
// is sent, and one authenticated JSON request.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::link {

// Why no verified link to a machine's daemon was made. The machine state the owner sees is
// decided on it; the text is for people.
enum class Unlinked {
    down,            // the daemon, its tunnel or its files did not answer as a daemon should
    not_installed,   // the VPS has no dudove.json: the daemon was never installed there
    ssh_unreachable, // ssh itself did not reach the VPS
    no_sudo,         // the VPS's account has no passwordless sudo
    info_unreadable, // dudove.json is there but could not be read
};

// The kind a peer's callers decide on, from why the link failed.
constexpr common::ErrorKind kind_of(Unlinked why) {
    switch (why) {
    case Unlinked::not_installed: return common::ErrorKind::not_found;
    case Unlinked::no_sudo: return common::ErrorKind::forbidden;
    case Unlinked::info_unreadable: return common::ErrorKind::unreadable;
    case Unlinked::down:
    case Unlinked::ssh_unreachable: return common::ErrorKind::upstream;
    }
    return common::ErrorKind::upstream;
}

// The error a peer's callers receive as it is, its kind made from why the link failed.
struct LinkError : common::Error {
    Unlinked why = Unlinked::down;

    LinkError() : common::Error{kind_of(Unlinked::down), {}} {}
    LinkError(Unlinked reason, std::string message) : common::Error{kind_of(reason), std::move(message)}, why(reason) {}
    static LinkError down(std::string text) { return {Unlinked::down, std::move(text)}; }
    bool operator==(const LinkError&) const = default;
};

// A daemon whose identity is established.
struct LinkInfo {
    std::string token;
    std::string version;
    std::uint64_t serial = 0; // 0 for this Mac; one per verified tunnel
    std::uint32_t pid = 0;    // this Mac's daemon; 0 through a tunnel
    std::uint16_t port = 0;   // where the app connects
    std::uint16_t host_port = 0; // the daemon's own port: the Host header and the proof

    static LinkInfo verified_tunnel(std::uint16_t local_port, std::uint16_t remote_port, std::string token,
                                    std::string version);
    bool operator==(const LinkInfo&) const = default;
};

struct ApiReply {
    std::uint16_t status = 0;
    nlohmann::json body; // null when empty, unreadable, over 10 MiB or not JSON
};

inline constexpr std::size_t MAX_PATH = 2048;
inline constexpr std::size_t MAX_REPLY_BODY = 10'485'760;
inline constexpr std::size_t MAX_INFO_BYTES = 65'536;
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{3000};

// not_found when there is no dudove.json, unreadable when it cannot be read as one, gone when the
// daemon that wrote it no longer runs.
std::expected<LinkInfo, common::Error> read_live_info(const std::filesystem::path& home);

// What the liveness test reads of a process.
namespace proc {
// The last component of the process's executable, " (deleted)" dropped; none when unreadable.
std::optional<std::string> exe_name(pid_t pid);
// Its start in whole seconds since the epoch.
std::optional<std::int64_t> start_time(pid_t pid);
} // namespace proc

std::string hello_proof(std::string_view token, std::uint16_t daemon_port, std::string_view nonce);
// Equal texts, in a time that does not tell where they differ.
bool same_proof(std::string_view a, std::string_view b);
// The daemon's version (maybe empty) once it proved it holds the token, which is not sent.
// Refusals: forbidden when whoever answers did not prove it is the daemon (trying again cannot
// help), upstream when nothing answered.
std::expected<std::string, common::Error> verify_hello(std::uint16_t local_port, std::uint16_t daemon_port,
                                                     std::string_view token, std::chrono::milliseconds limit);

// Refusals of both: invalid.
std::expected<std::string, common::Error> validate_method(std::string_view method);
std::expected<void, common::Error> validate_path(std::string_view path);
std::size_t max_request_body(std::string_view method, std::string_view path);
std::string_view log_path(std::string_view path);

// invalid for a refused method or path, too_large for a body over its limit, upstream when the
// daemon did not answer.
std::expected<ApiReply, common::Error> request(const LinkInfo& link, std::string_view method, std::string_view path,
                                               const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit);
// A reply body as JSON, null (with a warning) when over the limit or not JSON.
nlohmann::json body_of(std::string_view bytes, bool over_limit, std::string_view method, std::string_view path);

} // namespace app::link

template <>
struct fmt::formatter<app::link::LinkError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const app::link::LinkError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text, ctx);
    }
};
