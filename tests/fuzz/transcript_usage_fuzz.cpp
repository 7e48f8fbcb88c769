// Any bytes may stand in a Claude transcript (a session's .jsonl, cut by a crash or written by a
// newer CLI) and come back from the usage endpoint. The title scan reads the file from any point
// and keeps valid UTF-8; the usage reader takes every figure it can into [0, 1] and nothing else.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "accounts/usage.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"
#include "sessions/transcript_titles.hpp"

namespace {

void utf8_or_abort(std::string_view text) {
    if (!common::text::is_valid_utf8(text)) std::abort();
}

void transcript(std::string_view bytes, std::uint64_t start) {
    common::UniqueFd fd(::memfd_create("transcript", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    app::sessions::titles::TitleScan scan;
    scan.size = bytes.size();
    if (!app::sessions::titles::scan_from(fd.get(), start % (bytes.size() + 1), scan)) return;
    for (const std::string* text : {&scan.ai_title, &scan.last_prompt, &scan.first_prompt, &scan.last}) utf8_or_abort(*text);
    for (const auto& text : scan.first) utf8_or_abort(text);
}

void usage(std::string_view bytes) {
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return;
    std::map<std::string, app::usage::UsageBucket> buckets;
    app::usage::harvest(value, buckets);
    for (const auto& [name, bucket] : buckets)
        if (!(bucket.utilization >= 0 && bucket.utilization <= 1)) std::abort();
    if (auto one = app::usage::bucket_from_value(value); one && !(one->utilization >= 0 && one->utilization <= 1))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    transcript(bytes, data[0] < 128 ? 0 : data[0]);
    usage(bytes);
    return 0;
}
