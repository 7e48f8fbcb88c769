// Any byte string may arrive on the API's port: the transport must never crash, hang or leak a
// slot, and it must always answer with one well-formed HTTP/1.1 reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "http_replay.hpp"

namespace {

[[noreturn]] void fail(const char* why, const std::string& out) {
    std::fprintf(stderr, "http_fuzz: %s\n--- reply ---\n%s\n---\n", why, out.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const dudove::api::Endpoint ep = [] {
        spdlog::set_level(spdlog::level::off);
        return test_support::replay_endpoint();
    }();
    const std::string out = test_support::replay(ep, std::string_view(reinterpret_cast<const char*>(data), size));
    // Nothing at all only when the interim 100 could not be written, which cannot happen here.
    if (!out.starts_with("HTTP/1.1 ")) fail("no status line", out);
    if (out.find("\r\n\r\n") == std::string::npos) fail("no end of head", out);
    if (out.find("text/event-stream") == std::string::npos) {
        // A 100 Continue may come first; the final reply carries its exact length.
        std::size_t head = out.rfind("HTTP/1.1 ");
        const std::size_t cl = out.find("Content-Length: ", head);
        const std::size_t body = out.find("\r\n\r\n", head);
        if (cl == std::string::npos || body == std::string::npos) fail("no Content-Length", out);
        if (std::stoul(out.substr(cl + 16)) != out.size() - body - 4) fail("body length differs", out);
    }
    if (ep.slots->open_connections.load() != 0 || ep.slots->requests_in_flight.load() != 0 ||
        ep.slots->event_streams.load() != 0)
        fail("a slot was kept", out);
    return 0;
}
