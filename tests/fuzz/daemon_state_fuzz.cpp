// Any bytes may be left in a state file of the daemon by a crash, a full disk or a hand edit:
// queue.json, agent.json, sessions.json, chief-queue.json, a lead's journal.json and a Telegram
// outbox record. Each reader must refuse what it cannot read with a kind and a text, never
// crash, and the daemon must never write over such a file in place: the loaders and the writers
// that read it first leave its bytes as they were (queue.json may only go to the trash whole).
// What a reader accepts is written back in its own form and read again the same. The first byte
// picks the file; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "chief/queue.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "fuzz_home.hpp"
#include "runner/queue.hpp"
#include "runner/sessions.hpp"
#include "store/record.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/journal.hpp"
#include "telegram/outbox.hpp"

namespace fs = std::filesystem;
using namespace dudove;

namespace {

constexpr std::int64_t NOW = 1'767'225'600'000;

struct Fixture {
    home::Home home;
    std::string agent;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made{home::Home{test_support::fuzz_home("daemon-state-fuzz") / "agents-home"}, {}};
        if (!made.home.ensure_layout()) std::abort();
        auto created = store::create(made.home, {"Fuzz", "", std::nullopt, std::nullopt});
        if (!created) std::abort();
        made.agent = created->id;
        return made;
    }();
    return f;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "daemon_state_fuzz: %s\n", what);
    std::abort();
}

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    if (!common::file::write_atomic(path, bytes, {.mode = 0600})) fail("the fixture's write failed");
}

std::optional<std::string> bytes_at(const fs::path& path) {
    auto read = common::file::read_if_exists(path);
    if (!read) fail("the fixture's read failed");
    return *read;
}

void refused_well(const common::Error& error) {
    if (error.text.empty()) fail("a refusal without a text");
    if (error.kind != common::ErrorKind::unreadable && error.kind != common::ErrorKind::invalid) fail("a refusal of another kind");
}

void untouched(const fs::path& path, std::string_view bytes, const char* by) {
    if (bytes_at(path) != std::string(bytes)) {
        std::fprintf(stderr, "daemon_state_fuzz: %s wrote over an unreadable %s\n", by, path.filename().c_str());
        std::abort();
    }
}

void queue_json(const Fixture& f, std::string_view bytes) {
    auto parsed = runner::parse_queue(bytes);
    if (parsed) {
        auto again = runner::parse_queue(runner::serialize(*parsed));
        if (!again || again->items != parsed->items || again->hold_until != parsed->hold_until || again->turn != parsed->turn)
            fail("queue.json does not read back as written");
    } else {
        refused_well(parsed.error());
    }
    const fs::path path = runner::queue_path(f.home, f.agent);
    put(path, bytes);
    (void)runner::load_queue(f.home, f.agent, NOW);
    if (!parsed) {
        const auto left = bytes_at(path);
        if (left && *left != bytes) fail("load_queue wrote over an unreadable queue.json");
    }
    std::error_code ec;
    fs::remove(path, ec);
}

void agent_json(const Fixture& f, std::string_view bytes) {
    auto parsed = store::parse_agent_json(bytes);
    if (parsed) {
        auto again = store::parse_agent_json(store::to_agent_json(*parsed));
        if (!again || *again != *parsed) fail("agent.json does not read back as written");
    } else {
        refused_well(parsed.error());
    }
    // A folder of its own, so that the fixture's agent stays readable.
    const std::string id = "fuzz-record";
    const fs::path path = f.home.agent_dir(id) / "agent.json";
    put(path, bytes);
    auto got = store::get(f.home, id);
    if (!parsed) {
        if (got) fail("store::get read what parse_agent_json refuses");
        untouched(path, bytes, "store::get");
    }
}

void sessions_json(const Fixture& f, std::string_view bytes) {
    auto parsed = runner::parse_sessions(bytes);
    if (parsed) {
        auto again = runner::parse_sessions(runner::serialize(*parsed));
        if (!again || *again != *parsed) fail("sessions.json does not read back as written");
    } else {
        refused_well(parsed.error());
    }
    const fs::path path = runner::sessions_path(f.home, f.agent);
    put(path, bytes);
    auto read = runner::read_sessions(f.home, f.agent);
    if (static_cast<bool>(read) != static_cast<bool>(parsed)) fail("read_sessions and parse_sessions disagree");
    static std::mutex lock;
    runner::edit_sessions(f.home, f.agent, lock, [](runner::Sessions& s) { ++s.since_review; });
    if (!parsed) untouched(path, bytes, "edit_sessions");
    std::error_code ec;
    fs::remove(path, ec);
}

void chief_queue(const Fixture& f, std::string_view bytes) {
    const fs::path path = f.home.root / chief::queue::QUEUE_FILE;
    put(path, bytes);
    auto loaded = chief::queue::load(f.home);
    if (loaded) {
        if (auto saved = chief::queue::save(f.home, *loaded); !saved) fail("chief-queue.json could not be saved");
        auto again = chief::queue::load(f.home);
        if (!again || *again != *loaded) fail("chief-queue.json does not read back as written");
    } else {
        refused_well(loaded.error());
        untouched(path, bytes, "chief::queue::load");
        auto edited = chief::queue::with_each(f.home, NOW, [](std::vector<chief::queue::Task>&) -> std::expected<void, common::Error> {
            return {};
        });
        if (edited) fail("an edit went through on an unreadable chief-queue.json");
        untouched(path, bytes, "chief::queue::with_each");
    }
    std::error_code ec;
    fs::remove(path, ec);
}

void journal_json(const Fixture& f, std::string_view bytes) {
    const fs::path path = team::dir(f.home, f.agent) / "journal.json";
    put(path, bytes);
    auto loaded = team::journal::load(f.home, f.agent);
    if (loaded) {
        if (auto saved = team::journal::save(f.home, f.agent, *loaded); !saved) fail("journal.json could not be saved");
        auto again = team::journal::load(f.home, f.agent);
        if (!again || *again != *loaded) fail("journal.json does not read back as written");
    } else {
        refused_well(loaded.error());
        untouched(path, bytes, "journal::load");
        team::journal::Entry entry;
        entry.ms = NOW;
        entry.agent = f.agent;
        entry.agent_name = "Fuzz";
        entry.champ = "model";
        entry.after = "claude-sonnet-4-5";
        entry.via = "lead";
        if (team::journal::record(f.home, f.agent, entry)) fail("a journal entry was recorded over an unreadable journal");
        untouched(path, bytes, "journal::record");
    }
    std::error_code ec;
    fs::remove(path, ec);
}

void outbox_record(std::string_view bytes) {
    auto parsed = telegram::outbox::parse(bytes);
    if (!parsed) {
        if (parsed.error().message.empty()) fail("an outbox refusal without a text");
        return;
    }
    auto again = telegram::outbox::parse(telegram::outbox::serialize(*parsed));
    if (!again || *again != *parsed) fail("an outbox record does not read back as written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Fixture& f = fixture();
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0: queue_json(f, bytes); break;
    case 1: agent_json(f, bytes); break;
    case 2: sessions_json(f, bytes); break;
    case 3: chief_queue(f, bytes); break;
    case 4: journal_json(f, bytes); break;
    default: outbox_record(bytes); break;
    }
    // What went to the trash is not this run's business.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(f.home.trash_dir(), ec)) fs::remove_all(entry.path(), ec);
    return 0;
}
