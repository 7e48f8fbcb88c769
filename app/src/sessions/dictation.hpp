#pragma once
// Voice dictation, all local: ffmpeg turns the recording into 16 kHz mono WAV and whisper.cpp's
// whisper-cli transcribes it with a model from ~/.cache/whisper. No file of a call is left behind.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::sessions::dictation {

struct TranscribeResult {
    std::string text;
    std::uint64_t elapsed_ms = 0;
};
nlohmann::ordered_json to_json(const TranscribeResult& r);

// A hung converter or transcriber must not hold the command bridge for ever.
inline constexpr std::chrono::seconds CONVERT_LIMIT{120};
inline constexpr std::chrono::seconds TRANSCRIBE_LIMIT{600};

// /opt/homebrew/bin, /usr/local/bin, /usr/bin, then `which`.
std::optional<std::filesystem::path> which(std::string_view program);
std::optional<std::filesystem::path> pick_model();
std::string extension_for(std::string_view mime);
// Half the machine's cores, at least 2; 4 when unknown.
unsigned thread_count(unsigned parallelism);

std::expected<TranscribeResult, common::Error> transcribe_audio(std::string_view audio_base64, std::optional<std::string> mime,
                                                              std::optional<std::string> lang);

shell::Outcome transcribe_audio_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::sessions::dictation
