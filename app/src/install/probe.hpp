#pragma once
// What one shell script run over ssh tells about a remote Linux machine before an install, and
// the small readers of those facts the install checks, plan and steps share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "link/machines.hpp"
#include "link/ssh.hpp"

namespace app::install {

struct Probe {
    std::string os;
    std::string arch;
    bool is_root = false;
    bool can_root = false;
    std::optional<std::uint64_t> disk_kb;
    std::optional<std::uint64_t> tmp_kb;
    std::optional<std::string> user_home;
    std::optional<std::string> claude;
    std::optional<std::string> claude_version;
    bool dudove_installed = false;
    bool systemd = false;
    bool curl = false;
    bool bwrap = false;
    bool socat = false;
    std::optional<bool> userns_restricted;
    bool bwrap_profile = false;
    std::string os_id;
    std::string os_like;
    std::optional<bool> bwrap_run;
    bool ffmpeg = false;
    bool whisper = false;
    std::optional<bool> whisper_run;
    std::optional<std::string> voice_model_name;
    std::optional<std::uint64_t> voice_model_bytes;
    std::optional<bool> voice_model_sha_ok;
    bool voice_check_failed = false;
    std::optional<std::string> glibc;
    std::optional<std::uint64_t> mem_kb;
    std::optional<std::uint64_t> voice_trash_mb;
    std::optional<std::string> python3;
    bool faster_whisper = false;
    bool browser = false;
    std::optional<std::string> browser_version;
    std::optional<bool> browser_run;

    // Keys in field order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

enum class PkgManager { apt_get, dnf, none };

// The log target of the agents modules.
inline constexpr std::string_view LOG = "kestrune::agents";
inline constexpr std::string_view DUDOVE_PATH = "/opt/kestrune/kestrune-dudove";

extern const std::string PROBE_SCRIPT;

// The runner's failure, or upstream when the script did not end with 0.
std::expected<Probe, common::Error> probe(link::ssh::Runner& runner, const link::machines::Machine& machine);
// The probe script's output read into a Probe; fails only without a uname line (unreadable).
std::expected<Probe, common::Error> parse_probe(std::string_view output);

std::string clean_words(std::string_view text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_glibc(std::string_view text);
using Version3 = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
std::optional<Version3> parse_claude_version(std::string_view text);
// invalid for a system the daemon is not built for.
std::expected<std::string, common::Error> target_triple(const Probe& probe);
PkgManager pkg_manager(const Probe& probe);

} // namespace app::install
