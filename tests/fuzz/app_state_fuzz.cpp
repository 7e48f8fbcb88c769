// Any bytes may be left in a store of the app by a crash, a full disk or a hand edit: projects.json,
// schedules.json, workflows.json, variables.json, secrets.json and a session's stored report. Each
// reader must refuse or skip what it cannot read without a crash, and no change made afterwards
// may lose the file's bytes: an edit is refused, or the unreadable file is set aside whole before
// the new one is written. What a reader accepts reads back the same once written. The first byte
// picks the store; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "automation/schedules.hpp"
#include "automation/secrets.hpp"
#include "automation/variables.hpp"
#include "automation/workflows.hpp"
#include "base/state.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "report/report.hpp"

namespace fs = std::filesystem;
namespace au = app::automation;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "app_state_fuzz: %s\n", what);
    std::abort();
}

const fs::path& root() {
    static const fs::path r = [] {
        const fs::path dir = test_support::fuzz_home("app-state-fuzz") / ".kestrune";
        fs::create_directories(dir);
        return dir;
    }();
    return r;
}

void put(const fs::path& path, std::string_view bytes) {
    if (!common::file::write_atomic(path, bytes, {.mode = 0600})) fail("the fixture's write failed");
}

std::optional<std::string> bytes_at(const fs::path& path) {
    auto read = common::file::read_if_exists(path);
    if (!read) fail("the fixture's read failed");
    return *read;
}

// Whether a sibling "<name>.unreadable-<ms>" holds `bytes`.
bool set_aside(const fs::path& path, std::string_view bytes) {
    const std::string prefix = path.filename().string() + ".unreadable-";
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with(prefix) && bytes_at(entry.path()) == std::string(bytes)) return true;
    return false;
}

void untouched(const fs::path& path, std::string_view bytes, const char* by) {
    if (bytes_at(path) != std::string(bytes)) {
        std::fprintf(stderr, "app_state_fuzz: %s wrote over an unreadable %s\n", by, path.filename().c_str());
        std::abort();
    }
}

void projects(std::string_view bytes) {
    auto parsed = app::state::parse_projects(bytes);
    if (parsed) {
        auto again = app::state::parse_projects(common::json::pretty(app::state::to_json(*parsed)));
        if (!again || *again != *parsed) fail("projects.json does not read back as written");
    } else if (parsed.error().text.empty()) {
        fail("a refusal of projects.json without a text");
    }
    const fs::path path = root() / "projects.json";
    put(path, bytes);
    auto state = app::state::AppState::load(path);
    if (!parsed && state) (void)state->add(root());
    if (!parsed) untouched(path, bytes, "AppState");
}

void schedules(std::string_view bytes) {
    const fs::path path = root() / "schedules.json";
    put(path, bytes);
    const auto before = au::schedules::load_from_disk();
    auto state = au::schedules::SchedulesState::load();
    auto args = au::schedules::create_args(
        common::json::parse_ordered(R"({"name":"Relance","target_session_id":"s1","target_project_id":"p1","prompt":"fais le point",)"
                                     R"("cadence":{"kind":"interval","every_seconds":3600}})")
            .value());
    if (!args) fail("the fixture's schedule is refused");
    if (!state->create(*args)) return;
    const auto after = au::schedules::load_from_disk();
    for (const auto& s : before)
        if (std::ranges::find(after, s.id, &au::schedules::Schedule::id) == after.end()) fail("a schedule was lost");
    // What did not load is kept whole beside the new file.
    auto doc = common::json::parse_ordered(bytes);
    const bool held_nothing = doc && doc->is_array() && doc->empty();
    if (before.empty() && !held_nothing && !set_aside(path, bytes)) fail("schedules.json was written over without being set aside");
}

void workflows(std::string_view bytes) {
    const fs::path path = root() / "workflows.json";
    put(path, bytes);
    auto loaded = au::workflows::load_catalog();
    auto made = au::workflows::create("Revue", "relire", "relis le diff", {"code"});
    if (!loaded) {
        if (made) fail("a workflow was created over an unreadable catalogue");
        untouched(path, bytes, "workflows::create");
    }
}

void variables(std::string_view bytes) {
    const fs::path path = root() / "variables.json";
    put(path, bytes);
    auto loaded = au::variables::load_catalog();
    auto set = au::variables::set("REGION", "eu-west-3", std::nullopt);
    if (!loaded) {
        if (set) fail("a variable was set over an unreadable catalogue");
        untouched(path, bytes, "variables::set");
    }
}

void secrets(std::string_view bytes) {
    const fs::path path = root() / "secrets.json";
    put(path, bytes);
    const auto before = au::secrets::load();
    if (!au::secrets::set(au::secrets::XAI_API_KEY, "xai-0000")) return;
    const auto after = au::secrets::load();
    for (const auto& [name, value] : before)
        if (name != au::secrets::XAI_API_KEY && (!after.contains(name) || after.at(name) != value)) fail("a secret was lost");
    auto doc = common::json::parse(bytes);
    const bool held_nothing = doc && doc->is_object() && doc->empty();
    if (before.empty() && !held_nothing && !set_aside(path, bytes)) fail("secrets.json was written over without being set aside");
}

void report(std::string_view bytes) { (void)app::report::parse_stored(bytes); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)root();
    switch (data[0] % 6) {
    case 0: projects(bytes); break;
    case 1: schedules(bytes); break;
    case 2: workflows(bytes); break;
    case 3: variables(bytes); break;
    case 4: secrets(bytes); break;
    default: report(bytes); break;
    }
    // Each input starts from an empty data root.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root(), ec)) fs::remove_all(entry.path(), ec);
    return 0;
}
