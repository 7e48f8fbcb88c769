#include "common/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace common::lines {

namespace {
constexpr std::size_t READ_CHUNK = 65536;
}

std::expected<void, int> read_capped(int fd, std::size_t cap, const Handlers& on) {
    std::string pending;
    // One allocation for the longest line kept; the pages are touched only as lines fill them.
    pending.reserve(cap + READ_CHUNK + 1);
    // Inside a line longer than the cap: its bytes are dropped until its line feed.
    bool skipping = false;
    // The bytes kept from earlier reads hold no line feed: only new bytes are searched.
    std::size_t searched = 0;
    char buf[READ_CHUNK];
    for (bool ended = false; !ended;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) {
            ended = true;
            if (pending.empty() && !skipping) return {};
            pending.push_back('\n');
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', std::max(start, searched));
            if (nl == std::string::npos) {
                if (!skipping && pending.size() - start > cap) skipping = true;
                if (skipping) start = pending.size();
                break;
            }
            const std::string_view line(pending.data() + start, nl - start);
            start = nl + 1;
            if (skipping || line.size() > cap) {
                skipping = false;
                if (!on.too_long()) return {};
                continue;
            }
            if (!on.line(line)) return {};
        }
        pending.erase(0, start);
        searched = pending.size();
    }
    return {};
}

} // namespace common::lines
