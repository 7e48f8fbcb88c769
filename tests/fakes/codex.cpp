// A `codex app-server` stand-in for what the real one cannot show on demand: exact bytes, silence,
// crashes, refusals and overloads. It appends every standard-input line to $FAKE_CODEX_LOG, after
// a "#start <pid>" line per run, and plays the script $FAKE_CODEX_SCRIPT (".<n>" added for the
// n-th run, counting from 1, when such a file exists), then answers in auto mode.
//
// Script steps, one per line:
//   expect METHOD               read until a message with that method; a request's id is kept
//   answer                      the kept request answered as auto mode would
//   reply JSON                  the result for the kept id
//   error CODE MESSAGE          an error for the kept id
//   notify METHOD JSON          a notification
//   request ID-JSON METHOD JSON a server request
//   await-response ID-JSON      read until the answer to that id
//   raw LINE                    LINE as it is, on standard output
//   stderr TEXT                 one line on standard error
//   spawn-grandchild COMMAND    `sh -c COMMAND` in our process group, holding our output
//   hang                        read and record until standard input ends, answering nothing
//   close-stdout                close standard output
//   exit CODE                   end now
// Auto mode answers initialize, account/read, account/rateLimits/read, thread/start,
// thread/resume, thread/read, thread/list, model/list, turn/start, turn/steer and turn/interrupt.
// Its environment: FAKE_CODEX_DIALECT=camel refuses the kebab-case sandbox (default: the
// camelCase one); FAKE_CODEX_OVERLOAD=N answers the first N turn/start with -32001;
// FAKE_CODEX_STEER=refuse refuses every turn/steer; FAKE_CODEX_TURN=hold leaves turns running;
// FAKE_CODEX_TURN=interruptible leaves them running until a turn/interrupt ends them "interrupted";
// FAKE_CODEX_RESUME=unknown knows no thread to resume. A fresh thread of the n-th run is
// "thread-<n>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::ofstream record;
int turns = 0, overloads_left = 0, run = 1;

void out(const json& j) {
    std::cout << j.dump() << "\n" << std::flush;
}

bool next_line(json& msg) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (record.is_open()) record << line << "\n" << std::flush;
        auto parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        msg = std::move(parsed);
        return true;
    }
    return false;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

json thread_object(const std::string& id) { return json{{"id", id}, {"sessionId", id}, {"preview", ""}, {"turns", json::array()}}; }

void answer(const json& msg) {
    if (!msg.contains("id") || !msg.contains("method")) return;
    const auto& id = msg["id"];
    const std::string method = msg["method"].get<std::string>();
    const json params = msg.value("params", json::object());
    auto reply = [&](json result) { out({{"id", id}, {"result", std::move(result)}}); };
    auto error = [&](int code, std::string text) { out({{"id", id}, {"error", {{"code", code}, {"message", std::move(text)}}}}); };
    if (method == "initialize") return reply({{"userAgent", "fake-codex/0.0.1"}, {"codexHome", env("CODEX_HOME")}, {"platformFamily", "unix"}, {"platformOs", "linux"}});
    if (method == "account/read") return reply({{"account", nullptr}, {"requiresOpenaiAuth", false}});
    if (method == "account/rateLimits/read")
        return reply({{"rateLimits", {{"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 1700000000}}}, {"secondary", nullptr}, {"planType", "plus"}}}});
    if (method == "thread/start") {
        const std::string sandbox = params.value("sandbox", "");
        const bool camel = env("FAKE_CODEX_DIALECT") == "camel";
        if (camel ? sandbox.find('-') != std::string::npos : sandbox.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            return error(-32600, "Invalid request: unknown variant `" + sandbox + "`");
        return reply({{"thread", thread_object("thread-" + std::to_string(run))}});
    }
    if (method == "thread/resume") {
        const std::string thread = params.value("threadId", "");
        if (env("FAKE_CODEX_RESUME") == "unknown") return error(-32600, "no rollout found for thread id " + thread);
        return reply({{"thread", thread_object(thread)}});
    }
    if (method == "thread/read") return reply({{"thread", thread_object(params.value("threadId", ""))}});
    if (method == "thread/list") return reply({{"data", json::array()}});
    if (method == "model/list")
        return reply({{"data", json::array({{{"id", "gpt-test"}, {"displayName", "GPT Test"}, {"isDefault", true},
                                             {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "low"}}})}}})}});
    if (method == "turn/start") {
        if (overloads_left > 0) {
            --overloads_left;
            return error(-32001, "server overloaded");
        }
        const std::string thread = params.value("threadId", "");
        const std::string turn = "turn-" + std::to_string(++turns);
        reply({{"turn", {{"id", turn}, {"status", "inProgress"}}}});
        out({{"method", "turn/started"}, {"params", {{"threadId", thread}, {"turn", {{"id", turn}}}}}});
        out({{"method", "item/agentMessage/delta"}, {"params", {{"threadId", thread}, {"itemId", "msg-" + turn}, {"delta", "bonjour"}}}});
        if (env("FAKE_CODEX_TURN") != "hold" && env("FAKE_CODEX_TURN") != "interruptible")
            out({{"method", "turn/completed"}, {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", "completed"}}}}}});
        return;
    }
    if (method == "turn/steer") {
        if (env("FAKE_CODEX_STEER") == "refuse") return error(-32600, "no active turn to steer");
        return reply({{"turnId", params.value("expectedTurnId", "")}});
    }
    if (method == "turn/interrupt") {
        reply(json::object());
        if (env("FAKE_CODEX_TURN") == "interruptible")
            out({{"method", "turn/completed"},
                 {"params", {{"threadId", params.value("threadId", "")}, {"turn", {{"id", params.value("turnId", "")}, {"status", "interrupted"}}}}}});
        return;
    }
    error(-32601, "unknown method " + method);
}

std::string script_for_run(int run) {
    const std::string base = env("FAKE_CODEX_SCRIPT");
    if (base.empty()) return "";
    const std::string numbered = base + "." + std::to_string(run);
    if (access(numbered.c_str(), R_OK) == 0) return numbered;
    return base;
}

int count_runs(const std::string& log) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#start ", 0) == 0) ++n;
    return n;
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    overloads_left = std::atoi(env("FAKE_CODEX_OVERLOAD").c_str());
    const std::string log = env("FAKE_CODEX_LOG");
    if (!log.empty()) {
        run = count_runs(log) + 1;
        record.open(log, std::ios::app);
        record << "#start " << getpid() << "\n" << std::flush;
    }
    json kept_id, kept;
    json msg;
    if (const std::string path = script_for_run(run); !path.empty()) {
        std::ifstream script(path);
        for (std::string step; std::getline(script, step);) {
            std::istringstream words(step);
            std::string verb;
            words >> verb;
            std::string rest;
            std::getline(words >> std::ws, rest);
            if (verb.empty() || verb[0] == '#') continue;
            if (verb == "expect") {
                while (next_line(msg)) {
                    if (msg.value("method", "") == rest) break;
                    answer(msg);
                }
                kept_id = msg.value("id", json());
                kept = msg;
            } else if (verb == "answer") {
                answer(kept);
            } else if (verb == "reply") {
                out({{"id", kept_id}, {"result", json::parse(rest)}});
            } else if (verb == "error") {
                std::istringstream r(rest);
                int code = 0;
                r >> code;
                std::string text;
                std::getline(r >> std::ws, text);
                out({{"id", kept_id}, {"error", {{"code", code}, {"message", text}}}});
            } else if (verb == "notify") {
                std::istringstream r(rest);
                std::string method;
                r >> method;
                std::string params;
                std::getline(r >> std::ws, params);
                out({{"method", method}, {"params", json::parse(params)}});
            } else if (verb == "request") {
                // The id first (a JSON value without spaces), then the method and its params.
                std::istringstream r(rest);
                std::string id, method, params;
                r >> id >> method;
                std::getline(r >> std::ws, params);
                out({{"id", json::parse(id)}, {"method", method}, {"params", json::parse(params)}});
            } else if (verb == "await-response") {
                const json id = json::parse(rest);
                while (next_line(msg))
                    if (msg.contains("id") && msg["id"] == id && !msg.contains("method")) break;
            } else if (verb == "raw") {
                std::cout << rest << "\n" << std::flush;
            } else if (verb == "stderr") {
                std::cerr << rest << "\n" << std::flush;
            } else if (verb == "spawn-grandchild") {
                if (fork() == 0) {
                    execl("/bin/sh", "sh", "-c", rest.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
            } else if (verb == "hang") {
                while (next_line(msg)) {
                }
                pause();
            } else if (verb == "close-stdout") {
                std::cout.flush();
                close(STDOUT_FILENO);
            } else if (verb == "exit") {
                std::cout.flush();
                _exit(std::atoi(rest.c_str()));
            }
        }
    }
    while (next_line(msg)) answer(msg);
    return 0;
}
