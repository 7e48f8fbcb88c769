/*
 * Finds an engine's command-line program by trying candidates in a fixed order and taking the
 * first acceptable one. Each engine's resolve_opt gathers its install places and hands them to the
 * shared search, together with its own rule for refusing a candidate. resolve wraps that for
 * callers that need the program, turning an empty result into a logged, coded error.
 */
#include "base/engine_bins.hpp"
#include "base/machine_codes.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a link to a program counts; a path that cannot be examined counts as
// absent.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
}

// The same check applies to all three sources, so a refused copy early on PATH does not end the
// search: a later folder or a fixed place can still supply the program.
std::optional<fs::path> search(std::string_view name, std::vector<fs::path> fixed, bool (*refused)(const fs::path&), bool first_line) {
    auto ok = [&](const fs::path& p) { return regular(p) && !(refused && refused(p)); };
    if (const char* path = std::getenv("PATH"))
        for (std::string_view dir : common::text::split(path, ':'))
            if (fs::path candidate = fs::path(std::string(dir)) / std::string(name); ok(candidate)) return candidate;
    common::process::Spec which{.program = "which", .args = {std::string(name)}};
    which.err = common::process::Stdio::Null;
    // A `which` that cannot start, exceeds five seconds or finds nothing just moves the search on
    // to the fixed places.
    if (auto out = common::process::run(which, std::chrono::seconds(5)); out && out->status == 0) {
        std::string text = common::text::utf8_lossy(out->out);
        // Without this cut, output of several lines would be tested as one path and fail. When
        // there is no newline, the whole text is kept.
        if (first_line) text = text.substr(0, text.find('\n'));
        text = std::string(common::text::trim(text));
        if (!text.empty() && ok(text)) return fs::path(text);
    }
    for (const auto& p : fixed)
        if (ok(p)) return p;
    return std::nullopt;
}

} // namespace

namespace codex_bin {

// Compares whole path components without regard to ASCII case: "/Applications/ChatGPT.app/x/codex"
// matches, a folder named "chatgpt.app.old" does not.
bool is_chatgpt_bundle(const fs::path& p) {
    for (const auto& part : p)
        if (common::text::ascii_lower(common::text::utf8_lossy(part.native())) == "chatgpt.app") return true;
    return false;
}

std::optional<fs::path> resolve_opt() {
    std::vector<fs::path> fixed{"/opt/homebrew/bin/codex", "/usr/local/bin/codex"};
    if (auto home = home_dir()) {
        fixed.push_back(*home / ".local/bin/codex");
        std::error_code ec;
        // nvm keeps a bin folder per Node version, so each one adds a candidate. With the error
        // code, a missing or unreadable folder ends the loop instead of throwing.
        for (fs::directory_iterator it(*home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
            fixed.push_back(it->path() / "bin/codex");
    }
    return search("codex", std::move(fixed), is_chatgpt_bundle, false);
}

std::expected<fs::path, common::Error> resolve() {
    if (auto found = resolve_opt()) return *found;
    log::warn("kestrune::codex", "CODEX_MISSING: codex CLI not found on PATH or in the usual install dirs");
    return std::unexpected(codes::failure(common::ErrorKind::not_found, codes::CODEX_MISSING, "codex CLI not found"));
}

} // namespace codex_bin

namespace grok_bin {

std::optional<fs::path> resolve_opt() {
    std::vector<fs::path> fixed{"/opt/homebrew/bin/grok", "/usr/local/bin/grok"};
    if (auto home = home_dir())
        for (const char* rel : {".local/bin/grok", ".grok/bin/grok", ".bun/bin/grok", ".cargo/bin/grok"}) fixed.push_back(*home / rel);
    // No candidate is refused for grok, and only the first line that `which` prints is considered.
    return search("grok", std::move(fixed), nullptr, true);
}

std::expected<fs::path, common::Error> resolve() {
    if (auto found = resolve_opt()) return *found;
    log::warn("kestrune::grok", "GROK_MISSING: grok CLI not found on PATH or in the usual install dirs");
    return std::unexpected(codes::failure(common::ErrorKind::not_found, codes::GROK_MISSING, "grok CLI not found"));
}

} // namespace grok_bin

} // namespace app
