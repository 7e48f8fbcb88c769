/*
 * Runs one appcore child, writes calls to its input and keeps each non-empty output line, parsed,
 * in one list that is never trimmed. Waiting means scanning that list and reading more output when
 * nothing matches, so replies and events may be asked for in any order. Output is read only while
 * a method here is waiting, listing events or finishing; there is no background reader.
 */
#pragma once
// appcore driven over its stdin: calls sent as JSON lines, its output lines (replies and events)
// gathered as they come.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"

namespace core_driver {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Core {
public:
    // A failed spawn is recorded as a test failure and leaves the child empty, as ASSERT cannot be
    // used in a constructor. A registry address the test set itself is kept by try_emplace.
    explicit Core(common::process::Spec invocation) {
        invocation.in = common::process::Stdio::Pipe;
        // Ten seconds in, the app looks for newer engine programs and installs them: a test
        // with a pinned CLI would put the registry's latest over this machine's own.
        invocation.env.try_emplace("KESTRUNE_NPM_REGISTRY", "http://127.0.0.1:9");
        auto child = common::process::spawn(invocation);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(*child);
    }
    // Skipped when nothing was started or the test already finished the child.
    ~Core() {
        if (child_.pid() > 0 && !child_.exited()) finish();
    }
    int call(const std::string& cmd, const Json& args) {
        const int id = ++next_;
        send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return id;
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Scans what is already gathered before looking at the clock, so even a zero limit finds an
    // earlier line. Nullopt means the limit passed or the output closed.
    std::optional<Json> wait(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t from = 0;
        for (;;) {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (pred(lines_[i])) return lines_[i];
            // With three lines scanned and two more read, the next pass starts at index 3.
            from = lines_.size();
            if (std::chrono::steady_clock::now() >= until || !pump(50)) return std::nullopt;
        }
    }
    // The reply's value: {"ok": …} or {"err": …}.
    Json reply(int id, std::chrono::milliseconds limit = 20s) {
        auto r = wait([id](const Json& l) { return l.contains("id") && l["id"] == id; }, limit);
        return r ? *r : Json(nullptr);
    }
    Json ask(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 20s) { return reply(call(cmd, args), limit); }
    // May return an event that came before this call, since the scan starts at the first line.
    std::optional<Json> event(std::string_view name, const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
        auto line = wait([&](const Json& l) { return l.value("event", "") == name && pred(l["payload"]); }, limit);
        if (!line) return std::nullopt;
        return (*line)["payload"];
    }
    std::vector<Json> events(std::string_view name) {
        pump(0);
        std::vector<Json> r;
        for (const auto& l : lines_)
            if (l.value("event", "") == name) r.push_back(l["payload"]);
        return r;
    }
    int finish() {
        send(R"({"ctl":"exit"})");
        child_.stdin_pipe().reset();
        // Drains to end of file before waiting; otherwise the app could block on a full pipe and
        // never exit.
        while (pump(1000)) {}
        return child_.wait();
    }

private:
    bool pump(int ms) {
        pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
        // A timeout counts as true: false is kept for closed or failed output.
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
            if (nl > start) lines_.push_back(Json::parse(partial_.substr(start, nl - start), nullptr, false));
        // Keeps the unfinished tail: after {"id":1}, a newline and {"ev, nine characters go and
        // {"ev waits for the next read.
        partial_.erase(0, start);
        return true;
    }
    common::process::Child child_;
    std::vector<Json> lines_;
    std::string partial_;
    int next_ = 0;
};

} // namespace core_driver
