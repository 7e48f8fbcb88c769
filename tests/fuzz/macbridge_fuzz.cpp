// Any bytes may come from the Mac's browser bridge over its WebSocket. A message is the answer to
// the command waiting, or to none; a refusal is one of the daemon's own short French texts, never
// the bridge's details; the tabs a reply lists are matched to an agent without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "browser/macbridge.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace {

using dudove::browser::MacBridgeBackend;
namespace macbridge = dudove::browser::macbridge;

constexpr std::string_view ID = "dudove-1-7";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto answer = macbridge::read_reply(message, ID);
    if (!answer) return 0;
    // Only a message naming the waiting command is an answer.
    const auto read = common::json::parse(message);
    if (!read || !read->is_object() || read->value("id", std::string()) != ID) std::abort();
    if (!*answer) {
        const std::string& refusal = answer->error();
        if (refusal.empty() || refusal.size() > 160 || !common::text::is_valid_utf8(refusal)) std::abort();
        return 0;
    }
    const auto& payload = **answer;
    if (!payload.is_object()) return 0;
    if (const auto tabs = payload.find("tabs"); tabs != payload.end() && tabs->is_array())
        for (const auto& tab : *tabs) (void)MacBridgeBackend::opened_by(tab, "a");
    return 0;
}
