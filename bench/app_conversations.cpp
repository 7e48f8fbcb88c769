// The conversation list over N Claude transcripts of one project (default 1,000): the first
// listing of the process (every transcript scanned) and the next ones (unchanged transcripts answer
// from the scan cache). Prints the milliseconds of each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/claude_paths.hpp"
#include "base/state.hpp"
#include "sessions/conversations.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    const fs::path project = home / "P";
    fs::create_directories(project);
    const fs::path dir = home / ".claude" / "projects" / app::claude_paths::project_dir_name(project);
    fs::create_directories(dir);
    const std::string filler(180, 'x');
    for (int i = 0; i < count; ++i) {
        std::ofstream out(dir / ("s-" + std::to_string(i) + ".jsonl"));
        // A few big ones (a long session with tool output), most of them small.
        const int turns = i % 50 == 0 ? 600 : 40;
        for (int t = 0; t < turns; ++t) {
            out << R"({"type":"user","message":{"role":"user","content":"question )" << t << " " << filler << R"("}})" "\n";
            out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"answer )" << filler
                << R"("}]}})" "\n";
        }
        if (i % 3 == 0) out << R"({"type":"ai-title","aiTitle":"Session )" << i << R"("})" "\n";
    }
    const app::state::Project p{.id = app::state::project_id_for_path(project), .path = project.native(), .name = "P"};
    for (int run = 0; run < 4; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto rows = app::sessions::conversations::list_conversations({p}, {});
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s listing: %zu rows in %.1f ms\n", run == 0 ? "cold" : "warm", rows.size(), ms);
    }
    fs::remove_all(home);
    return 0;
}
