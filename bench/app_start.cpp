// From the start of appcore to its first reply, over a home with 50 projects: logging, the data
// root, the project list, the CLAUDE.md refresh of every project, the state objects and the setup
// hook all lie before that reply. Usage: bench_app_start [runs]; the limit is 150 ms.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / ".kestrune");
    std::string list = R"({"projects":[)";
    for (int i = 0; i < 50; ++i) {
        const fs::path p = home / "work" / ("project-" + std::to_string(i));
        fs::create_directories(p);
        std::ofstream(p / "CLAUDE.md") << "# Project " << i << "\n\nIts own notes.\n";
        list += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) + R"(","path":")" + p.native() +
                R"(","name":"project-)" + std::to_string(i) + R"(","last_opened_unix_ms":1})";
    }
    list += R"(],"active_project_id":"p0"})";
    std::ofstream(home / ".kestrune" / "projects.json") << list;

    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        common::process::Spec invocation{.program = APPCORE_BIN};
        invocation.env["HOME"] = home.native();
        invocation.env["KESTRUNE_LOG"] = "warn";
        invocation.in = common::process::Stdio::Pipe;
        invocation.err = common::process::Stdio::Null;
        const auto t0 = steady_clock::now();
        auto child = common::process::spawn(invocation);
        if (!child) {
            std::fprintf(stderr, "appcore: %s\n", child.error().c_str());
            return 2;
        }
        const std::string call = R"({"id":1,"cmd":"file_kind","args":{"path":"a.md"}})" "\n";
        (void)!::write(child->stdin_pipe().get(), call.data(), call.size());
        std::string out;
        while (out.find('\n') == std::string::npos) {
            char buf[256];
            const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        child->stdin_pipe().reset();
        child->wait();
        if (out.find(R"("ok":"text")") == std::string::npos) {
            std::fprintf(stderr, "unexpected reply: %s\n", out.c_str());
            return 2;
        }
    }
    fs::remove_all(home);
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], worst = ms.back();
    std::printf("appcore start to first reply, 50 projects, %d runs: median %.1f ms, p95 %.1f ms, max %.1f ms (limit 150 ms)\n",
                runs, median, p95, worst);
    return p95 <= 150.0 ? 0 : 1;
}
