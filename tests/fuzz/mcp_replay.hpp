#pragma once
// Bytes as an agent's claude could write them, served by the tool server's own line loop for one
// agent on a home of its own: what the fuzzer drives and what the corpus replay checks. Input and
// output are memory files, so no read ever waits and no thread is needed.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "mcp/mcp.hpp"
#include "reply_lines.hpp"
#include "store/store.hpp"

namespace test_support {

struct McpServed {
    dudove::home::Home home;
    std::string agent;
};

// `root` laid out as a home holding one plain agent; none when that cannot be done.
inline std::optional<McpServed> mcp_home(const std::filesystem::path& root) {
    McpServed served{dudove::home::Home{root}, {}};
    if (!served.home.ensure_layout()) return std::nullopt;
    auto created = dudove::store::create(served.home, {"Fuzz", "", std::nullopt, std::nullopt});
    if (!created) return std::nullopt;
    served.agent = created->id;
    return served;
}

// Everything the server writes for `bytes`, given whole and then closed.
inline std::string mcp_replay(const McpServed& served, std::string_view bytes,
                              dudove::mcp::Profile profile = dudove::mcp::Profile::Full) {
    common::UniqueFd in(::memfd_create("mcp-in", MFD_CLOEXEC)), out(::memfd_create("mcp-out", MFD_CLOEXEC));
    if (!in || !out || !common::file::write_all(in.get(), bytes) || ::lseek(in.get(), 0, SEEK_SET) != 0) return "!";
    dudove::mcp::serve_fds(served.home, served.agent, profile, in.get(), out.get());
    std::string got;
    char buf[65536];
    ::lseek(out.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The first way `out` is not a faithful answer to `in`, or nothing: whole lines only, at most one
// per input line, each a compact JSON-RPC reply with its members in byte order, and only the two
// error codes.
inline std::optional<std::string> mcp_reply_fault(std::string_view in, std::string_view out) {
    std::vector<std::string_view> lines;
    if (auto fault = reply_lines(in, out, lines)) return fault;
    for (const std::string_view line : lines) {
        auto reply = common::json::parse(line);
        if (!reply) return "a reply is not JSON: " + std::string(line);
        if (common::json::compact(*reply) != line) return "a reply is not compact or not in byte order: " + std::string(line);
        if (!reply->is_object() || reply->value("jsonrpc", "") != "2.0" || !reply->contains("id"))
            return "not a JSON-RPC reply: " + std::string(line);
        std::set<std::string> keys;
        for (const auto& [key, value] : reply->items()) keys.insert(key);
        if (keys == std::set<std::string>{"id", "jsonrpc", "result"}) continue;
        if (keys != std::set<std::string>{"error", "id", "jsonrpc"}) return "unexpected members: " + std::string(line);
        const auto& error = (*reply)["error"];
        const auto code = error.value("code", 0);
        if (!error.contains("message") || !error["message"].is_string() || (code != -32700 && code != -32601))
            return "unexpected error: " + std::string(line);
        if (code == -32700 && !(*reply)["id"].is_null()) return "a parse error with an id: " + std::string(line);
    }
    return std::nullopt;
}

} // namespace test_support
