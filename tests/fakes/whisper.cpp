// A stand-in for whisper-cli and for the Python interpreter running the faster-whisper script. It
// runs with an emptied environment, so it is driven by "<its own path>.json" beside it:
//   {"text": "…", "exit": 0, "delay_ms": 0, "invalid_utf8": false, "stderr": "…"}
// and appends one JSON line {"args": [...], "env": {...}, "audio": {...}} per run to
// "<its own path>.record", "audio" telling of the first 16-bit PCM ".wav" argument its sample
// count, rate and loudest sample, so that a test can see what was heard.
// As whisper-cli ("-of <base>") it writes "<base>.txt"; as the interpreter ("--out <file>") it
// writes that file.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// {"samples", "rate", "peak"} of a mono or multi-channel 16-bit PCM WAV file; null otherwise.
nlohmann::json measure_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string b = all.str();
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return nullptr;
    std::uint32_t rate = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const std::size_t size = le(b, at + 4, 4), body = at + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            rate = le(b, body + 4, 4);
            bits = le(b, body + 14, 2);
        } else if (id == "data" && bits == 16) {
            const std::size_t end = std::min(b.size(), body + size);
            int peak = 0;
            for (std::size_t i = body; i + 1 < end; i += 2)
                peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(le(b, i, 2)))));
            return {{"samples", (end - body) / 2}, {"rate", rate}, {"peak", peak}};
        }
        at = body + size + (size & 1);
    }
    return nullptr;
}

} // namespace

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
    json audio = nullptr;
    for (const auto& a : args)
        if (a.ends_with(".wav")) {
            audio = measure_wav(a);
            break;
        }
    std::ofstream(self + ".record", std::ios::app) << json{{"args", args}, {"env", env}, {"audio", audio}}.dump() << "\n";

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
