#pragma once
// A genuine Opus voice note, as Telegram records them, made by the real ffmpeg.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/process.hpp"

namespace test_support {

// Writes a `seconds`-long tone to `out`; the failure's text, or empty.
inline std::string make_voice_note(const std::filesystem::path& out, double seconds) {
    common::process::Spec command{.program = "/usr/bin/ffmpeg",
                                  .args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a",
                                           "libopus", "-b:a", "24k", out.native()}};
    auto ran = common::process::run(command, std::chrono::seconds(30));
    if (!ran) return ran.error();
    return ran->status == 0 ? std::string() : "ffmpeg : " + ran->err;
}

} // namespace test_support
