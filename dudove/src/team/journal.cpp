#include "team/journal.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "chief/actions.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "store/memory.hpp"
#include "store/team.hpp"

namespace dudove::team::journal {

namespace json = common::json;
namespace log = common::log;
using json::Json;
using json::Ordered;

namespace {

std::expected<Entry, std::string> entry_from(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected an object");
    Entry e;
    for (auto [key, field] : {std::pair{"id", &e.id}, {"agent", &e.agent}, {"agent_name", &e.agent_name},
                              {"champ", &e.champ}, {"after", &e.after}, {"via", &e.via}}) {
        auto value = json::get_string(v, key);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    auto ms = json::get_int(v, "ms");
    if (!ms) return std::unexpected(ms.error());
    e.ms = *ms;
    for (auto [key, field] : {std::pair{"skill", &e.skill}, {"before", &e.before}, {"by", &e.by}}) {
        auto value = json::get_opt_string(v, key);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    auto undone = json::get_opt_int(v, "undone_ms");
    if (!undone) return std::unexpected(undone.error());
    e.undone_ms = *undone;
    return e;
}

Ordered entry_json(const Entry& e) {
    const auto or_null = [](const auto& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    Ordered o;
    o["id"] = e.id;
    o["ms"] = e.ms;
    o["agent"] = e.agent;
    o["agent_name"] = e.agent_name;
    o["champ"] = e.champ;
    o["skill"] = or_null(e.skill);
    o["before"] = or_null(e.before);
    o["after"] = e.after;
    o["via"] = e.via;
    o["undone_ms"] = or_null(e.undone_ms);
    if (e.by) o["by"] = *e.by;
    return o;
}

bool live(const Entry& e) {
    return !e.undone_ms && e.via != "annulation" && e.champ != "agent_create" && e.champ != "permission";
}

} // namespace

std::string new_id() {
    return common::uuid::hex(12);
}

std::expected<std::vector<Entry>, Error> load(const home::Home& home, std::string_view lead) {
    auto bytes = common::file::read_if_exists(team::dir(home, lead) / "journal.json");
    if (!bytes)
        return std::unexpected(
            Error::unreadable(fmt::format("journal de {} illisible : {}", lead, common::errno_text(bytes.error()))));
    if (!*bytes) return std::vector<Entry>{};
    std::string error;
    std::vector<Entry> entries;
    if (auto doc = json::parse(**bytes); !doc) {
        error = doc.error();
    } else if (!doc->is_array()) {
        error = "invalid type: expected a list";
    } else {
        for (const auto& item : *doc) {
            auto e = entry_from(item);
            if (!e) {
                error = e.error();
                break;
            }
            entries.push_back(std::move(*e));
        }
    }
    if (error.empty()) return entries;
    log::warn("[team] journal illisible — jamais réécrit", {{"lead", lead}, {"error", error}});
    return std::unexpected(Error::unreadable(fmt::format("journal de {} illisible : {}", lead, error)));
}

std::expected<void, Error> save(const home::Home& home, std::string_view lead, const std::vector<Entry>& entries) {
    const auto folder = team::dir(home, lead);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("dossier d'équipe de {} : {}", lead, ec.message())));
    Ordered list = Ordered::array();
    for (const auto& e : entries) list.push_back(entry_json(e));
    if (auto written =
            home::write_private_via(folder / "journal.json", folder / "journal.json.tmp", json::pretty(list));
        !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

void push(std::vector<Entry>& entries, Entry entry) {
    const bool full = entries.size() >= MAX_ENTRIES;
    entries.push_back(std::move(entry));
    if (!full) return;
    while (entries.size() > MAX_ENTRIES) {
        std::set<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
        std::size_t victim = entries.size();
        for (std::size_t i = 0; i < entries.size() && victim == entries.size(); ++i) {
            const auto& e = entries[i];
            const bool protected_entry = live(e) && seen.emplace(e.agent, e.champ, e.skill).second;
            if (!protected_entry) victim = i;
        }
        if (victim == entries.size()) {
            log::warn("[team] journal : toutes les entrées gardent une valeur d'origine — rien ne part",
                      {{"len", entries.size()}});
            return;
        }
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(victim));
    }
}

std::expected<void, Error> check_readable(const home::Home& home, std::string_view lead) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    return {};
}

std::expected<std::string, Error> record(const home::Home& home, std::string_view lead, Entry entry) {
    std::lock_guard guard(LOCK);
    auto entries = load(home, lead);
    if (!entries) return std::unexpected(entries.error());
    entry.id = new_id();
    const Entry logged = entry;
    push(*entries, std::move(entry));
    if (auto saved = save(home, lead, *entries); !saved) return std::unexpected(saved.error());
    log::info("[team] journal : entrée ajoutée", {{"lead", lead},
                                                 {"id", logged.id},
                                                 {"agent", logged.agent},
                                                 {"champ", logged.champ},
                                                 {"via", logged.via},
                                                 {"fp", chief::actions::short_hash(logged.after)}});
    return logged.id;
}

std::expected<std::string, Error> memory_text(const home::Home& home, std::string_view agent) {
    auto entries = memory::entries(home.agent_dir(agent), memory::Target::Memory);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return memory::join_entries(*entries);
}

} // namespace dudove::team::journal
