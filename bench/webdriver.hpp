#pragma once
// What the window benchmarks share: a WebKitWebDriver on loopback, one WebDriver session that
// starts a window program for automation (kestrune-agent, or the bare WebKitGTK window they are
// measured against), and the processes that window leaves under the driver.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "machine.hpp"

namespace bench::webdriver {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A connection to 127.0.0.1:port; empty when refused.
inline common::UniqueFd connect_loopback(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

struct Reply {
    int status = 0; // 0: no answer
    Json value;
};

// The body of an answer sent in chunks, joined.
inline std::string unchunk(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        const std::size_t eol = body.find("\r\n");
        if (eol == std::string_view::npos) break;
        const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
        if (size == 0) break;
        out.append(body.substr(eol + 2, size));
        body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
    }
    return out;
}

// One request on a fresh connection, read until the driver closes it or `limit` passes.
inline Reply call(std::uint16_t port, const std::string& method, const std::string& path, const Json& body = nullptr,
                  std::chrono::milliseconds limit = 180s) {
    auto fd = connect_loopback(port);
    if (!fd) return {};
    const std::string text = body.is_null() ? std::string() : body.dump();
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text;
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string raw;
    char buf[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return {};
    Reply r;
    r.status = std::atoi(raw.substr(9, 3).c_str());
    const std::string head = raw.substr(0, head_end);
    std::string payload = raw.substr(head_end + 4);
    if (head.find("chunked") != std::string::npos) payload = unchunk(payload);
    const Json parsed = Json::parse(payload, nullptr, false);
    r.value = parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    return r;
}

// The value at fraction `q` of the sorted samples (0.5 the median, 0.99 the p99).
inline double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The pids under `root`, found through each task's list of children.
inline std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "children");
            for (pid_t child; in >> child;) out.push_back(child), todo.push_back(child);
        }
    }
    return out;
}

inline std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Running, or ended and not yet reaped by its parent.
inline bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The CPU time a process used so far, every thread of it, in ms.
inline double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time (ms) of the processes under the driver whose name starts with `comm`.
inline double cpu_ms_of(pid_t driver, std::string_view comm) {
    double sum = 0;
    for (pid_t pid : descendants(driver))
        if (comm_of(pid).starts_with(comm)) sum += cpu_ms(pid);
    return sum;
}

// Resident and proportional memory of a process, in KiB, from its smaps_rollup.
struct Memory {
    long rss_kib = 0, pss_kib = 0;
};
inline Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    for (std::string key; in >> key;) {
        long value = 0;
        if (key == "Rss:" && in >> value) m.rss_kib = value;
        else if (key == "Pss:" && in >> value) m.pss_kib = value;
        in.ignore(1 << 20, '\n');
    }
    return m;
}

// The driver, listening on a port of its own, with the environment the window program inherits.
class Driver {
public:
    static std::optional<Driver> start(std::uint16_t port, const std::map<std::string, std::optional<std::string>>& env) {
        common::process::Spec driver_run{.program = "WebKitWebDriver",
                                         .args = {"--port=" + std::to_string(port), "--host=127.0.0.1"}};
        driver_run.env = env;
        driver_run.out = common::process::Stdio::Null;
        driver_run.err = common::process::Stdio::Null;
        auto child = common::process::spawn(driver_run);
        if (!child) {
            std::fprintf(stderr, "WebKitWebDriver: %s\n", child.error().c_str());
            return std::nullopt;
        }
        Driver d(port, std::move(*child));
        for (int i = 0; i < 400; ++i) {
            if (call(port, "GET", "/status", nullptr, 1s).status == 200) return d;
            std::this_thread::sleep_for(10ms);
        }
        std::fprintf(stderr, "WebKitWebDriver did not answer on port %u\n", port);
        return std::nullopt;
    }
    Driver(Driver&&) = default;
    ~Driver() {
        if (child_.pid() > 0 && !child_.exited()) child_.kill(SIGTERM), child_.wait();
    }

    pid_t pid() const { return child_.pid(); }
    std::uint16_t port() const { return port_; }

private:
    Driver(std::uint16_t port, common::process::Child child) : port_(port), child_(std::move(child)) {}
    std::uint16_t port_;
    common::process::Child child_;
};

// A session whose window program the driver starts; closed (and its program gone) on destruction.
class Session {
public:
    static std::optional<Session> open(Driver& driver, const std::string& browser, const std::string& binary,
                                       std::vector<std::string> args) {
        args.push_back("--automation");
        const Json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", browser},
                               {"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        const Reply r = call(driver.port(), "POST", "/session", caps);
        if (r.status != 200 || !r.value.contains("sessionId")) {
            std::fprintf(stderr, "no session for %s: %s\n", binary.c_str(), r.value.dump().c_str());
            return std::nullopt;
        }
        Session s(driver, r.value["sessionId"].get<std::string>());
        call(driver.port(), "POST", s.path("/timeouts"), {{"script", 170000}});
        return s;
    }
    Session(Session&& o) noexcept : driver_(o.driver_), id_(std::exchange(o.id_, {})) {}
    ~Session() { close(); }

    // Closes the window, then waits until the program and its web processes are gone.
    void close() {
        if (id_.empty()) return;
        const auto left = descendants(driver_->pid());
        call(driver_->port(), "DELETE", path(""), nullptr, 30s);
        id_.clear();
        for (int i = 0; i < 1000; ++i) {
            bool alive = false;
            for (pid_t pid : left) alive = alive || running(pid);
            if (!alive) return;
            std::this_thread::sleep_for(10ms);
        }
    }

    // The script's answer (an async script calls its last argument); nullopt on an error.
    std::optional<Json> script(const std::string& body, const Json& args = Json::array(), bool async = false) {
        const Reply r = call(driver_->port(), "POST", path(async ? "/execute/async" : "/execute/sync"),
                             {{"script", body}, {"args", args}});
        if (r.status != 200) {
            std::fprintf(stderr, "script failed (%d): %s\n", r.status, r.value.dump().c_str());
            return std::nullopt;
        }
        return r.value;
    }

    // The first element matching `css`, as the driver names it; empty when there is none.
    std::string element(const std::string& css) { return find("css selector", css); }
    // The first element a WebDriver strategy ("css selector", "xpath") finds for `value`.
    std::string find(const std::string& how, const std::string& value) {
        const Reply r = call(driver_->port(), "POST", path("/element"), {{"using", how}, {"value", value}});
        if (r.status != 200 || !r.value.is_object() || r.value.empty()) return {};
        return r.value.begin()->get<std::string>();
    }
    // Typed as a keyboard types, into whatever holds the focus; one key per UTF-8 character
    // (WebDriver's keys, such as Enter U+E007, are characters of the private use area).
    bool keys(const std::string& text) {
        Json steps = Json::array();
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string key = text.substr(i, n);
            steps.push_back({{"type", "keyDown"}, {"value", key}});
            steps.push_back({{"type", "keyUp"}, {"value", key}});
            i += n;
        }
        const Json body = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
        return call(driver_->port(), "POST", path("/actions"), body).status == 200;
    }
    bool click(const std::string& el) { return call(driver_->port(), "POST", path("/element/" + el + "/click"), Json::object()).status == 200; }
    bool type(const std::string& el, const std::string& text) {
        return call(driver_->port(), "POST", path("/element/" + el + "/value"), {{"text", text}}).status == 200;
    }

    // The element matching `css`, waited for up to `limit`.
    std::string wait_element(const std::string& css, std::chrono::milliseconds limit = 30s) {
        return wait_find("css selector", css, limit);
    }
    std::string wait_find(const std::string& how, const std::string& value, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto el = find(how, value); !el.empty()) return el;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

private:
    Session(Driver& driver, std::string id) : driver_(&driver), id_(std::move(id)) {}
    std::string path(const std::string& rest) const { return "/session/" + id_ + rest; }
    Driver* driver_;
    std::string id_;
};

// Resolves once `selector` matches at least `count` elements and two frames more are painted: the
// page then shows them.
inline constexpr const char* DRAWN_SCRIPT = R"(
const [selector, count, done] = arguments;
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(document.querySelectorAll(selector).length)));
if (document.querySelectorAll(selector).length >= count) { painted(); return; }
const watch = new MutationObserver(() => {
  if (document.querySelectorAll(selector).length < count) return;
  watch.disconnect();
  painted();
});
watch.observe(document, { childList: true, subtree: true });
)";

// The environment of a window under test: a home of its own, no desktop session bus or settings
// service, and the stand-in claude first on PATH.
inline std::map<std::string, std::optional<std::string>> window_env(const std::filesystem::path& home,
                                                                    const std::filesystem::path& bin) {
    return {{"HOME", home.native()},
            {"XDG_CONFIG_HOME", (home / ".config").native()},
            {"XDG_DATA_HOME", (home / ".local/share").native()},
            {"XDG_CACHE_HOME", (home / ".cache").native()},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"GSETTINGS_BACKEND", "memory"},
            {"KESTRUNE_LOG", "warn"},
            {"KESTRUNE_NPM_REGISTRY", bench::NO_REGISTRY},
            {"PATH", bin.native() + ":/usr/bin:/bin"}};
}


// The folder of one run: a home, and a bin whose claude is `claude`; the caller removes `root`.
// None without a display: the windows need one.
struct WindowScratch {
    std::filesystem::path root, home, bin;
};
inline std::optional<WindowScratch> window_scratch(const std::filesystem::path& claude) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: run it under xvfb-run -a\n");
        return std::nullopt;
    }
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    const std::filesystem::path root = tmpl;
    WindowScratch made{root, root / "home", root / "bin"};
    std::error_code ec;
    std::filesystem::create_directories(made.bin, ec);
    if (!ec) std::filesystem::create_symlink(claude, made.bin / "claude", ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", root.c_str(), ec.message().c_str());
        return std::nullopt;
    }
    return made;
}

// A free loopback port, as the kernel hands one out.
inline std::uint16_t free_port() {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// The app's window and a bare window, each behind a driver of its own with the same environment.
// Held on the heap: each session points at its driver. Members end sessions first, then drivers.
struct SideBySide {
    std::optional<Driver> agent_driver, bare_driver;
    std::optional<Session> agent, bare;
};

inline std::unique_ptr<SideBySide> open_side_by_side(const std::map<std::string, std::optional<std::string>>& env,
                                                     std::vector<std::string> bare_args) {
    auto pair = std::make_unique<SideBySide>();
    auto agent_driver = Driver::start(free_port(), env);
    auto bare_driver = Driver::start(free_port(), env);
    if (!agent_driver || !bare_driver) return nullptr;
    pair->agent_driver.emplace(std::move(*agent_driver));
    pair->bare_driver.emplace(std::move(*bare_driver));
    auto agent = Session::open(*pair->agent_driver, "kestrune-agent", KESTRUNE_AGENT_BIN, {});
    if (!agent) return nullptr;
    pair->agent.emplace(std::move(*agent));
    auto bare = Session::open(*pair->bare_driver, "bare-window", BARE_WINDOW_BIN, std::move(bare_args));
    if (!bare) return nullptr;
    pair->bare.emplace(std::move(*bare));
    return pair;
}

} // namespace bench::webdriver
