// Any bytes may stand in an agent's queue.journal after a crash, a full disk or a hand edit. Its
// replay must never crash, and what it makes of the journal is a queue that its own writer
// writes and reads back the same; the texts an unreadable journal is reported with are each
// named once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "runner/queue.hpp"
#include "runner/queue_journal.hpp"

using namespace dudove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto queue = runner::replay_journal(bytes)) {
        const std::string written = runner::serialize(*queue);
        auto again = runner::parse_queue(written);
        if (!again || runner::serialize(*again) != written) std::abort();
    }
    auto texts = runner::journal_texts(bytes);
    std::ranges::sort(texts);
    if (std::ranges::adjacent_find(texts) != texts.end()) std::abort();
    return 0;
}
