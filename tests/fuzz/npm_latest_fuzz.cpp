// The engines' update check: the npm registry's answer for a package's latest version, and an
// installed program's "--version" output, hold any bytes. The version read is valid UTF-8, a
// record holding it encodes, and the two versions read from them compare one way only. The first
// two bytes pick the registry's status; the rest is its body, then after a NUL byte the program's
// output.
#include <unistd.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/cli_update.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_home.hpp"
#include "reply_server.hpp"

namespace cu = app::cli_update;

namespace {

struct World {
    World() {
        // The registry is asked through curl, and curl alone is found on PATH.
        const auto bin = test_support::fuzz_home("npm-latest-fuzz") / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink("/usr/bin/curl", bin / "curl");
        settings = {registry.base(), "https://claude.ai", "https://x.ai"};
    }
    test_support::ReplyServer registry;
    cu::Settings settings;
};

World& world() {
    static World w;
    return w;
}

std::strong_ordering flip(std::strong_ordering o) { return 0 <=> o; }

void compared(const cu::Version& a, const cu::Version& b) {
    if ((a <=> b) != flip(b <=> a)) std::abort();
    if ((a <=> a) != 0) std::abort();
    if ((a == b) != ((a <=> b) == 0)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto nul = rest.find('\0');
    w.registry.set("/@anthropic-ai%2fclaude-code/latest", test_support::status_of(data[0], data[1]),
                   std::string(rest.substr(0, nul)));
    const auto latest = cu::npm_latest(w.settings, "@anthropic-ai/claude-code");
    if (latest && !common::text::is_valid_utf8(*latest)) std::abort();

    const std::string_view out = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const auto word = cu::version_word(out);
    cu::EngineStatusDto dto;
    dto.engine = "claude";
    dto.installed = true;
    dto.installed_version = word;
    dto.latest_version = latest;
    (void)common::json::compact(cu::to_json(dto));

    const auto a = latest ? cu::parse_version(*latest) : std::nullopt;
    const auto b = word ? cu::parse_version(*word) : std::nullopt;
    if (a) compared(*a, *a);
    if (b) compared(*b, *b);
    if (a && b) compared(*a, *b);
    return 0;
}
