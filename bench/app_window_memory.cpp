// The memory of the window's page once a chat holds 10 000 messages, against a bare WebKitGTK
// window showing an empty page: the resident (RSS) and proportional (PSS) memory of the web
// processes each window starts, read from their smaps_rollup. The chat is played by the stand-in
// claude in one turn, as the window's long-chat test plays it. Runs alternate between the two.
// Needs a display (xvfb-run -a). Usage: bench_app_window_memory [runs]; the goal is 150 MB of PSS
// more than the bare window's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "webdriver.hpp"

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
using namespace std::chrono;

namespace {

constexpr int COUNT = 10'000;
constexpr auto SETTLE = 3s;

// The steps the stand-in claude plays when a chat starts in the project: one turn of COUNT
// messages of Markdown, each of its own length.
void prepare(const fs::path& home) {
    const fs::path project = home / "work" / "long";
    fs::create_directories(project);
    fs::create_directories(home / ".kestrune");
    std::ofstream(home / ".kestrune" / "projects.json")
        << R"({"projects":[{"id":"p0","path":")" << project.native()
        << R"(","name":"long","last_opened_unix_ms":1}],"active_project_id":"p0"})";
    std::ofstream steps(project / "fake-claude-scenario");
    steps << R"(out {"type":"system","subtype":"init","session_id":"s-long","model":"claude-sonnet-4-5","tools":[]})"
          << "\nread\n";
    for (int i = 0; i < COUNT; ++i) {
        std::string text = "Message **" + std::to_string(i) + "**: ";
        for (int k = 0; k <= i % 7; ++k) text += "lorem ipsum ";
        const wd::Json line = {{"type", "assistant"},
                               {"message",
                                {{"id", "m" + std::to_string(i)},
                                 {"role", "assistant"},
                                 {"content", wd::Json::array({{{"type", "text"}, {"text", text}}})}}}};
        steps << "out " << line.dump() << "\n";
    }
    steps << R"(out {"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"ok"})" << "\n";
}

// What the web processes under the driver hold now.
wd::Memory web_memory(pid_t driver) {
    wd::Memory sum;
    for (pid_t pid : wd::descendants(driver)) {
        if (wd::comm_of(pid).rfind("WebKitWebProces", 0) != 0) continue;
        const auto m = wd::memory_of(pid);
        sum.rss_kib += m.rss_kib;
        sum.pss_kib += m.pss_kib;
    }
    return sum;
}

// Waits until the page's text holds every one of `texts`.
bool page_shows(wd::Session& s, const std::vector<std::string>& texts, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        auto got = s.script("return arguments[0].every((t) => document.body.innerText.includes(t));",
                          wd::Json::array({wd::Json(texts)}));
        if (got && got->is_boolean() && got->get<bool>()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::optional<wd::Memory> bare_window(const std::map<std::string, std::optional<std::string>>& env) {
    auto driver = wd::Driver::start(wd::free_port(), env);
    if (!driver) return std::nullopt;
    auto session = wd::Session::open(*driver, "bare-window", BARE_WINDOW_BIN, {"--empty"});
    if (!session || !session->script(wd::DRAWN_SCRIPT, {"body", 1}, true)) return std::nullopt;
    std::this_thread::sleep_for(SETTLE);
    return web_memory(driver->pid());
}

struct AgentFigures {
    wd::Memory chat_open, after;
};

std::optional<AgentFigures> agent_window(const std::map<std::string, std::optional<std::string>>& env) {
    auto driver = wd::Driver::start(wd::free_port(), env);
    if (!driver) return std::nullopt;
    auto session = wd::Session::open(*driver, "kestrune-agent", KESTRUNE_AGENT_BIN, {});
    if (!session) return std::nullopt;
    const auto step = [](bool ok, const char* what) {
        if (!ok) std::fprintf(stderr, "kestrune-agent: %s\n", what);
        return ok;
    };
    if (!step(session->click(session->wait_element(R"(nav a[href="#/chat"])")), "no New chat link")) return std::nullopt;
    if (!step(page_shows(*session, {"Open chat"}, 30s), "no Open chat button")) return std::nullopt;
    if (!step(session->click(session->wait_element(R"(section[aria-labelledby="new-title"] button[type="submit"])")), "Open chat refused")) return std::nullopt;
    const auto box = session->wait_element(R"(textarea[aria-label="Message"])");
    if (!step(!box.empty(), "no Message box")) return std::nullopt;
    std::this_thread::sleep_for(SETTLE);
    AgentFigures figures;
    figures.chat_open = web_memory(driver->pid());
    if (!step(session->type(box, "Go\xee\x80\x87"), "the message could not be typed")) return std::nullopt;
    const std::string last = "Message " + std::to_string(COUNT - 1) + ":";
    if (!step(page_shows(*session, {"Turn done", last}, 150s), "the turn did not end")) return std::nullopt;
    std::this_thread::sleep_for(SETTLE);
    figures.after = web_memory(driver->pid());
    return figures;
}

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2;
    const auto made = wd::window_scratch(FAKE_CLAUDE_BIN);
    if (!made) return 2;
    const fs::path &scratch = made->root, &home = made->home, &bin = made->bin;
    prepare(home);
    const auto env = wd::window_env(home, bin);

    bench::print_load("before");
    double worst = 0;
    for (int run = 0; run < runs; ++run) {
        std::optional<wd::Memory> bare;
        std::optional<AgentFigures> agent;
        if (run % 2) agent = agent_window(env), bare = bare_window(env);
        else bare = bare_window(env), agent = agent_window(env);
        if (!bare || !agent) return 2;
        const double page = mb(agent->after.pss_kib - bare->pss_kib);
        worst = std::max(worst, page);
        std::printf("run %d: bare window, empty page: web process RSS %.0f MB, PSS %.0f MB\n", run + 1,
                    mb(bare->rss_kib), mb(bare->pss_kib));
        std::printf("run %d: kestrune-agent, chat open: RSS %.0f MB, PSS %.0f MB; after %d messages: RSS %.0f MB, "
                    "PSS %.0f MB\n",
                    run + 1, mb(agent->chat_open.rss_kib), mb(agent->chat_open.pss_kib), COUNT,
                    mb(agent->after.rss_kib), mb(agent->after.pss_kib));
        std::printf("run %d: the page, PSS beyond the bare window's: %.0f MB (goal 150 MB)\n", run + 1, page);
        std::fflush(stdout);
    }
    bench::print_load("after");
    fs::remove_all(scratch);
    return worst <= 150.0 ? 0 : bench::GOAL_MISSED;
}
