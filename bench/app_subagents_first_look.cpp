// The first look of a sub-agent watch at a big transcript: the tracker's one poll of a folder, as
// the front end gets it (the last 512 KiB, condensed). Prints the number of lines sent.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "workspace/subagents.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_app_subagents_first_look SUBAGENTS_DIR\n");
        return 2;
    }
    app::workspace::subagents::DirTracker tracker{std::filesystem::path(argv[1])};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::size_t lines = 0;
    for (const auto& update : tracker.poll(now.count())) lines += update["lines"].size();
    std::printf("%zu\n", lines);
    return lines == 0;
}
