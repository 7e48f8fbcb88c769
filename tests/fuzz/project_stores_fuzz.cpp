// Any bytes may be left in a project's stores by a crash, a full disk or a hand edit:
// sessions.json, labels.json, layout.json, open_files.json and an editor's draft. Each reader
// gives what the file holds or refuses it naming the file, and the next write never loses its
// bytes: they are kept whole in a copy set aside beside it. What a reader accepts reads back the
// same once written. The first byte picks the store; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "sessions/drafts.hpp"
#include "sessions/tabs.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
namespace sh = app::shell;
namespace tabs = app::sessions::tabs;
namespace drafts = app::sessions::drafts;

namespace {

// Turns one input into the starting bytes of one store, then drives the app's own readers and
// writers over it and aborts at the first broken promise. The handlers share a shape: put the
// bytes in place, load them, then either check the refusal with set_aside or write through the app
// and read again. Tabs, labels and drafts are reached by direct calls, layout and open files
// through a bridge with a windowless shell. All of it lives under root(), which is emptied after
// an input, so state on disk doesn't pass from one input to the next.
constexpr std::string_view PROJECT = "p1";

// Aborting makes the fuzzer record the input as a crash. Since it never returns, callers can
// dereference a result right after checking it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "project_stores_fuzz: %s\n", what);
    std::abort();
}

const fs::path& root() {
    static const fs::path r = test_support::fuzz_home("project-stores-fuzz") / ".kestrune";
    return r;
}

fs::path project() { return root() / "projects" / std::string(PROJECT); }

void put(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // The folders are gone after each input's cleanup, so they are made again here. An error isn't
    // checked because the write below would then fail.
    fs::create_directories(path.parent_path(), ec);
    if (!common::file::write_atomic(path, bytes, {.mode = 0600})) fail("the fixture's write failed");
}

// Gives nullopt only for a file that isn't there; an empty file gives an engaged, empty string.
// Callers can therefore test the result itself to learn whether the file exists.
std::optional<std::string> bytes_at(const fs::path& path) {
    auto read = common::file::read_if_exists(path);
    if (!read) fail("the fixture's read failed");
    return *read;
}

// The refusal names the file and the copy that holds its very bytes, and the file is gone.
void set_aside(const fs::path& path, std::string_view told, std::string_view bytes) {
    const std::string name = path.filename().string();
    if (!told.starts_with(name + " cannot be read (")) fail("a refusal that does not name its store");
    constexpr std::string_view mark = "its bytes are kept in ";
    // The last occurrence counts, since the reason in brackets comes earlier and could hold the
    // same words. Everything after the mark is taken as the path, so the message must end with it.
    const auto at = told.rfind(mark);
    if (at == std::string_view::npos) fail("a refusal that does not say where the bytes are kept");
    // A copy that doesn't exist gives nullopt, which differs from any string, so a missing copy
    // fails here too, even for an empty input.
    if (bytes_at(fs::path(std::string(told.substr(at + mark.size())))) != std::string(bytes)) fail("the copy set aside is not the file");
    if (bytes_at(path)) fail("a store refused but left in place");
}

// Stands in for the desktop shell that the bridge requires: calls succeed without doing anything,
// and a pick answers as if nothing was chosen.
class NoWindow final : public sh::Shell {
public:
    std::expected<void, std::string> prepare() override { return {}; }
    int run(sh::Host&) override { return 0; }
    std::expected<void, std::string> emit(std::string_view, std::string_view, std::string) override { return {}; }
    std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    std::expected<void, std::string> build_window(const sh::WindowSpec&) override { return {}; }
    std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
    std::expected<void, std::string> destroy_window(std::string_view) override { return {}; }
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(sh::Pick) override { return std::nullopt; }
    std::expected<void, std::string> register_shortcut(std::string_view) override { return {}; }
    std::expected<bool, std::string> hold_activity(std::uint64_t, std::string_view) override { return false; }
};

// The app's own rows for the page's layout and open files, run on the calling thread.
sh::Reply command(std::string_view name, nlohmann::ordered_json args) {
    // Built once and kept for the whole run. Each row keeps its name, arguments and operation, but
    // is set to run in the handler, so the reply is there when dispatch returns.
    static const std::vector<sh::Command> rows = [] {
        std::vector<sh::Command> out;
        for (const sh::Command& row : app::table())
            if (row.name == "load_layout" || row.name == "save_layout" || row.name == "load_open_files" ||
                row.name == "save_open_files")
                out.push_back(sh::Command{row.name, sh::Runs::handler, row.args, row.op});
        return out;
    }();
    static NoWindow shell;
    static const sh::States states;
    // Declared after the rows, shell and states it is given, so it is also destroyed before them.
    static sh::Bridge bridge(rows, shell, states);
    sh::Call call;
    call.cmd = std::string(name);
    args["projectId"] = PROJECT;
    call.payload = std::move(args);
    std::optional<sh::Reply> got;
    // The callback writes to a local by reference, so it must be called before this function
    // returns; the check below treats a reply not yet given as a failure.
    sh::ReplyFn reply = [&](sh::Reply r) { got = std::move(r); };
    if (!bridge.dispatch(call, reply) || !got) fail("a command without its reply");
    return std::move(*got);
}

// The values are fixed, so a tab read back can be compared whole with a newly made one.
tabs::PersistedSession fresh_tab() {
    tabs::PersistedSession s;
    s.session_id = "fuzz-new-tab";
    s.cwd = "/work/p";
    s.created_at_ms = 1;
    return s;
}

void sessions(std::string_view bytes) {
    const fs::path path = project() / "sessions.json";
    put(path, bytes);
    auto loaded = tabs::load_sessions(PROJECT);
    if (!loaded) {
        set_aside(path, loaded.error().text, bytes);
        return;
    }
    // An input may already hold this id. The checks below count on one added tab, so such an input
    // stops here.
    for (const auto& tab : *loaded)
        if (tab.session_id == fresh_tab().session_id) return;
    // Only the new tab is passed, yet the stored ones must survive: with two tabs in the file, the
    // next load must give three.
    if (!tabs::save_sessions(PROJECT, {fresh_tab()})) fail("a tab not saved over a readable list");
    auto again = tabs::load_sessions(PROJECT);
    if (!again) fail("sessions.json written by the app does not read back");
    // Every tab read is still there, as it was read, with the new one last.
    if (again->size() != loaded->size() + 1 || again->back() != fresh_tab()) fail("the saved list is not the read one and the new tab");
    for (std::size_t i = 0; i < loaded->size(); ++i)
        if ((*again)[i] != (*loaded)[i]) fail("a tab does not read back as it was read");
}

void labels(std::string_view bytes) {
    const fs::path path = project() / "labels.json";
    put(path, bytes);
    // This read has no failure to check, so an unreadable file shows only through the refusal of
    // the write below. The names are taken first, to be compared after it.
    const auto before = tabs::read_session_labels(PROJECT);
    auto named = tabs::set_session_label(PROJECT, "fuzz-new-tab", "Nouveau nom");
    if (!named) {
        set_aside(path, named.error().text, bytes);
        return;
    }
    const auto after = tabs::read_session_labels(PROJECT);
    // The id just named is left out, as its earlier name is meant to be replaced.
    for (const auto& [id, name] : before)
        if (id != "fuzz-new-tab" && (!after.contains(id) || after.at(id) != name)) fail("a kept name was lost");
    if (!after.contains("fuzz-new-tab")) fail("the new name was not kept");
}

void layout(std::string_view bytes) {
    const fs::path path = project() / "layout.json";
    put(path, bytes);
    auto loaded = command("load_layout", nlohmann::ordered_json::object());
    if (!loaded) {
        set_aside(path, loaded.error(), bytes);
    } else {
        auto value = common::json::parse_ordered(*loaded);
        if (!value) fail("load_layout answered no JSON");
        // A null answer carries no layout to write back.
        if (value->is_null()) return;
        if (!command("save_layout", {{"layout", *value}})) fail("a layout read was not written back");
        auto again = command("load_layout", nlohmann::ordered_json::object());
        // The two answers are compared, not the answer and the raw file, whose spacing may differ.
        // Key order counts, which is why the value is parsed in order.
        if (!again || *again != *loaded) fail("layout.json does not read back as written");
    }
}

void open_files(std::string_view bytes) {
    const fs::path path = project() / "open_files.json";
    put(path, bytes);
    auto loaded = command("load_open_files", nlohmann::ordered_json::object());
    if (!loaded) {
        set_aside(path, loaded.error(), bytes);
        return;
    }
    auto value = common::json::parse_ordered(*loaded);
    if (!value || !value->is_array()) fail("load_open_files answered no list");
    if (!command("save_open_files", {{"files", *value}})) fail("open files read were not written back");
    auto again = command("load_open_files", nlohmann::ordered_json::object());
    if (!again || *again != *loaded) fail("open_files.json does not read back as written");
}

void draft(std::string_view bytes) {
    const fs::path dir = root() / "drafts";
    const fs::path path = dir / drafts::draft_name("/work/p/a.txt");
    put(path, bytes);
    // Listing is what must move an unreadable draft aside, so it comes before the checks on the
    // folder; decode sees only the bytes in memory.
    const auto listed = drafts::list_in(dir);
    auto decoded = drafts::decode(bytes);
    if (!decoded) {
        if (!listed.empty()) fail("a draft listed from a file that does not read");
        std::string kept;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(path.filename().string() + ".unreadable-")) kept = bytes_at(e.path()).value_or("");
        if (kept != bytes || bytes_at(path)) fail("an unreadable draft was not set aside whole");
    } else if (drafts::encode(*decoded) != drafts::encode(*drafts::decode(drafts::encode(*decoded)))) {
        fail("a draft does not read back as written");
    }
    if (!drafts::save("/work/p/a.txt", "texte", std::string("base"))) fail("a draft not saved");
    const auto after = drafts::list_in(dir);
    // Exactly one is expected: the new text replaces an earlier draft of the same path, and a copy
    // set aside must not be listed.
    if (after.size() != 1 || after[0].text != "texte") fail("the saved draft does not list");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no store to pick. A single byte is enough, and tests an empty
    // file.
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)root();
    // A first byte of 7 gives 2, the layout; 4 or 9 gives 4, the draft.
    switch (data[0] % 5) {
    case 0: sessions(bytes); break;
    case 1: labels(bytes); break;
    case 2: layout(bytes); break;
    case 3: open_files(bytes); break;
    default: draft(bytes); break;
    }
    // Each input starts from an empty data root.
    std::error_code ec;
    // Files left behind would change the next result, such as the count of listed drafts, and a
    // failure could no longer be replayed from its input alone.
    fs::remove_all(root(), ec);
    return 0;
}
