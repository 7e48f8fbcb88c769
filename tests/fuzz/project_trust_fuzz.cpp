// A repository's own configuration (.claude/settings.json, settings.local.json, .mcp.json,
// .codex/config.toml) holds any bytes its authors put there: the trust preview reads them into what
// they would run, whatever they hold, and its answer always goes to the page as JSON.
// project_trust.json holds any bytes a crash or a hand edit leaves: an answer given then never
// writes over the other folders' answers. The first byte picks the reader; for the preview the
// rest is the files' bytes, cut at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/project_trust.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"

namespace fs = std::filesystem;
namespace pt = app::project_trust;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "project_trust_fuzz: %s\n", what);
    std::abort();
}

const fs::path& home() { return test_support::fuzz_home("project-trust-fuzz"); }
fs::path root() { return home() / ".kestrune"; }
fs::path repo() { return home() / "repo"; }

void put(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!common::file::write_atomic(path, bytes, {.mode = 0600})) fail("the fixture's write failed");
}

std::optional<std::string> bytes_at(const fs::path& path) {
    auto read = common::file::read_if_exists(path);
    if (!read) fail("the fixture's read failed");
    return *read;
}

// The folders a list names, when it reads as one.
std::optional<std::vector<std::string>> folders_in(std::string_view bytes) {
    auto doc = common::json::parse(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("folders");
    if (it == doc->end()) return std::vector<std::string>{};
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& f : *it) {
        const auto* path = f.is_string() ? &f : f.is_object() && f.contains("path") ? &f["path"] : nullptr;
        if (!path || !path->is_string()) return std::nullopt;
        if (f.is_object() && f.contains("fingerprint") && !f["fingerprint"].is_string()) return std::nullopt;
        if (!path->get<std::string>().empty()) out.push_back(path->get<std::string>());
    }
    return out;
}

void store(std::string_view bytes) {
    const fs::path file = root() / "project_trust.json";
    put(file, bytes);
    (void)pt::standing(repo());
    const auto before = folders_in(bytes);
    auto answered = pt::set_trusted(repo(), true);
    if (!answered) {
        const std::string& told = answered.error().text;
        constexpr std::string_view mark = "its bytes are kept in ";
        const auto at = told.rfind(mark);
        if (!told.starts_with("project_trust.json cannot be read (") || at == std::string::npos) fail("a refusal that does not say where the list is kept");
        if (bytes_at(fs::path(told.substr(at + mark.size()))) != std::string(bytes)) fail("the copy set aside is not the list");
        if (bytes_at(file)) fail("a refused list left in place");
        return;
    }
    if (!before) fail("an answer written over a list that does not read");
    const auto after = folders_in(bytes_at(file).value_or(""));
    if (!after) fail("the list written does not read back");
    for (const auto& f : *before)
        if (std::ranges::find(*after, f) == after->end()) fail("another folder's answer was lost");
    if (!pt::is_trusted(repo())) fail("the folder trusted is not");
}

void preview(std::string_view bytes) {
    static constexpr std::string_view FILES[] = {".claude/settings.json", ".claude/settings.local.json", ".mcp.json",
                                                  ".codex/config.toml"};
    std::vector<pt::ConfigFile> files;
    for (std::string_view shown : FILES) {
        const auto cut = bytes.find('\0');
        files.push_back({repo() / std::string(shown), std::string(shown), true, 0, std::string(bytes.substr(0, cut))});
        if (cut == std::string_view::npos) break;
        bytes.remove_prefix(cut + 1);
    }
    const auto shown = pt::preview_of(files);
    if (!shown.is_object()) fail("a preview that is not an object");
    // What the page gets: dumping throws on a text that is not UTF-8.
    (void)common::json::compact(shown);
    if (pt::fingerprint(files) != pt::fingerprint(files)) fail("a fingerprint that changes with nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::error_code ec;
    fs::create_directories(repo(), ec);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) store(bytes);
    else preview(bytes);
    // Each input starts from no list.
    fs::remove_all(root(), ec);
    return 0;
}
