// Any bytes may come out of an agent's `claude`: the daemon cuts them into lines within a bound
// and reads each as stream-json. However the bytes arrive in pieces, the lines are the same; a
// line within the bound comes whole, a shortened one stays within it; reading never fails.
// The first byte picks the bound and the size of the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "claude/output_lines.hpp"
#include "claude/stream.hpp"

namespace cc = dudove::claude_cli;

namespace {

struct Cut {
    std::string text;
    cc::OutputLines::Kind kind;
    bool operator==(const Cut&) const = default;
};

std::vector<Cut> cut(std::string_view bytes, std::size_t max_bytes, std::size_t piece) {
    cc::OutputLines lines(max_bytes, 16);
    std::vector<Cut> out;
    const auto on_line = [&](std::string_view line, cc::OutputLines::Kind kind) {
        out.push_back({std::string(line), kind});
        return true;
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (!lines.feed(bytes.substr(at, piece), on_line)) std::abort();
    if (!lines.finish(on_line)) std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::size_t bounds[] = {cc::MAX_LINE_BYTES, 4096, 512, 96};
    const std::size_t max_bytes = bounds[data[0] & 3];
    const std::size_t piece = 1 + (data[0] >> 2) * 37;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::vector<Cut> lines = cut(bytes, max_bytes, piece);
    if (lines != cut(bytes, max_bytes, bytes.size() + 1)) std::abort();
    for (const Cut& line : lines) {
        if (line.kind == cc::OutputLines::Kind::Whole && bytes.find(line.text) == std::string_view::npos) std::abort();
        if (line.kind == cc::OutputLines::Kind::Shortened && line.text.size() > max_bytes) std::abort();
        if (line.kind == cc::OutputLines::Kind::Dropped && !line.text.empty()) std::abort();
        if (line.text.find('\n') != std::string::npos) std::abort();
        const auto items = cc::parse_lines(line.text);
        if (items.empty()) std::abort();
        (void)cc::parse_line(line.text);
        (void)cc::usage_of(line.text);
    }
    return 0;
}
