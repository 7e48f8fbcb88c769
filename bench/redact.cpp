// Throughput of secret masking on log-like lines, with and without secrets.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/redact.hpp"
#include "machine.hpp"

namespace {

double megabytes_per_second(const std::vector<std::string>& lines, int rounds) {
    std::size_t bytes = 0, sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& line : lines) {
            sink += common::redact::redact(line).size();
            bytes += line.size();
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("  (%zu bytes out)\n", sink);
    return static_cast<double>(bytes) / 1e6 / elapsed.count();
}

} // namespace

int main() {
    bench::print_load("start");
    const std::vector<std::string> clean = {
        R"([2026-12-16 19:20:01.123] [info] tour terminé agent="ops-1" duree_ms=1834 outils=3)",
        R"([2026-12-16 19:20:02.456] [warn] stderr de claude agent="ops-1" gen=2 line="npm WARN deprecated glob@7.2.3")",
        "Lecture de /home/alice/projets/kestrune/dudove/src/runner/runner.cpp — 412 lignes, aucun problème.",
    };
    const std::vector<std::string> secrets = {
        R"(commande agent="ops-1" command="curl -H 'Authorization: Bearer eyJhbGciOi.J9x' https://x")",
        "export OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123 && git push 3f9c2a1b8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b",
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n-----END OPENSSH PRIVATE KEY-----",
    };
    std::printf("lignes sans secret : %.0f Mo/s\n", megabytes_per_second(clean, 200000));
    std::printf("lignes avec secrets : %.0f Mo/s\n", megabytes_per_second(secrets, 200000));
}
