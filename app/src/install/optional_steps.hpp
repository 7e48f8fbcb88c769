#pragma once
// The steps a plan may add beside the daemon itself: the sandbox prerequisites Claude Code needs
// under Linux, voice transcription, and the pinned headless browser. The remote scripts pin
// versions, verify every download, switch with one rename of a link and move what they replace
// into trash folders instead of deleting it.
#include <string>
#include <vector>

#include "install/install_plan.hpp"

namespace app::install {

inline constexpr std::string_view WHISPER_BUILD = "b5454";
inline constexpr std::string_view PLAYWRIGHT_TAG = "v1.64.1";
inline constexpr std::string_view MODEL_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";

std::vector<Step> sandbox_steps(const link::machines::Machine& machine, const Probe& probe);
std::vector<Step> voice_steps(const link::machines::Machine& machine, const Probe& probe, bool full, const Sources& sources = {});
std::vector<Step> browser_steps(const link::machines::Machine& machine, const Probe& probe, const Sources& sources = {});

// Before a repair, reads the installed model's digest again into voice_model_sha_ok.
void check_model_hash_for_repair(link::ssh::Runner& runner, const link::machines::Machine& machine, Probe& probe, bool full,
                                 bool install_voice);

// The voice scripts' shared beginning: the trash rule and the helpers around it.
extern const std::string VOICE_PRELUDE;

} // namespace app::install
