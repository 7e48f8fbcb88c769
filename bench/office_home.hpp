#pragma once
// The home the window benchmarks open: 50 projects, the first active, written as the app keeps
// them, and its tabs (20 unless told) saved through the core (appcore) as the app saves them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/process.hpp"
#include "webdriver.hpp"

namespace bench::office {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace wd = bench::webdriver;

inline constexpr int PROJECTS = 50, SESSIONS = 20;

// 50 projects, the first active, written as the app keeps them; its `sessions` tabs saved through the core.
inline bool prepare(const fs::path& home, int sessions = SESSIONS) {
    fs::create_directories(home / ".kestrune");
    std::string list = R"({"projects":[)";
    for (int i = 0; i < PROJECTS; ++i) {
        const fs::path p = home / "work" / ("project-" + std::to_string(i));
        fs::create_directories(p);
        list += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) + R"(","path":")" + p.native() +
                R"(","name":"project-)" + std::to_string(i) + R"(","last_opened_unix_ms":1})";
    }
    list += R"(],"active_project_id":"p0"})";
    std::ofstream(home / ".kestrune" / "projects.json") << list;

    wd::Json tabs = wd::Json::array();
    for (int i = 0; i < sessions; ++i) {
        const fs::path cwd = home / "work" / "project-0" / ("task-" + std::to_string(i));
        fs::create_directories(cwd);
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        tabs.push_back({{"session_id", id}, {"label", "Task " + std::to_string(i)}, {"cwd", cwd.native()},
                        {"skip_permissions", false}, {"created_at_ms", 1}});
    }
    const wd::Json call = {{"id", 1}, {"cmd", "save_sessions"}, {"args", {{"projectId", "p0"}, {"sessions", tabs}}}};
    common::process::Spec save{.program = APPCORE_BIN};
    save.env["HOME"] = home.native();
    save.env["KESTRUNE_LOG"] = "warn";
    save.env["KESTRUNE_NPM_REGISTRY"] = bench::NO_REGISTRY;
    save.in = common::process::Stdio::Pipe;
    auto ran = common::process::run(save, 60s, call.dump() + "\n");
    if (!ran || ran->out.find(R"("ok":null)") == std::string::npos) {
        std::fprintf(stderr, "save_sessions through appcore: %s\n", ran ? ran->out.c_str() : ran.error().c_str());
        return false;
    }
    return true;
}

} // namespace bench::office
