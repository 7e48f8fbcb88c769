#pragma once
// Voice notes made text with the tools installed on the machine: ffmpeg converts the recording to
// 16 kHz mono 16-bit WAV, then faster-whisper (when the owner opted in) or whisper.cpp's
// whisper-cli writes the transcript. The tools parse audio from strangers, so they run with an
// emptied environment, under a time limit, one transcription at a time in the whole daemon.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::telegram::voice {

namespace fs = std::filesystem;

// Reads one environment variable; the daemon's own environment unless a test gives another.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

struct FasterWhisper {
    fs::path python;
    fs::path script;
    fs::path model_dir;
    bool operator==(const FasterWhisper&) const = default;
};

// A transcription that gave no text. `unavailable`: the tools are missing (no message). `final`:
// the tool ran past its limit, the note was abandoned or the transcript is empty, which another
// tool would not mend.
struct Failure {
    bool unavailable = false;
    std::string message;
    bool final = false;
    bool operator==(const Failure&) const = default;
};
using Outcome = std::expected<std::string, Failure>;

// Built once at start and never changed: shared by every thread without a lock.
struct Transcriber {
    std::optional<fs::path> ffmpeg;
    std::optional<fs::path> whisper;
    std::optional<fs::path> model;
    std::optional<FasterWhisper> faster_whisper;

    // Finds the tools from the variables and the usual places; logs what it found.
    static Transcriber detect(const EnvLookup& env = process_env());
    bool usable() const;
    // Converts and transcribes the recording (an absolute path). The WAV, text and error files
    // land beside it and stay there: the caller owns the folder. A request on `cancel` gives up the
    // place in the queue or kills the tool that runs.
    Outcome transcribe(const fs::path& recording, const EnvLookup& env = process_env(),
                       std::stop_token cancel = {}) const;
};

// The pieces, each exact to the argument.
std::optional<fs::path> env_tool(std::string_view var, const std::optional<std::string>& value);
std::optional<fs::path> which(std::string_view program, const std::optional<std::string>& path_var);
std::optional<fs::path> find_model(const std::optional<std::string>& home);
std::string input_format(const fs::path& recording);
std::string whisper_lang(const std::optional<std::string>& value);
std::optional<std::string> whisper_prompt(const std::optional<std::string>& value);
std::vector<std::string> whisper_args(const fs::path& model, const fs::path& wav, const fs::path& recording,
                                      unsigned threads, std::string_view lang,
                                      const std::optional<std::string>& prompt);
// Seconds given to the engine for a WAV of `bytes`: 3 per started second of audio (at most 720),
// plus 180.
std::uint64_t engine_deadline_s(std::uint64_t bytes);
bool falls_back(const Failure& failure);
// The start of the error file, made safe to show: at most 200 characters, secrets masked.
std::string stderr_tail(const fs::path& error_file);
// The trimmed transcript; empty when unreadable or not UTF-8.
std::string read_text(const fs::path& path);

} // namespace dudove::telegram::voice
