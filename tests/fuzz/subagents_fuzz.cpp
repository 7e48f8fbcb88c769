// Claude Code writes a sub-agent's transcript (agent-<id>.jsonl) and its description
// (agent-<id>.meta.json) beside a session's transcript, and any bytes may stand there: a line
// cut by a crash, a meta file of another version, text that is not UTF-8. The live view reads
// both as they grow, in two polls, and every update it sends is an object the page can take. The
// first byte places the cut between the two writes; the rest is the meta file up to the first NUL
// byte, then the transcript.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "workspace/subagents.hpp"

namespace fs = std::filesystem;
namespace sa = app::workspace::subagents;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "subagents_fuzz: %s\n", what);
    std::abort();
}

const fs::path& dir() {
    static const fs::path d = test_support::fuzz_home("subagents-fuzz") / "subagents";
    return d;
}

void put(const fs::path& path, std::string_view bytes) {
    if (!common::file::write_atomic(path, bytes, {.mode = 0600})) fail("the fixture's write failed");
}

void checked(const std::vector<nlohmann::ordered_json>& updates) {
    for (const auto& u : updates) {
        if (!u.is_object() || !u.contains("agentId") || !u["lines"].is_array()) fail("an update without its agent or its lines");
        (void)common::json::compact(u);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::error_code ec;
    fs::create_directories(dir(), ec);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nul = rest.find('\0');
    const std::string_view meta = rest.substr(0, nul);
    const std::string_view transcript = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const std::size_t cut = transcript.empty() ? 0 : data[0] % (transcript.size() + 1);

    put(dir() / "agent-a1.meta.json", meta);
    put(dir() / "agent-a1.jsonl", transcript.substr(0, cut));
    sa::DirTracker tracker(dir());
    checked(tracker.poll(1'700'000'000'000));
    put(dir() / "agent-a1.jsonl", transcript);
    checked(tracker.poll(1'700'000'001'000));
    // Every line alone, as a first read of a longer file takes it.
    for (std::size_t start = 0; start < transcript.size();) {
        const auto nl = transcript.find('\n', start);
        const auto line = transcript.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (auto steps = sa::condense(line)) (void)common::json::compact(*steps);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    fs::remove_all(dir(), ec);
    return 0;
}
