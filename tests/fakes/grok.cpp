// Stand-in for the `grok` program: one process per turn, speaking streaming JSON on stdout.
//   grok models                 prints two model names, and "Logged in as tester" unless
//                               FAKE_GROK_LOGGED_OUT is set
//   grok … -p <message> …       one turn. Each run appends one JSON line to FAKE_GROK_RECORD
//                               (default $HOME/fake-grok-runs.jsonl): argv, cwd, pid, start_ms,
//                               GROK_DEFAULT_MODEL and GROK_CONFIG (null when unset), and a line
//                               {"end_ms":…,"pid":…} as it ends.
// The turn's mode is FAKE_GROK_MODE, or the message's first word when it reads "mode:<name>":
//   answer (default)  an init line, the reply "reçu : <message>", a result line; the session's
//                     files are written under $HOME/.grok/sessions/<cwd with / as %2F>/<id>/
//   exit2             exits with status 2 before any result
//   linger            answers, then stays alive with an "npm run dev" child (this program under
//                     the name npm, which writes its pid to FAKE_GROK_NPM_PID when set)
//   silent-resume     with --resume: prints nothing and never ends; else as answer
//   hang              prints nothing and never ends
//   tcp               connects to 127.0.0.1:FAKE_GROK_TCP_PORT and holds it, silent
// FAKE_GROK_TURN_MS delays the reply. Nothing here runs longer than 300 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

nlohmann::json env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? nlohmann::json(v) : nlohmann::json(nullptr);
}

std::string record_path() {
    if (const char* r = std::getenv("FAKE_GROK_RECORD")) return r;
    return env_or("HOME", "/tmp") + "/fake-grok-runs.jsonl";
}

// One write of the whole line: turns run side by side, and a stream's long line goes out in
// two writes, between which another turn's record lands.
void append(const std::string& path, const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void hold(int seconds = 300) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void emit(const nlohmann::json& line) {
    std::cout << line.dump() << "\n" << std::flush;
}

std::string encoded(const std::string& cwd) {
    std::string out;
    for (char c : cwd) {
        if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

std::string iso_now() {
    const auto t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

void write_session(const std::string& cwd, const std::string& id, const std::string& message, const std::string& reply) {
    const fs::path dir = fs::path(env_or("HOME", "/tmp")) / ".grok" / "sessions" / encoded(cwd) / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    append((dir / "chat_history.jsonl").string(), {{"content", message}, {"type", "user"}});
    append((dir / "chat_history.jsonl").string(), {{"content", reply}, {"type", "assistant"}});
    append((dir / "events.jsonl").string(), {{"ts", iso_now()}, {"type", "turn_started"}});
}

int npm(int argc, char** argv) {
    (void)argc;
    (void)argv;
    if (const char* f = std::getenv("FAKE_GROK_NPM_PID")) {
        std::ofstream(f) << ::getpid() << "\n";
    }
    hold();
    return 0;
}

void start_npm(const char* self) {
    if (::fork() == 0) {
        ::execl(self, "npm", "run", "dev", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
}

void hold_tcp() {
    const int port = std::atoi(env_or("FAKE_GROK_TCP_PORT", "0").c_str());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::_Exit(3);
    hold();
}

} // namespace

int main(int argc, char** argv) {
    if (fs::path(argv[0]).filename() == "npm") return npm(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "models") {
        std::cout << "grok-4\ngrok-code-fast-1\n";
        if (!std::getenv("FAKE_GROK_LOGGED_OUT")) std::cout << "Logged in as tester\n";
        return 0;
    }
    std::string message, session, cwd = fs::current_path().string();
    bool resume = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-p") message = args[i + 1];
        if (args[i] == "--cwd") cwd = args[i + 1];
        if (args[i] == "--session-id") session = args[i + 1];
        if (args[i] == "--resume") {
            session = args[i + 1];
            resume = true;
        }
    }
    std::string mode = env_or("FAKE_GROK_MODE", "answer");
    if (message.starts_with("mode:")) mode = message.substr(5, message.find(' ') == std::string::npos ? std::string::npos : message.find(' ') - 5);
    char here[4096];
    const std::string wd = ::getcwd(here, sizeof here) ? here : "";
    append(record_path(), {{"argv", args}, {"cwd", wd}, {"pid", ::getpid()}, {"start_ms", now_ms()},
                           {"GROK_DEFAULT_MODEL", env_value("GROK_DEFAULT_MODEL")}, {"GROK_CONFIG", env_value("GROK_CONFIG")}});
    auto end = [&](int code) {
        append(record_path(), {{"end_ms", now_ms()}, {"pid", ::getpid()}});
        return code;
    };
    if (mode == "exit2") return end(2);
    if (mode == "tcp") hold_tcp();
    if (mode == "hang") hold();
    if (mode == "silent-resume" && resume) hold();
    if (const char* ms = std::getenv("FAKE_GROK_TURN_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    const std::string reply = "reçu : " + message;
    emit({{"session_id", session}, {"subtype", "init"}, {"type", "system"}});
    emit({{"message", {{"content", {{{"text", reply}, {"type", "text"}}}}, {"role", "assistant"}}}, {"session_id", session}, {"type", "assistant"}});
    write_session(cwd, session, message, reply);
    if (mode == "linger") start_npm("/proc/self/exe");
    emit({{"is_error", false}, {"result", reply}, {"session_id", session}, {"subtype", "success"}, {"type", "result"}});
    if (mode == "linger") {
        end(0);
        hold();
    }
    return end(0);
}
