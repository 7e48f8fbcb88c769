#pragma once
// Screen recordings handed to the current session: a toggle opens the system's recorder and watches
// its folder for a new movie; once the movie stops growing, ffmpeg extracts a few JPEG frames into
// the data root and the front end gets "screen_capture_done" with the movie and its frames.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "shell/shell.hpp"

namespace app::sessions::capture {

// True while a watch is armed; each cancellation moves the generation on.
extern std::atomic<bool> WATCHING;
extern std::atomic<std::uint64_t> WATCH_GEN;

struct Timing {
    const common::Clock* clock = &common::SystemClock::instance();
    std::chrono::milliseconds poll{900};
    std::chrono::seconds give_up{600};
};
// For tests: the watchers started from now on use it.
void set_timing(Timing timing);

// ffprobe and ffmpeg are bounded: a hung one must not keep the watch's thread forever.
inline constexpr std::chrono::seconds PROBE_LIMIT{30};
inline constexpr std::chrono::seconds EXTRACT_LIMIT{180};

// Starts or cancels a watch.
void toggle_recording(shell::Shell& shell);
// Files directly in the folders whose extension is "mov" in any case.
std::set<std::filesystem::path> recordings(const std::vector<std::filesystem::path>& folders);
// The watched folder: the recorder's location setting, else ~/Desktop.
std::filesystem::path screenshot_folder();
// 3 to 8 frames, one per 4 s of movie; the filter's rate with four decimals.
std::uint32_t frame_count(double duration_s);
std::string frame_filter(std::uint32_t frames, double duration_s);
// Extraction and delivery of one settled recording.
void finish(shell::Shell& shell, const std::filesystem::path& recording, std::stop_token stop = {});
// Joins every watcher at exit.
void shutdown();

} // namespace app::sessions::capture
