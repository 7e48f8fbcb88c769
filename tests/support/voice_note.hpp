#pragma once
// A genuine Opus voice note, as Telegram records them, made by the real ffmpeg; and the scripted
// whisper stand-in that plays the engines and records how it was run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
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

// The stand-in under a name of its own, scripted and recorded beside it.
struct StandIn {
    std::filesystem::path bin;

    void install(const std::filesystem::path& dir, const std::string& name) {
        std::filesystem::create_directories(dir);
        bin = dir / name;
        std::filesystem::create_symlink(FAKE_WHISPER_BIN, bin);
    }
    void script(const common::json::Json& j) const {
        std::ofstream(bin.native() + ".json") << j.dump();
    }
    std::vector<common::json::Json> runs() const {
        std::vector<common::json::Json> out;
        std::ifstream in(bin.native() + ".record");
        for (std::string line; std::getline(in, line);)
            if (auto j = common::json::parse(line)) out.push_back(std::move(*j));
        return out;
    }
};

// The thread count the engines are given on this machine.
inline unsigned expected_threads() { return std::max(2U, std::thread::hardware_concurrency() / 2); }

} // namespace test_support
