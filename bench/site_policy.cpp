// Registrable domains of many hosts: the daemon's own policy over its compiled-in suffix list,
// side by side with libpsl (Debian's libpsl5, opened at run time if present, with its newest list),
// in one run. The first use of each is timed apart: it builds the list.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/site.hpp"
#include "machine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// libpsl's C interface, as its documentation gives it: an opaque context, the newest list, and
// the registrable domain of a lower-case name (null for a public suffix).
struct PslCtx;
using PslLatest = PslCtx* (*)(const char*);
using PslRegistrable = const char* (*)(const PslCtx*, const char*);

std::vector<std::string> hosts() {
    const char* sites[] = {"example.com",      "bbc.co.uk",     "city.kawasaki.jp", "github.io",  "blogspot.com",
                           "wikipedia.org",    "gov.uk",        "s3.amazonaws.com", "example.de", "mon-site.fr",
                           "shop.example.com.au", "xn--80ak6aa92e.com", "unknown-tld.zz", "a.b.c.d.e.net"};
    const char* prefixes[] = {"", "www.", "a.b.", "api.eu.", "x1.y2.z3."};
    std::vector<std::string> out;
    for (int round = 0; round < 1000; ++round)
        for (const char* site : sites)
            for (const char* prefix : prefixes) out.push_back(std::string(prefix) + site);
    return out;
}

template <class F>
double ns_per_host(const std::vector<std::string>& list, F&& each) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (const std::string& h : list) sink += each(h);
    const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    std::printf("  (%zu)\n", sink);
    return spent.count() / static_cast<double>(list.size());
}

} // namespace

int main() {
    bench::print_load("start");
    namespace site = dudove::browser::site;
    const std::vector<std::string> list = hosts();

    auto first = Clock::now();
    const site::Policy& policy = site::policy();
    const std::chrono::duration<double, std::milli> ours_build = Clock::now() - first;
    const double ours = ns_per_host(list, [&](const std::string& h) { return policy.registrable(h).value_or("").size(); });
    std::printf("ours:   first use %.2f ms, %.0f ns/host\n", ours_build.count(), ours);

    void* lib = ::dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("libpsl: absent (%s)\n", ::dlerror());
        return 0;
    }
    auto latest = reinterpret_cast<PslLatest>(::dlsym(lib, "psl_latest"));
    auto registrable = reinterpret_cast<PslRegistrable>(::dlsym(lib, "psl_registrable_domain"));
    if (!latest || !registrable) {
        std::printf("libpsl: functions not found\n");
        return 0;
    }
    first = Clock::now();
    const PslCtx* psl = latest(nullptr);
    const std::chrono::duration<double, std::milli> theirs_build = Clock::now() - first;
    const double theirs = ns_per_host(list, [&](const std::string& h) {
        const char* r = registrable(psl, h.c_str());
        return r ? std::char_traits<char>::length(r) : 0;
    });
    std::printf("libpsl: first use %.2f ms, %.0f ns/host\n", theirs_build.count(), theirs);
    std::printf("ratio (libpsl / ours): %.2fx per host, %.2fx first use\n", theirs / ours,
                theirs_build.count() / ours_build.count());
}
