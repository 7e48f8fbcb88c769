// Any byte string may come from an agent's claude on the tool server's standard input: the line
// loop and every request it hands on must never crash or hang, and what comes back must be one
// compact JSON-RPC reply per answered line. The agent lives on a home made for the run.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "mcp_replay.hpp"

namespace {

std::filesystem::path ROOT;

void remove_root() {
    std::error_code ec;
    std::filesystem::remove_all(ROOT, ec);
}

const test_support::McpServed& served() {
    static const test_support::McpServed s = [] {
        spdlog::set_level(spdlog::level::off);
        char tmpl[] = "/tmp/mcp-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        ROOT = tmpl;
        std::atexit(remove_root);
        auto made = test_support::mcp_home(ROOT / "home");
        if (!made) std::abort();
        return *made;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = test_support::mcp_replay(served(), in);
    if (auto fault = test_support::mcp_reply_fault(in, out)) {
        std::fprintf(stderr, "mcp_fuzz: %s\n--- output ---\n%s\n---\n", fault->c_str(), out.c_str());
        std::abort();
    }
    return 0;
}
