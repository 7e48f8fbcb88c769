/*
 * Keeps a JSON list of grants, each tying an agent and a motive to the task and time of the
 * owner's acceptance. grant, revoke and granted take ACCORD_LOCK and reload the whole list through
 * load; the first two write it back through save, so nothing is cached between calls. load and
 * save take no lock themselves: the mutex is not recursive, and they run while it is held.
 */
#include "chief/accord.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/civil_time.hpp"
#include "chief/policy.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace dudove::chief::accord {

namespace {

namespace json = common::json;
namespace log = common::log;
using common::Error;

// Guards every load-modify-save of the store; taken after the queue's lock, never before it.
std::mutex ACCORD_LOCK;

Error accords_unreadable(std::string_view cause) {
    return Error::unreadable(fmt::format("{} illisible : {}", ACCORDS_FILE, cause));
}

// The four fields are all required, and the first missing or mistyped one ends the read with its
// error.
std::expected<Grant, std::string> grant_from_json(const json::Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("objet JSON attendu"));
    Grant g;
    for (auto [key, field] :
         {std::pair{"agent", &g.agent}, std::pair{"why", &g.why}, std::pair{"task", &g.task}}) {
        auto text = json::get_string(value, key);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    auto at = json::get_int(value, "at_ms");
    if (!at) return std::unexpected(std::move(at.error()));
    g.at_ms = *at;
    return g;
}

} // namespace

// Tested in grant and again in granted, so an entry with another motive in the file lets nothing
// through.
bool learnable(std::string_view why) { return why == policy::ASK_SITE_PATH || why == policy::ASK_OFF_LIST; }

std::expected<std::vector<Grant>, Error> load(const home::Home& home) {
    auto bytes = common::file::read(home.root / ACCORDS_FILE);
    if (!bytes) {
        // No file yet means no accords. An empty file is another case: it does not parse and is
        // reported as unreadable.
        if (bytes.error() == ENOENT) return std::vector<Grant>{};
        return std::unexpected(accords_unreadable(common::errno_text(bytes.error())));
    }
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(accords_unreadable(parsed.error()));
    if (!parsed->is_array()) return std::unexpected(accords_unreadable("tableau JSON attendu"));
    std::vector<Grant> grants;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        auto g = grant_from_json((*parsed)[i]);
        // One bad entry fails the whole load, so grant and revoke cannot save a list that has
        // silently lost it. Positions count from 1: index 0 is reported as "entrée 1".
        if (!g) return std::unexpected(accords_unreadable(fmt::format("entrée {} : {}", i + 1, g.error())));
        grants.push_back(std::move(*g));
    }
    return grants;
}

std::expected<void, Error> save(const home::Home& home, const std::vector<Grant>& grants) {
    json::Ordered list = json::Ordered::array();
    for (const Grant& g : grants) {
        json::Ordered o = json::Ordered::object();
        o["agent"] = g.agent;
        o["why"] = g.why;
        o["task"] = g.task;
        o["at_ms"] = g.at_ms;
        list.push_back(std::move(o));
    }
    std::string bytes;
    try {
        bytes = json::pretty(list);
    } catch (const std::exception& e) {
        return std::unexpected(Error::io(e.what()));
    }
    const auto target = home.root / ACCORDS_FILE;
    auto tmp = target;
    // += extends the file name itself and gives a sibling in the same directory, where / would
    // give a child path.
    tmp += ".tmp";
    if (auto written = home::write_private_via(target, tmp, bytes); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

std::expected<bool, Error> grant(const home::Home& home, std::string_view agent, std::string_view why,
                                 std::string_view task, std::int64_t at_ms) {
    if (!learnable(why)) {
        log::info("chief: acceptation non apprise (motif toujours posé au propriétaire)",
                  {{"agent", agent}, {"task", task}, {"why", why}});
        return false;
    }
    std::lock_guard lock(ACCORD_LOCK);
    auto grants = load(home);
    if (!grants) return std::unexpected(std::move(grants.error()));
    auto same = [&](const Grant& g) { return g.agent == agent && g.why == why; };
    // Computed before the erase, after which it would be true every time. Erasing and then
    // appending leaves one entry per agent and motive, with the latest task and time.
    const bool is_new = std::none_of(grants->begin(), grants->end(), same);
    std::erase_if(*grants, same);
    grants->push_back(Grant{std::string(agent), std::string(why), std::string(task), at_ms});
    if (auto saved = save(home, *grants); !saved) return std::unexpected(std::move(saved.error()));
    log::info("chief: accord acquis pour cet agent", {{"agent", agent}, {"task", task}, {"why", why}, {"new", is_new}});
    return true;
}

std::expected<bool, Error> revoke(const home::Home& home, std::string_view agent) {
    std::lock_guard lock(ACCORD_LOCK);
    auto grants = load(home);
    if (!grants) return std::unexpected(std::move(grants.error()));
    // Takes out the agent's entries for both motives, whichever request was refused.
    const bool had = std::erase_if(*grants, [&](const Grant& g) { return g.agent == agent; }) > 0;
    if (had)
        if (auto saved = save(home, *grants); !saved) return std::unexpected(std::move(saved.error()));
    log::info("chief: accord retiré par un refus du propriétaire", {{"agent", agent}, {"had", had}});
    return had;
}

std::optional<Grant> granted(const home::Home& home, std::string_view agent, std::string_view why) {
    if (!learnable(why)) return std::nullopt;
    std::lock_guard lock(ACCORD_LOCK);
    auto grants = load(home);
    if (!grants) {
        log::warn("chief: accords illisibles, aucun accord acquis", {{"error", grants.error()}});
        return std::nullopt;
    }
    for (Grant& g : *grants)
        if (g.agent == agent && g.why == why) return std::move(g);
    return std::nullopt;
}

std::string note(const Grant& grant) {
    // Days are rounded down, before 1970 as well. For at_ms = -1 this gives -((1 + 86399999) /
    // 86400000) = -1, the last day of 1969, where plain division would give day 0, the first of
    // 1970.
    const std::int64_t day = grant.at_ms >= 0 ? grant.at_ms / 86'400'000 : -((-grant.at_ms + 86'399'999) / 86'400'000);
    const auto date = clock::civil_from_days(day);
    return fmt::format("{} : tu as accepté la demande {} de cet agent le {:04}-{:02}-{:02} ({}) ; « Refuser » sur une "
                       "de ses demandes le retire",
                       "accord acquis", grant.task, date.year, date.month, date.day, grant.why);
}

} // namespace dudove::chief::accord
