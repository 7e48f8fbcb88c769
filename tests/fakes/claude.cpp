// Stand-in for the `claude` program. Behaviour comes from the environment so each test can
// script it:
//   FAKE_CLAUDE_VERSION  text printed for --version (default "2.1.328 (Claude Code)")
//   FAKE_CLAUDE_HANG=1   sleep forever instead of answering
//   FAKE_CLAUDE_SILENT=1 print nothing and exit 0
//   FAKE_CLAUDE_RECORD   file that receives one JSON object: argv, working folder, environment
//   FAKE_CLAUDE_STDIN    file that receives every line read on stdin, byte for byte
//   FAKE_CLAUDE_SCENARIO file of steps, one per line (below); without it: read the prompt, answer
//                        with one successful result "ok", wait for stdin to close
// A file "fake-claude-scenario" in the working folder (an agent's workspace) takes the place of
// FAKE_CLAUDE_SCENARIO, so that agents of one daemon can each play their own steps.
// Scenario steps:
//   out <text>       print the text as one stdout line
//   err <text>       print the text as one stderr line
//   if-resume <step> the step, only when started with --resume
//   bytes <hex>      print these bytes and a newline (invalid UTF-8, say)
//   part <text>      print the text without a newline
//   big <n>          print one line of n bytes
//   bigresult <n>    print a successful result line whose "result" takes n bytes or a little more:
//                    the JSON text 0123456789é\"\u00e9 again and again, "type" after it
//   read             read one stdin line
//   await <id> [allow|deny]  read stdin lines until a control_response for request <id>; with an
//                    expected behaviour, any other answer prints an error result and exits 3
//   interrupted      read stdin lines until an interrupt control_request, answer it as the CLI
//                    does, then end the turn with an error result
//   sleep <ms>       pause
//   ignore-sigint    SIGINT no longer stops the program
//   hang             pause until a signal ends the program
//   exit <code>      end now, without waiting for stdin to close
//   helper <file>    start a `sleep 600` in the background (as a sandbox helper would) and write
//                    its pid to the file
//   write <path> <text>  write the text (each "\n" a line feed) to the file, relative to the working
//                    folder, its missing folders made
//   link <path> <target> make the path, relative to the working folder, a symbolic link to target
//   serve            a conversation: for each user line, an init line (the session of --resume, or
//                    FAKE_CLAUDE_SESSION, or "s-fake"), the reply "reçu : <prompt>" with usage
//                    FAKE_CLAUDE_CONTEXT_USE (default 1000) input tokens, and a successful result;
//                    FAKE_CLAUDE_TURN_MS delays each reply; FAKE_CLAUDE_TRACE names a file that
//                    gets "in <ns>" as a user line is read and "out <ns>" before its result line
//                    (wall clock); until stdin closes. FAKE_CLAUDE_LIMITED names a file of
//                    subscription keys, one a line, read at each turn: on a listed subscription
//                    ("machine", or the id of an accounts/<id> configuration folder) the turn hits
//                    its limit instead of replying: with FAKE_CLAUDE_RESETS_AT, a rejected
//                    rate_limit_event with that resetsAt then an error result; without it, an
//                    error result with api_error_status 429
// After the last step the program waits for stdin to close, then exits 0.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const char* env(const char* name) { return std::getenv(name); }

bool flag(const char* name) {
    const char* v = env(name);
    return v && std::strcmp(v, "1") == 0;
}

void record(int argc, char** argv) {
    const char* path = env("FAKE_CLAUDE_RECORD");
    if (!path) return;
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    nlohmann::json vars = nlohmann::json::object();
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB",
                             "CLAUDE_CODE_DISABLE_CLAUDE_MDS", "TMPDIR", "KESTRUNE_AGENTS_HOME", "HOME",
                             "KESTRUNE_DASHBOARD_PATH", "KESTRUNE_SESSION_ID", "KESTRUNE_PROJECT_ID",
                             "KESTRUNE_WORKFLOWS_PATH", "KESTRUNE_VARIABLES_PATH"}) {
        if (const char* v = env(name)) vars[name] = v;
    }
    nlohmann::json out = {{"argv", args}, {"cwd", cwd}, {"env", vars}, {"pid", ::getpid()}};
    std::ofstream(path) << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// One stdin line, newline included; false at the end of input.
bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (line.empty()) return false;
    if (const char* path = env("FAKE_CLAUDE_STDIN")) {
        std::ofstream f(path, std::ios::app | std::ios::binary);
        f << line;
    }
    return true;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool answered(const std::string& line, const std::string& id) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    return parsed.value("type", "") == "control_response" && parsed.contains("response") &&
           parsed["response"].is_object() && parsed["response"].value("request_id", "") == id;
}

// The behaviour of a permission answer ("allow", "deny"), empty when the line has none.
std::string behaviour_of(const std::string& line) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {};
    const auto outer = parsed.find("response");
    if (outer == parsed.end() || !outer->is_object()) return {};
    const auto inner = outer->find("response");
    if (inner == outer->end() || !inner->is_object()) return {};
    return inner->value("behavior", "");
}

// The request id of an interrupt request, or nothing for any other line.
std::string interrupt_of(const std::string& line) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.value("type", "") != "control_request") return {};
    const auto request = parsed.find("request");
    if (request == parsed.end() || !request->is_object() || request->value("subtype", "") != "interrupt") return {};
    return parsed.value("request_id", "");
}

std::string resume_of(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--resume") == 0) return argv[i + 1];
    const char* s = env("FAKE_CLAUDE_SESSION");
    return s ? s : "s-fake";
}

int g_argc = 0;
char** g_argv = nullptr;

// The subscription this program runs on, as the daemon keys it.
std::string subscription() {
    const char* dir = env("CLAUDE_CONFIG_DIR");
    if (!dir) return "machine";
    std::filesystem::path p(dir);
    if (p.filename().empty()) p = p.parent_path();
    return p.parent_path().filename() == "accounts" ? p.filename().string() : "machine";
}

bool limited() {
    const char* file = env("FAKE_CLAUDE_LIMITED");
    if (!file) return false;
    std::ifstream in(file);
    const std::string key = subscription();
    for (std::string line; std::getline(in, line);)
        if (line == key) return true;
    return false;
}

void hit_limit(const std::string& session) {
    const std::string text = "Claude AI usage limit reached";
    if (const char* resets = env("FAKE_CLAUDE_RESETS_AT")) {
        print(nlohmann::json{{"type", "rate_limit_event"},
                             {"rate_limit_info", {{"status", "rejected"}, {"resetsAt", std::atoll(resets)}}}}
                  .dump());
        print(nlohmann::json{{"type", "result"},
                             {"subtype", "success"},
                             {"is_error", true},
                             {"result", text + "|" + resets},
                             {"session_id", session}}
                  .dump());
        return;
    }
    print(nlohmann::json{{"type", "result"},
                         {"subtype", "error_during_execution"},
                         {"is_error", true},
                         {"api_error_status", 429},
                         {"result", text},
                         {"session_id", session}}
              .dump());
}

void serve() {
    const std::string session = resume_of(g_argc, g_argv);
    const char* tokens = env("FAKE_CLAUDE_CONTEXT_USE");
    const char* delay = env("FAKE_CLAUDE_TURN_MS");
    const char* trace_file = env("FAKE_CLAUDE_TRACE");
    auto trace = [&](const char* what) {
        if (!trace_file) return;
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::ofstream(trace_file, std::ios::app) << what << " " << (ts.tv_sec * 1'000'000'000LL + ts.tv_nsec) << "\n";
    };
    std::string line;
    while (read_line(line)) {
        trace("in");
        auto in = nlohmann::json::parse(line, nullptr, false);
        if (in.is_discarded() || !in.is_object() || in.value("type", "") != "user") continue;
        std::string prompt = in["message"].value("content", "");
        print(nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}}.dump());
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
        if (limited()) {
            hit_limit(session);
            continue;
        }
        nlohmann::json usage = {{"input_tokens", tokens ? std::atoll(tokens) : 1000}};
        nlohmann::json text = {{"type", "text"}, {"text", "reçu : " + prompt}};
        print(nlohmann::json{{"type", "assistant"},
                             {"message", {{"content", nlohmann::json::array({text})}, {"usage", usage}}},
                             {"parent_tool_use_id", nullptr}}
                  .dump());
        trace("out");
        print(nlohmann::json{{"type", "result"},
                             {"subtype", "success"},
                             {"is_error", false},
                             {"result", "reçu : " + prompt},
                             {"session_id", session},
                             {"modelUsage", {{"m", {{"contextWindow", 200000}}}}}}
                  .dump());
    }
}

int play(const std::vector<std::string>& steps) {
    std::string line;
    for (const std::string& step : steps) {
        auto space = step.find(' ');
        std::string verb = step.substr(0, space);
        std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        if (verb == "if-resume") {
            bool resumed = false;
            for (int i = 1; i < g_argc; ++i) resumed = resumed || std::strcmp(g_argv[i], "--resume") == 0;
            if (!resumed) continue;
            space = arg.find(' ');
            verb = arg.substr(0, space);
            arg = space == std::string::npos ? "" : arg.substr(space + 1);
        }
        if (verb == "out") {
            print(arg);
        } else if (verb == "err") {
            std::fprintf(stderr, "%s\n", arg.c_str());
            std::fflush(stderr);
        } else if (verb == "part") {
            std::fwrite(arg.data(), 1, arg.size(), stdout);
            std::fflush(stdout);
        } else if (verb == "bytes") {
            print(unhex(arg));
        } else if (verb == "big") {
            print(std::string(std::stoul(arg), 'x'));
        } else if (verb == "bigresult") {
            const std::string unit = R"(0123456789é\"\u00e9)";
            std::string block;
            while (block.size() < 65536) block += unit;
            std::fputs(R"({"result":")", stdout);
            for (std::size_t n = 0, want = std::stoul(arg); n < want; n += block.size())
                std::fwrite(block.data(), 1, block.size(), stdout);
            print(R"(","type":"result","subtype":"success","is_error":false,"session_id":"s-big"})");
        } else if (verb == "read") {
            read_line(line);
        } else if (verb == "await") {
            const auto cut = arg.find(' ');
            const std::string id = arg.substr(0, cut);
            const std::string wanted = cut == std::string::npos ? "" : arg.substr(cut + 1);
            bool got = false;
            while (!got && read_line(line)) got = answered(line, id);
            if (got && !wanted.empty() && behaviour_of(line) != wanted) {
                print(nlohmann::json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                                     {"result", "fake-claude: request " + id + " answered " + behaviour_of(line) + ", expected " + wanted}}
                          .dump());
                return 3;
            }
        } else if (verb == "interrupted") {
            std::string id;
            while (id.empty() && read_line(line)) id = interrupt_of(line);
            print(nlohmann::json{{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", id}}}}.dump());
            print(R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":""})");
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        } else if (verb == "ignore-sigint") {
            ::signal(SIGINT, SIG_IGN);
        } else if (verb == "hang") {
            for (;;) ::pause();
        } else if (verb == "exit") {
            return std::atoi(arg.c_str());
        } else if (verb == "helper") {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Whole or not at all: a test reads the file as soon as it appears.
            const std::string partial = arg + ".partial";
            std::ofstream(partial) << pid << "\n";
            std::filesystem::rename(partial, arg);
        } else if (verb == "write" || verb == "link") {
            const auto cut = arg.find(' ');
            const std::filesystem::path where = arg.substr(0, cut);
            std::string rest = cut == std::string::npos ? "" : arg.substr(cut + 1);
            std::error_code ec;
            if (where.has_parent_path()) std::filesystem::create_directories(where.parent_path(), ec);
            if (verb == "link") {
                std::filesystem::create_symlink(rest, where, ec);
            } else {
                for (std::size_t at; (at = rest.find("\\n")) != std::string::npos;) rest.replace(at, 2, "\n");
                std::ofstream(where, std::ios::binary | std::ios::trunc) << rest;
            }
        } else if (verb == "serve") {
            serve();
        }
    }
    while (read_line(line)) {
    }
    return 0;
}

} // namespace

namespace fake_login {
int run(int argc, char** argv); // the login commands; negative when argv is not one
}

int main(int argc, char** argv) {
    if (int rc = fake_login::run(argc, argv); rc >= 0) return rc;
    if (flag("FAKE_CLAUDE_HANG")) {
        for (;;) pause();
    }
    if (flag("FAKE_CLAUDE_SILENT")) return 0;

    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* v = env("FAKE_CLAUDE_VERSION");
        std::printf("%s\n", v ? v : "2.1.328 (Claude Code)");
        return 0;
    }
    record(argc, argv);
    g_argc = argc;
    g_argv = argv;
    std::vector<std::string> steps;
    std::string path = "fake-claude-scenario";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) path = env("FAKE_CLAUDE_SCENARIO") ? env("FAKE_CLAUDE_SCENARIO") : "";
    if (!path.empty()) {
        std::ifstream in(path);
        for (std::string step; std::getline(in, step);)
            if (!step.empty()) steps.push_back(step);
    } else {
        steps = {"read", R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})"};
    }
    return play(steps);
}
