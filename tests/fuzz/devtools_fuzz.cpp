// Any bytes may come from the browser's DevTools pipe. A frame is read into JSON or refused with a
// text, the raw field search keeps to its alphabet and length, and a reply gives its result or
// an error text, never a crash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "browser/cdp.hpp"

namespace cdp = dudove::browser::cdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"sessionId", "targetId", "method"}) {
        auto found = cdp::find_string_field(frame, key);
        if (!found) continue;
        if (found->empty() || found->size() > 128) std::abort();
        for (char c : *found)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) std::abort();
    }
    auto parsed = cdp::parse_frame(frame);
    if (!parsed) return 0;
    for (std::string_view method : {"Page.captureScreenshot", "Runtime.evaluate", "Target.attachToTarget"})
        (void)cdp::reply_result(method, *parsed);
    cdp::wipe_json(*parsed);
    return 0;
}
