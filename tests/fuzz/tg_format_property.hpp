#pragma once
// What every Markdown text must give once converted for Telegram: chunks that Telegram's HTML
// reading accepts, each within the working limit (and so within one message at the default
// limit), and no chunk at all exactly when the text is blank. Shared by the fuzz target and the
// seeded run under CTest.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "telegram/format.hpp"
#include "telegram_html.hpp"

namespace test_support {

inline std::optional<std::string> chunk_fault(std::string_view markdown, std::size_t limit) {
    namespace format = dudove::telegram::format;
    const std::size_t working = std::max(limit, format::MIN_LIMIT);
    const auto chunks = format::to_html_chunks_with(markdown, limit);
    const bool blank = common::text::trim(markdown).empty();
    if (chunks.empty() != blank)
        return fmt::format("{} chunk(s) for a {} text", chunks.size(), blank ? "blank" : "non-blank");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string& chunk = chunks[i];
        if (std::size_t units = common::text::utf16_units(chunk); units > working)
            return fmt::format("chunk {} has {} units, over {}", i, units, working);
        if (auto refused = telegram_html::check(chunk)) return fmt::format("chunk {}: {}", i, *refused);
    }
    return std::nullopt;
}

} // namespace test_support
