#pragma once
// The real kestrune-mcp under one of the app's Claude terminals, as a terminal's session server
// runs: the control point hands its key only to a session server under an engine child the app
// started. The terminal's program (the `claude` the app is given) is a bridge that starts
// kestrune-mcp for the one client that connects; the test is that client, and sends JSON-RPC lines.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "temp_dir.hpp"

namespace test_support {

class SessionServer {
public:
    // The program to give the app as KESTRUNE_CLAUDE_BIN; a Claude terminal of it then serves `mcp_bin`.
    static std::filesystem::path claude(const std::filesystem::path& dir, const std::filesystem::path& mcp_bin) {
        const auto script = dir / "bridge-claude.sh";
        // The app's version probe gets a version; only the terminal gets the bridge.
        spit(script, "#!/bin/sh\ncase \"$1\" in --version|-v) echo '2.1.328 (Claude Code)'; exit 0;; esac\n"
                     "exec /usr/bin/socat UNIX-LISTEN:" + (dir / "bridge.sock").native() + " EXEC:" + mcp_bin.native() + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }
    // The same bridge as a shell tab's program (its SHELL), for a test that it gets no key.
    static std::filesystem::path shell(const std::filesystem::path& dir, const std::filesystem::path& mcp_bin) {
        const auto script = dir / "bridge-shell.sh";
        // A probe of the login shell (`-c …`) gets a plain shell; only the terminal gets the bridge.
        spit(script, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -*c*) exec /bin/sh \"$@\";; esac; done\n"
                     "exec /usr/bin/socat UNIX-LISTEN:" + (dir / "bridge.sock").native() + " EXEC:" + mcp_bin.native() + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }
    // The command that opens the Claude terminal.
    static nlohmann::json terminal_args(const std::filesystem::path& cwd) { return {{"cwd", cwd.native()}, {"kind", "claude"}}; }

    // Once the app's terminal of `shell` runs: the client of its session server.
    static SessionServer connect(const std::filesystem::path& dir) {
        using namespace std::chrono_literals;
        const auto sock = dir / "bridge.sock";
        for (int i = 0; i < 800 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(25ms);
        common::process::Spec s{.program = "/usr/bin/socat", .args = {"-", "UNIX-CONNECT:" + sock.native()}};
        s.in = common::process::Stdio::Pipe;
        auto child = common::process::spawn(s);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        SessionServer server;
        if (child) server.bridge_ = std::move(*child);
        return server;
    }

    // The text of the tool's result, "no answer" when none came within `limit`.
    std::string call(const std::string& tool, const nlohmann::json& args = nlohmann::json::object(),
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
        const std::string line = nlohmann::json{{"jsonrpc", "2.0"}, {"id", ++next_}, {"method", "tools/call"},
                                                {"params", {{"name", tool}, {"arguments", args}}}}.dump() + "\n";
        EXPECT_EQ(::write(bridge_.stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{bridge_.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = out_.find('\n');
        if (nl == std::string::npos) return "no answer";
        const auto reply = nlohmann::json::parse(out_.substr(0, nl), nullptr, false);
        out_.erase(0, nl + 1);
        return reply.is_object() ? reply["result"]["content"][0].value("text", "") : "not JSON";
    }

    // The server ends with its input.
    void close() {
        bridge_.stdin_pipe().reset();
        bridge_.wait();
    }

private:
    common::process::Child bridge_;
    std::string out_;
    int next_ = 0;
};

} // namespace test_support
