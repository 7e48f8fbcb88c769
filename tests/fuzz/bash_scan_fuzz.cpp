// Any byte string is a possible shell line: the scanner must never crash, hang or read out of
// bounds, and what it returns must keep its own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/bash_scan.hpp"

namespace bs = dudove::bash_scan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    bs::Scan scan = bs::scan(line);
    if (size > bs::max_text && (scan.complete || !scan.units.empty())) std::abort();
    for (const bs::Unit& unit : scan.units) {
        if (unit.words.empty()) std::abort();
        if (unit.name.find('/') != std::string::npos) std::abort();
        for (const bs::Word& w : unit.words)
            if (w.quoted_at && *w.quoted_at > w.text.size()) std::abort();
    }
    (void)bs::dequote(line);
    std::vector<std::string> words;
    for (std::size_t start = 0; start < line.size() && words.size() < 64;) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        words.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }
    static constexpr std::string_view values[] = {"--signal", "--kill-after"};
    static constexpr std::string_view flags[] = {"--foreground", "--verbose"};
    bs::Options o = bs::parse_options(words, 0, bs::OptionTable{"sk", values, flags});
    if (o.next > words.size()) std::abort();
    return 0;
}
