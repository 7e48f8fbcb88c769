// Any bytes may come down a daemon's event stream and back from its API through the app's proxy.
// The stream reader must give the same events whatever the cut of its chunks, each within its
// bound, and tag them; a proxied reply, whatever its status and body, gets its hint or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "link/daemon_link.hpp"
#include "relay/bots.hpp"
#include "relay/events.hpp"
#include "relay/proxy.hpp"

namespace events = app::relay::events;

namespace {

std::vector<std::string> read_in(std::string_view bytes, std::size_t chunk) {
    std::vector<std::string> got;
    events::SseReader reader([&](nlohmann::json value) {
        const std::string text = events::tag_event(std::move(value), "vps-1").dump();
        if (text.size() > events::MAX_EVENT + 1024) std::abort();
        got.push_back(text);
    });
    for (std::size_t at = 0; at < bytes.size(); at += chunk) reader.feed(bytes.substr(at, chunk));
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    if (size < 3) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    // The stream, whole and cut at every few bytes: the same events.
    if (read_in(rest, rest.size() + 1) != read_in(rest, 1 + data[0] % 7)) std::abort();

    app::link::ApiReply reply;
    reply.status = static_cast<std::uint16_t>(100 + (data[1] | (data[2] << 8)) % 500);
    reply.body = nlohmann::json::parse(rest, nullptr, false);
    if (reply.body.is_discarded()) reply.body = nullptr;
    for (auto [method, path] : {std::pair{"DELETE", "/accounts/a"}, {"GET", "/agents"}, {"DELETE", "/agents/a"}})
        if (auto hint = app::relay::proxy::api_hint(method, path, reply); hint && hint->empty()) std::abort();
    (void)app::relay::bots::error_text(reply.body);
    return 0;
}
