// A stand-in for whisper-cli and for the Python interpreter running the faster-whisper script. It
// runs with an emptied environment, so it is driven by "<its own path>.json" beside it:
//   {"text": "…", "exit": 0, "delay_ms": 0, "invalid_utf8": false, "stderr": "…"}
// and appends one JSON line {"args": [...], "env": {...}} per run to "<its own path>.record".
// As whisper-cli ("-of <base>") it writes "<base>.txt"; as the interpreter ("--out <file>") it
// writes that file.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
    using nlohmann::json;
    const std::string self = argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);

    json env = json::object();
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::ofstream(self + ".record", std::ios::app) << json{{"args", args}, {"env", env}}.dump() << "\n";

    json script = json::object();
    if (std::ifstream in(self + ".json"); in) {
        std::stringstream all;
        all << in.rdbuf();
        script = json::parse(all.str(), nullptr, false);
        if (script.is_discarded()) script = json::object();
    }
    if (const int delay = script.value("delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (script.contains("stderr")) std::cerr << script["stderr"].get<std::string>();

    std::string out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-of") out = args[i + 1] + ".txt";
        if (args[i] == "--out") out = args[i + 1];
    }
    if (!out.empty()) {
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        if (script.value("invalid_utf8", false)) file << "bonjour \xff\xfe";
        else file << script.value("text", std::string());
    }
    return script.value("exit", 0);
}
