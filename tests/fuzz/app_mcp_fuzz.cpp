// Any bytes may come from a Claude session on kestrune-mcp's standard input: the line loop and the
// tools it runs must never crash or hang, and what comes back is one JSON-RPC reply per answered
// line (jsonrpc, id, then a result or one of the three error codes), up to a line that is not
// UTF-8, where the server stops.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "mcp/server.hpp"
#include "reply_lines.hpp"

namespace {

std::optional<std::string> reply_fault(std::string_view in, std::string_view out) {
    std::vector<std::string_view> lines;
    if (auto fault = test_support::reply_lines(in, out, lines)) return fault;
    for (const std::string_view line : lines) {
        auto reply = common::json::parse_ordered(line);
        if (!reply) return "a reply is not JSON";
        if (!reply->is_object() || reply->size() != 3 || reply->begin().key() != "jsonrpc" ||
            (*reply)["jsonrpc"] != "2.0" || std::next(reply->begin()).key() != "id")
            return "not a JSON-RPC reply";
        if (reply->contains("result")) continue;
        if (!reply->contains("error")) return "neither result nor error";
        const auto& error = (*reply)["error"];
        if (!error.is_object() || !error.contains("message") || !error["message"].is_string()) return "a malformed error";
        const auto code = error.value("code", 0);
        if (code != -32700 && code != -32601 && code != -32000) return "an unexpected error code";
        if (code == -32700 && !(*reply)["id"].is_null()) return "a parse error with an id";
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    test_support::fuzz_home("app-mcp-fuzz");
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    common::UniqueFd fin(::memfd_create("mcp-in", MFD_CLOEXEC)), fout(::memfd_create("mcp-out", MFD_CLOEXEC));
    if (!fin || !fout || !common::file::write_all(fin.get(), in) || ::lseek(fin.get(), 0, SEEK_SET) != 0) std::abort();
    app::mcp::serve(fin.get(), fout.get());
    std::string out;
    char buf[65536];
    ::lseek(fout.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fout.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (auto fault = reply_fault(in, out)) {
        std::fprintf(stderr, "app_mcp_fuzz: %s\n--- output ---\n%s\n---\n", fault->c_str(), out.c_str());
        std::abort();
    }
    return 0;
}
