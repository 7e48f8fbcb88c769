#pragma once
// What keeps a plan from being built on a probed machine, and why an optional component (voice,
// faster-whisper, the headless browser) is left out; each a French sentence for the owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/probe.hpp"

namespace app::install {

inline constexpr std::string_view MIN_CLAUDE = "2.1.270";
inline constexpr std::string_view DUDOVE_VERSION = "2.8.117";
inline constexpr std::string_view BROWSER_VERSION = "156.0.8078.4";

struct VoiceModel {
    std::string_view file;
    std::uint64_t bytes;
    std::string_view sha256;
    std::uint64_t step_limit_s;
    std::uint64_t download_s;
};
extern const VoiceModel BASE_MODEL;
extern const VoiceModel SMALL_MODEL;
// The small model from 3 GiB of known memory, else the base one.
const VoiceModel& expected_model(const Probe& probe);

struct VoiceNeeds {
    bool ffmpeg = false;
    bool whisper = false;
    bool model = false;
    bool any() const { return ffmpeg || whisper || model; }
};

std::vector<std::string> problems(const Probe& probe, bool full, bool install_claude, bool install_sandbox);
VoiceNeeds voice_needs(const Probe& probe, bool full);
std::optional<std::string> voice_unsupported(const Probe& probe, bool full);
std::optional<std::string> faster_unsupported(const Probe& probe, bool full);
std::optional<std::string> browser_unsupported(const Probe& probe);

// The probe's Claude Code version against the lowest accepted one.
bool claude_recent_enough(const Probe& probe);

} // namespace app::install
