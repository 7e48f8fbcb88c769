// Fingerprinting a request's file of 256 MiB, the largest one an agent may attach, against
// sha256sum on the same file (page cache warm for both, after one untimed read).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chief/files.hpp"
#include "common/process.hpp"
#include "machine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in order. Five rounds give index 2,
// the true middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dir is
    // built from it only after the call.
    char tmpl[] = "/tmp/kestrune-bench-hash-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path file = dir / "film.bin";
    {
        // The inner scope closes the stream, which flushes the last bytes to the file before
        // anything hashes it.
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 gen(35);
        // 2^17 words of 8 bytes make 1 MiB per write. The file ends at exactly FILE_MAX only while
        // that limit is a whole number of MiB; otherwise the last block would overshoot it.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < dudove::chief::queue::FILE_MAX; written += block.size() * 8) {
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    bench::print_load("start");
    constexpr int ROUNDS = 5;
    std::vector<double> ours, theirs;
    std::string our_digest, their_digest;
    // Runs ROUNDS + 1 passes; pass 0 is dropped below, after both hashers have read the file.
    for (int r = 0; r <= ROUNDS; ++r) {
        auto start = Clock::now();
        auto checked = dudove::chief::queue::check_file(dir, "film.bin");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!checked) {
            std::fprintf(stderr, "check_file : %s\n", checked.error().text.c_str());
            return 1;
        }
        our_digest = checked->sha256;
        start = Clock::now();
        // This time includes starting the process and collecting its output, on top of the
        // hashing.
        auto sum = common::process::run({.program = "sha256sum", .args = {file.string()}}, std::chrono::minutes(2));
        const double their_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!sum || sum->status != 0) return 1;
        // The output starts with the digest, 256 bits as 64 hex digits, followed by the file name.
        their_digest = sum->out.substr(0, 64);
        if (r == 0) continue; // warms the page cache
        ours.push_back(ms);
        theirs.push_back(their_ms);
    }
    bench::print_load("end");
    const double mib = static_cast<double>(dudove::chief::queue::FILE_MAX) / (1 << 20);
    // MiB over milliseconds, times 1000, gives MiB per second: 256 MiB in 500 ms is 512.
    std::printf("check_file 256 Mio : médiane %.0f ms (%.0f Mio/s)\n", median(ours), mib / median(ours) * 1000);
    std::printf("sha256sum  256 Mio : médiane %.0f ms (%.0f Mio/s)\n", median(theirs), mib / median(theirs) * 1000);
    std::printf("empreintes %s\n", our_digest == their_digest ? "identiques" : "DIFFÉRENTES");
    fs::remove_all(dir);
    return our_digest == their_digest ? 0 : 1;
}
