// Worst-case shell lines of 64 KiB through both classifiers (the strict one and the one used
// under the sandbox): time of one call and the peak of heap memory it holds. Each call runs on a
// thread with a 512 KiB stack, the smallest a classifying thread may get (KESTRUNE_BENCH_STACK_KIB
// changes it, to measure a build that needs more).
//   bench_shell_classify             the table of shapes
//   bench_shell_classify LINE...     the two verdicts of each line
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy/bash_scan.hpp"
#include "policy/classify.hpp"
#include "store/record.hpp"
#include "machine.hpp"

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void note_alloc(std::size_t n) {
    std::size_t now = heap_now.fetch_add(n) + n;
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

} // namespace

// Every allocation carries its size in front, so the peak is exact.
void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (!p) throw std::bad_alloc();
    *p = n;
    note_alloc(n);
    return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
    heap_now.fetch_sub(*base);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
namespace pm = dudove::permissions;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t size = dudove::bash_scan::max_text;

std::string repeat(std::string_view piece, std::size_t total) {
    std::string out;
    while (out.size() + piece.size() <= total) out += piece;
    return out;
}

// Opens and closes around a middle, filling `total` bytes.
std::string nested(std::string_view open, std::string_view middle, std::string_view close, std::size_t total) {
    std::size_t n = (total - middle.size()) / (open.size() + close.size());
    return repeat(open, n * open.size()) + std::string(middle) + repeat(close, n * close.size());
}

struct Shape {
    const char* name;
    std::string line;
};

std::vector<Shape> shapes() {
    std::vector<Shape> s;
    s.push_back({"nested braces {{{a,b}}}", "echo " + nested("{", "a,b", "}", size - 5)});
    s.push_back({"nested braces {a,{b,…}}", "echo " + nested("{a,", "b", "}", size - 5)});
    s.push_back({"brace product {a,b}{a,b}…", "echo " + repeat("{a,b}", size - 5)});
    s.push_back({"brace words {a,b}×10 …", "echo " + repeat("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b} ",
                                                               size - 5)});
    s.push_back({"long brace word ~/.x{a,b}…", "cat ~/." + repeat("x", size / 2) + repeat("{a,b}", size / 2 - 16)});
    s.push_back({"rm of brace words", "rm -rf " + repeat("d{a,b}{c,d}{e,f}{g,h} ", size - 7)});
    s.push_back({"nested $( )", nested("$(", "ls", ")", size)});
    s.push_back({"nested \"$( )\"", nested("\"$(", "ls", ")\"", size)});
    s.push_back({"nested ${ }", "echo " + nested("${", "x", "}", size - 5)});
    s.push_back({"nested ( )", nested("(", "ls", ")", size)});
    s.push_back({"nested (( ))", nested("((", "1", "))", size)});
    s.push_back({"nested backquotes", nested("`echo \\", "`ls", "`", size)});
    s.push_back({"nested sh -c", nested("sh -c '", "ls", "'", size)});
    s.push_back({"many units ls;", repeat("ls;", size)});
    s.push_back({"many pipes a|", repeat("a|", size)});
    s.push_back({"many words", "echo " + repeat("a ", size - 5)});
    s.push_back({"long quoted string", "echo '" + std::string(size - 8, 'x') + "'"});
    s.push_back({"long double-quoted $x", "echo \"" + repeat("$x", size - 8) + "\""});
    s.push_back({"one long word", std::string(size, 'a')});
    s.push_back({"here-documents", repeat("cat <<E\n$(ls)\nE\n", size)});
    s.push_back({"here-strings into bash", repeat("bash<<<'ls;ls';", size)});
    s.push_back({"rm -rf many targets", "rm -rf " + repeat("a/b ", size - 7)});
    s.push_back({"cd then rm", repeat("cd a;", size / 2) + repeat("rm -rf b;", size / 2 - 16)});
    s.push_back({"git push many refspecs", "git push origin " + repeat("a:b ", size - 16)});
    s.push_back({"find -exec many", "find . " + repeat("-exec rm {} ; ", size - 7)});
    s.push_back({"xargs chain", repeat("xargs ", size)});
    s.push_back({"env -S chain", repeat("env -S ", size)});
    s.push_back({"globs and hard words", "cat " + repeat(".cl?ude/*.json ", size - 4)});
    s.push_back({"comments", repeat("ls # .claude\n", size)});
    s.push_back({"carriage returns", repeat("true\r# ; ls\n", size)});
    s.push_back({"$'…' escapes", "echo $'" + repeat("\\x41", size - 9) + "'"});
    return s;
}

struct Measure {
    double ms = 0;
    std::size_t peak = 0;
    pm::Class verdict = pm::Class::Free;
};

// Runs `f` on a thread with a 512 KiB stack.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const char* kib = std::getenv("KESTRUNE_BENCH_STACK_KIB");
    pthread_attr_setstacksize(&attr, (kib ? std::strtoul(kib, nullptr, 10) : 512) * 1024);
    pthread_t t;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    if (pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&f)) != 0) std::abort();
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

struct Setup {
    fs::path root = fs::temp_directory_path() / ("kestrune-bench-shell-" + std::to_string(::getpid()));
    fs::path home = root / "home";
    fs::path ws = home / ".kestrune-agents" / "agents" / "a1" / "workspace";
    std::vector<std::string> sensitive = dudove::store::legacy_sensitive();
    std::vector<std::string> free;

    Setup() {
        fs::create_directories(ws);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("KESTRUNE_AGENTS_HOME", (home / ".kestrune-agents").c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    ~Setup() { fs::remove_all(root); }

    pm::Class run(bool confined, const std::string& line) const {
        pm::Guard guard = pm::Guard::for_workspace(ws, {});
        Json input{{"command", line}};
        return confined ? pm::classify_confined(guard, "Bash", input, ws, free, sensitive)
                        : pm::classify_with(guard, "Bash", input, ws, free, sensitive);
    }

    Measure measure(bool confined, const std::string& line) const {
        Measure best;
        best.ms = 1e9;
        for (int round = 0; round < 3; ++round) {
            Measure m;
            on_small_stack([&] {
                std::size_t base = heap_now.load();
                heap_peak.store(base);
                auto start = Clock::now();
                m.verdict = run(confined, line);
                m.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                m.peak = heap_peak.load() - base;
            });
            if (m.ms < best.ms) best = m;
        }
        return best;
    }
};

} // namespace

int main(int argc, char** argv) {
    bench::print_load("start");
    Setup setup;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::printf("strict %-9s confined %-9s %s\n", std::string(pm::class_name(setup.run(false, argv[i]))).c_str(),
                        std::string(pm::class_name(setup.run(true, argv[i]))).c_str(), argv[i]);
        }
        return 0;
    }
    std::printf("%-30s %8s | %10s %10s %-9s | %10s %10s %-9s\n", "shape", "bytes", "strict ms", "peak KiB", "verdict",
                "sandbox ms", "peak KiB", "verdict");
    double worst_ms = 0;
    std::size_t worst_peak = 0;
    for (const Shape& s : shapes()) {
        Measure a = setup.measure(false, s.line);
        Measure b = setup.measure(true, s.line);
        worst_ms = std::max({worst_ms, a.ms, b.ms});
        worst_peak = std::max({worst_peak, a.peak, b.peak});
        std::printf("%-30s %8zu | %10.2f %10zu %-9s | %10.2f %10zu %-9s\n", s.name, s.line.size(), a.ms,
                    a.peak / 1024, std::string(pm::class_name(a.verdict)).c_str(), b.ms, b.peak / 1024,
                    std::string(pm::class_name(b.verdict)).c_str());
    }
    std::printf("worst: %.2f ms, %zu KiB\n", worst_ms, worst_peak / 1024);
    return 0;
}
