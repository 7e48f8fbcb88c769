#pragma once
// What the agents' window benchmarks share: this machine's real daemon on loopback (its agents
// answering through the stand-in claude), the throwaway machines of the SSH tests (a real sshd and
// the real daemon behind it, tests/support/vps_lab.sh), reached through one ssh configuration,
// and calls of the app's command bridge from the benchmark itself.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webdriver.hpp"

namespace bench::agents_window {

namespace fs = std::filesystem;
namespace wd = bench::webdriver;
using namespace std::chrono_literals;

// kestrune-dudove serve on its own home; stopped, and waited for, on destruction.
class LocalDaemon {
public:
    static std::optional<LocalDaemon> start(const fs::path& home) {
        const fs::path agents = home / "agents";
        fs::create_directories(agents);
        std::ofstream(home / "claude-scenario") << "serve\n";
        common::process::Spec run{.program = DUDOVE_BIN, .args = {"serve"}};
        run.clear_env = true;
        run.env = {{"PATH", "/usr/bin:/bin"},
                   {"HOME", home.native()},
                   {"KESTRUNE_AGENTS_HOME", agents.native()},
                   {"KESTRUNE_CLAUDE_BIN", FAKE_CLAUDE_BIN},
                   {"FAKE_CLAUDE_SCENARIO", (home / "claude-scenario").native()},
                   {"KESTRUNE_LOG", "warn"}};
        run.out = common::process::Stdio::Null;
        run.err = common::process::Stdio::Null;
        run.new_process_group = true;
        auto child = common::process::spawn(run);
        if (!child) {
            std::fprintf(stderr, "kestrune-dudove: %s\n", child.error().c_str());
            return std::nullopt;
        }
        LocalDaemon d(agents, std::move(*child));
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(agents / "dudove.json");
            const auto info = wd::Json::parse(in, nullptr, false);
            if (info.is_object() && info.value("pid", 0) == d.child_.pid() && info.value("port", 0) > 0) return d;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "kestrune-dudove wrote no dudove.json\n");
        return std::nullopt;
    }
    LocalDaemon(LocalDaemon&&) = default;
    ~LocalDaemon() {
        if (child_.pid() > 0 && !child_.exited()) child_.kill_group(SIGTERM), child_.end_group(10s);
    }
    const fs::path& agents_home() const { return agents_; }

private:
    LocalDaemon(fs::path agents, common::process::Child child) : agents_(std::move(agents)), child_(std::move(child)) {}
    fs::path agents_;
    common::process::Child child_;
};

// The machine's script, its messages on our standard error. It is waited for, not read: what it
// leaves running (the machine, its daemon) keeps any pipe open.
inline bool lab(const std::vector<std::string>& args) {
    common::process::Spec run{.program = "sh", .args = {VPS_LAB_SH}};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = {{"KESTRUNE_DUDOVE_BIN", DUDOVE_BIN}};
    run.out = common::process::Stdio::Null;
    run.err = common::process::Stdio::Inherit;
    auto child = common::process::spawn(run);
    const auto status = child ? child->wait_for(180s) : std::nullopt;
    if (status == 0) return true;
    std::fprintf(stderr, "vps_lab.sh %s failed\n", args.front().c_str());
    if (child && !status) child->kill(SIGKILL), child->wait();
    return false;
}

// Throwaway machines, each named kt-vps-<n> in one ssh configuration whose ssh and scp come first
// on the app's PATH; all taken down on destruction.
class Labs {
public:
    Labs(fs::path root, fs::path bin) : root_(std::move(root)), bin_(std::move(bin)) {}
    Labs(const Labs&) = delete;
    ~Labs() {
        for (const auto& d : dirs_) lab({"down", d.native()});
    }

    bool up(int count) {
        std::string config;
        for (int n = 1; n <= count; ++n) {
            const fs::path d = root_ / ("lab-" + std::to_string(n));
            if (!lab({"up", d.native()})) return false;
            dirs_.push_back(d);
            std::ifstream in(d / "ssh_config");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            for (const std::string host : {"kt-vps", "kt-closed"}) {
                const std::string from = "Host " + host + "\n";
                if (auto at = text.find(from); at != std::string::npos)
                    text.replace(at, from.size(), "Host " + host + "-" + std::to_string(n) + "\n");
            }
            config += text;
        }
        std::ofstream(root_ / "ssh_config") << config;
        for (const std::string p : {"ssh", "scp"}) {
            std::ofstream(bin_ / p) << "#!/bin/sh\nexec /usr/bin/" << p << " -F " << (root_ / "ssh_config").native() << " \"$@\"\n";
            fs::permissions(bin_ / p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
        return true;
    }
    fs::path key(int n) const { return dirs_.at(static_cast<std::size_t>(n - 1)) / "client_key"; }

private:
    fs::path root_, bin_;
    std::vector<fs::path> dirs_;
};

// One command of the app's bridge, called from the page; nullopt (said) when it is refused.
inline std::optional<wd::Json> invoke(wd::Session& s, const std::string& cmd, const wd::Json& args) {
    auto got = s.script(R"js(
const [cmd, args, done] = arguments;
window.__KESTRUNE__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));
)js",
                        {cmd, args}, true);
    if (!got || !got->is_object() || !got->contains("ok")) {
        std::fprintf(stderr, "%s: %s\n", cmd.c_str(), got ? got->dump().c_str() : "no answer");
        return std::nullopt;
    }
    return (*got)["ok"];
}

// A daemon route of `machine` through the app's guarded proxy: its body when the status is
// `wanted`.
inline std::optional<wd::Json> api(wd::Session& s, const std::string& machine, const std::string& method,
                                   const std::string& path, const wd::Json& body, int wanted) {
    wd::Json args = {{"machine", machine}, {"method", method}, {"path", path}};
    if (!body.is_null()) args["body"] = body;
    auto got = invoke(s, "agents_api", args);
    if (!got) return std::nullopt;
    if (got->value("status", 0) != wanted) {
        std::fprintf(stderr, "%s %s on %s: %s\n", method.c_str(), path.c_str(), machine.c_str(), got->dump().c_str());
        return std::nullopt;
    }
    return (*got)["body"];
}

} // namespace bench::agents_window
