/*
 * Keeps the executor's host list, the cards that propose additions to it, a journal of additions
 * and the hosts the owner removed. hostcard files a card and decide_hostcard settles it, handing
 * the hosts back without touching the list. The list changes inside store::update, through
 * replace_hosts for the owner and auto_add_atelier_hosts for additions without a card;
 * accept_covered and record_added follow. LOCK guards writes to the three JSON files and is taken
 * while the executor's record is held, so code under LOCK must not start a store::update.
 */
#include "chief/hostcards.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "chief/jobs.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "store/edits.hpp"
#include "store/store.hpp"
#include "base/outside_text.hpp"
#include "base/host.hpp"

namespace dudove::chief::mail {

namespace fs = std::filesystem;
namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

// The journal and the removed-hosts list keep this many, the oldest dropped first.
constexpr std::size_t KEPT = 100;
// Who caused an addition, as the journal shows it.
constexpr std::size_t BY_CHARS = 60;

// Exact comparison: both sides must already be normalised, or `API.test` and `api.test` would
// count as two hosts.
bool holds(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty HostCheck falls back on base::host::host_ok; a given one replaces it entirely.
bool judged_ok(const HostCheck& ok, std::string_view host) { return ok ? ok(host) : base::host::host_ok(host); }

std::string normalized(std::string_view host) { return common::text::ascii_lower(common::text::trim(host)); }

// A name as a request gives it, in the form the executor's list holds: no trailing dots.
std::string bare_name(std::string_view host) {
    // ` API.Test.. ` becomes `api.test`. A name made of dots alone becomes empty, which
    // auto_add_atelier_hosts skips.
    std::string name = normalized(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::expected<std::vector<std::string>, std::string> strings_at(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    auto texts = string_list(*it, key);
    if (!texts) return std::unexpected(std::move(texts.error().text));
    return std::move(*texts);
}

// Strict: a single absent or wrongly typed field fails the record, and no default is filled in.
std::expected<HostCard, std::string> hostcard_from(const Json& value) {
    namespace json = common::json;
    if (!value.is_object()) return std::unexpected(std::string("objet JSON attendu"));
    HostCard c;
    // Each key is paired with the member it fills, so the three plain strings share one check.
    for (auto [key, field] : {std::pair{"card", &c.card}, {"machine", &c.machine}, {"id", &c.id}}) {
        auto text = json::get_string(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto hosts = strings_at(value, "hosts");
    if (!hosts) return std::unexpected(hosts.error());
    auto etat = json::get_string(value, "etat");
    if (!etat) return std::unexpected(etat.error());
    c.hosts = std::move(*hosts);
    c.etat = std::move(*etat);
    return c;
}

} // namespace

// hostcard_from requires each of these keys, so renaming one here alone would make the stored
// cards unreadable.
Ordered hostcard_json(const HostCard& c) {
    Ordered o = Ordered::object();
    o["card"] = c.card;
    o["machine"] = c.machine;
    o["id"] = c.id;
    o["hosts"] = c.hosts;
    o["etat"] = c.etat;
    return o;
}

namespace {

std::expected<HostAdded, std::string> added_from(const Json& value) {
    namespace json = common::json;
    if (!value.is_object()) return std::unexpected(std::string("objet JSON attendu"));
    auto host = json::get_string(value, "host");
    if (!host) return std::unexpected(host.error());
    auto ms = json::get_int(value, "ms");
    if (!ms) return std::unexpected(ms.error());
    auto by = json::get_string(value, "by");
    if (!by) return std::unexpected(by.error());
    return HostAdded{std::move(*host), *ms, std::move(*by)};
}

} // namespace

// Counterpart of added_from: both must agree on the three keys.
Ordered added_json(const HostAdded& a) {
    Ordered o = Ordered::object();
    o["host"] = a.host;
    o["ms"] = a.ms;
    o["by"] = a.by;
    return o;
}

namespace {

// Under the lock: read the cards, change them, write them back whatever the change did.
template <class Change>
auto change_cards(const home::Home& home, Change change)
    -> std::expected<std::invoke_result_t<Change, std::vector<HostCard>&>, common::Error> {
    const fs::path path = home.root / HOSTCARDS_FILE;
    // Held from the read to the write; otherwise two changes could start from the same cards and
    // the later write would lose the earlier one.
    std::lock_guard lock(LOCK);
    // Unreadable cards stop here, before any write, so the file isn't replaced by an empty list.
    auto cards = read_records(path, hostcard_from);
    if (!cards) return std::unexpected(cards.error());
    auto result = change(*cards);
    // If the write fails, the change's result is dropped and the caller gets the error: a card is
    // reported settled only once it is stored.
    if (auto written = write_records(path, *cards, hostcard_json); !written) return std::unexpected(written.error());
    return result;
}

// Which field holds the list depends on the executor's `chief` flag. The reference points into the
// record, so copy it before changing the list or letting the record go.
const std::vector<std::string>& hosts_of(const store::AgentConfig& executor) {
    return executor.chief ? executor.pass_hosts : executor.allowed_hosts;
}

std::expected<std::string, std::string> host_name_from(const Json& v) {
    if (!v.is_string()) return std::unexpected(std::string("nom d'hôte attendu"));
    return v.get<std::string>();
}

// The owner's removals remembered, the names put back forgotten; the newest KEPT stay.
std::expected<void, common::Error> note_removed(const home::Home& home, const std::vector<std::string>& now,
                                                const std::vector<std::string>& removed) {
    const fs::path path = home.root / HOSTS_REMOVED_FILE;
    std::lock_guard lock(LOCK);
    auto names = read_records(path, host_name_from);
    if (!names) return std::unexpected(names.error());
    // A host back in the list loses its removal mark, so should it leave the list some other way,
    // an automatic addition may bring it in again.
    std::erase_if(*names, [&](const std::string& n) { return holds(now, n); });
    for (const auto& host : removed)
        if (!holds(*names, host)) names->push_back(host);
    // New names go to the back, so the front holds the oldest: 103 names lose their first three.
    if (names->size() > KEPT) names->erase(names->begin(), names->end() - KEPT);
    return write_records(path, *names, [](const std::string& n) { return Ordered(n); });
}

// `list` is the whole new list; the other two are its differences from the old one.
struct Replaced {
    std::vector<std::string> list, removed, added;
};

// The executor's list replaced by what `compute` makes of it as it stands now, in one update of
// its record: the removals are noted while the record is held, so a concurrent automatic addition
// (which reads them under the same hold) never brings a host back.
template <class Compute>
std::expected<Replaced, common::Error> replace_hosts(const home::Home& home, std::string_view executor,
                                                     Compute compute) {
    auto done = store::update(home, executor, [&](store::AgentConfig& c) -> std::expected<Replaced, common::Error> {
        const std::vector<std::string>& hosts = hosts_of(c);
        // An error from `compute` leaves before a removal is noted or the record is changed.
        auto wanted = compute(hosts);
        if (!wanted) return std::unexpected(wanted.error());
        // Both differences must be worked out before write_atelier_hosts, since `hosts` refers
        // into the record that call changes. From {a, b} to {b, c}: a is removed, c is added.
        Replaced r;
        for (const auto& h : hosts)
            if (!holds(*wanted, h)) r.removed.push_back(h);
        for (const auto& h : *wanted)
            if (!holds(hosts, h)) r.added.push_back(h);
        // A removal that can't be noted cancels the whole change, since a later automatic addition
        // would not know to keep that host out.
        if (auto noted = note_removed(home, *wanted, r.removed); !noted) return std::unexpected(noted.error());
        store::edits::write_atelier_hosts(c, *wanted);
        r.list = std::move(*wanted);
        return r;
    });
    if (!done) {
        // A rejection comes from the callback above and keeps its own error, such as the cap
        // message of add_atelier_hosts; other store failures share one general error.
        if (done.error().is_rejected()) return std::unexpected(done.error().error());
        return std::unexpected(common::Error::io("atelier non écrit"));
    }
    return std::move(*done);
}

// The owner's list is in place: said, journaled, and the cards it covers accepted.
std::expected<void, common::Error> owner_change_done(const home::Home& home, const Replaced& r) {
    log::warn("chief: hôtes de l'atelier changés par le propriétaire",
              {{"count", r.list.size()}, {"removed", r.removed.size()}, {"added", r.added.size()}});
    // The new list is already saved at this point. A journal failure is merely logged, while an
    // error from accept_covered reaches the caller with the list still changed.
    record_added(home, r.added, "le propriétaire");
    return accept_covered(home, r.list);
}

} // namespace

std::expected<std::vector<HostCard>, common::Error> hostcards(const home::Home& home) {
    return read_records(home.root / HOSTCARDS_FILE, hostcard_from);
}

std::expected<std::vector<HostAdded>, common::Error> hosts_added(const home::Home& home) {
    return read_records(home.root / HOSTS_ADDED_FILE, added_from);
}

std::vector<std::string> removed_hosts(const home::Home& home) {
    auto names = read_records(home.root / HOSTS_REMOVED_FILE, host_name_from);
    return names ? std::move(*names) : std::vector<std::string>();
}

std::expected<HostCardPosted, common::Error> hostcard(const home::Home& home, const Json& body) {
    // A body that isn't an object, an absent key and a value that isn't text all give null, so the
    // checks below refuse them alike. The pointer is into `body`.
    const auto text_at = [&](const char* key) -> const std::string* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* machine = text_at("machine");
    if (!machine || machine->empty()) return std::unexpected(common::Error::invalid("machine requise"));
    const std::string* id = text_at("id");
    if (!id || id->empty() || id->size() > 64) return std::unexpected(common::Error::invalid("id requis"));
    std::vector<std::string> hosts;
    if (auto it = body.find("hosts"); it != body.end() && it->is_array())
        for (const Json& entry : *it) {
            // The cap counts names kept, not entries read: those skipped as malformed take up no
            // place.
            if (hosts.size() == MAX_HOSTS) break;
            if (!entry.is_string()) continue;
            std::string host = bare_name(entry.get_ref<const std::string&>());
            if (host_syntax_ok(host)) hosts.push_back(std::move(host));
        }
    // A missing list, one that isn't an array and one without a valid name all end here, so a card
    // holds at least one host.
    if (hosts.empty()) return std::unexpected(common::Error::invalid("aucun hôte acceptable"));

    const fs::path path = home.root / HOSTCARDS_FILE;
    // Locked here and not through change_cards, which writes back each time: a repeated post
    // returns below with the file untouched.
    std::lock_guard lock(LOCK);
    auto cards = read_records(path, hostcard_from);
    if (!cards) return std::unexpected(cards.error());
    const auto same = [&](const HostCard& c) { return c.machine == *machine && c.id == *id; };
    // A card is known by machine and id together. While it waits, a repeat gets the stored card
    // and its stored hosts, even if the new post lists others; `false` says that nothing was
    // created.
    for (const HostCard& c : *cards)
        if (same(c) && c.etat == WAITING) return HostCardPosted{c.card, false, c.hosts};
    // What remains for this pair has been settled, so the fresh card takes its place and may be
    // decided anew.
    std::erase_if(*cards, same);
    HostCard fresh{common::uuid::hex(8), *machine, *id, hosts, std::string(WAITING)};
    cards->push_back(fresh);
    if (cards->size() > KEPT) cards->erase(cards->begin());
    if (auto written = write_records(path, *cards, hostcard_json); !written) return std::unexpected(written.error());
    return HostCardPosted{std::move(fresh.card), true, std::move(hosts)};
}

std::expected<std::optional<std::vector<std::string>>, common::Error>
decide_hostcard(const home::Home& home, std::string_view card_id, bool accept) {
    // Three answers on success: no value when no waiting card has this id, settled ones included;
    // an empty list for a refusal; the card's hosts for an acceptance, which the caller still has
    // to add.
    return change_cards(home, [&](std::vector<HostCard>& cards) -> std::optional<std::vector<std::string>> {
        for (HostCard& c : cards)
            if (c.card == card_id && c.etat == WAITING) {
                c.etat = accept ? ACCEPTED : REFUSED;
                return accept ? c.hosts : std::vector<std::string>();
            }
        return std::nullopt;
    });
}

// All or nothing: one bad entry refuses the list and is quoted in the error, unlike hostcard,
// which skips it.
std::expected<std::vector<std::string>, common::Error> check_hosts(const Json& hosts, const HostCheck& ok) {
    if (!hosts.is_array()) return std::unexpected(common::Error::invalid("hosts : liste attendue"));
    if (hosts.size() > MAX_HOSTS) return std::unexpected(common::Error::too_large(fmt::format("{} hôtes au plus", MAX_HOSTS)));
    std::vector<std::string> out;
    for (const Json& entry : hosts) {
        // Trailing dots stay, unlike in bare_name, so the check judges the name with them.
        std::string host = entry.is_string() ? normalized(entry.get<std::string>()) : std::string();
        if (!entry.is_string() || !judged_ok(ok, host))
            return std::unexpected(common::Error::invalid(fmt::format("hôte refusé : {}", common::json::compact(entry))));
        if (!holds(out, host)) out.push_back(std::move(host));
    }
    return out;
}

std::expected<void, common::Error> accept_covered(const home::Home& home, const std::vector<std::string>& hosts) {
    auto changed = change_cards(home, [&](std::vector<HostCard>& cards) {
        for (HostCard& c : cards) {
            if (c.etat != WAITING) continue;
            // Each host of the card must be in the list: a card for {a, b} keeps waiting under {a,
            // c} and is accepted under {a, b, c}.
            if (std::all_of(c.hosts.begin(), c.hosts.end(), [&](const std::string& h) { return holds(hosts, h); }))
                c.etat = ACCEPTED;
        }
        // The value means nothing; change_cards stores what its callback returns, so there has to
        // be one.
        return true;
    });
    if (!changed) return std::unexpected(changed.error());
    return {};
}

void record_added(const home::Home& home, const std::vector<std::string>& hosts, std::string_view by) {
    if (hosts.empty()) return;
    const std::int64_t now = common::SystemClock::instance().now_ms();
    // `by` may be a label handed in from elsewhere, so it is cleaned and shortened before it is
    // stored.
    const std::string who = base::outside_text::clean_line(by, BY_CHARS);
    const fs::path path = home.root / HOSTS_ADDED_FILE;
    std::expected<void, common::Error> done;
    {
        std::lock_guard lock(LOCK);
        auto journal = read_records(path, added_from);
        // An unreadable journal is left as it is and the additions go unrecorded; the failure is
        // logged after the lock is released.
        if (journal) {
            for (const auto& host : hosts) journal->push_back(HostAdded{host, now, who});
            if (journal->size() > KEPT) journal->erase(journal->begin(), journal->end() - KEPT);
            done = write_records(path, *journal, added_json);
        } else {
            done = std::unexpected(journal.error());
        }
    }
    if (done)
        log::info("chief: ajout d'hôtes de l'Roduzad noté (relance des tâches bloquées)", {{"hosts", hosts.size()}});
    else
        log::warn("chief: ajout d'hôtes non noté, pas de relance automatique", {{"error", done.error()}});
}

std::expected<void, common::Error> set_atelier_hosts(const home::Home& home, const std::vector<std::string>& wanted) {
    auto exec = jobs::executor(home);
    if (!exec) return std::unexpected(exec.error());
    // The current list is ignored, so each host absent from `wanted` is noted as removed. Nothing
    // is checked here: normalising and capping are the work of check_hosts.
    auto replaced = replace_hosts(home, exec->id, [&](const std::vector<std::string>&) {
        return std::expected<std::vector<std::string>, common::Error>(wanted);
    });
    if (!replaced) return std::unexpected(replaced.error());
    return owner_change_done(home, *replaced);
}

std::expected<std::vector<std::string>, common::Error>
add_atelier_hosts(const home::Home& home, const std::vector<std::string>& hosts, const HostCheck& ok) {
    auto exec = jobs::executor(home);
    if (!exec) return std::unexpected(exec.error());
    // Looked up before the record is held: a lookup may take seconds.
    std::vector<std::string> passing;
    // A host already listed skips the lookup. Names that fail are dropped without an error, so the
    // caller learns which got in from the returned list.
    for (const auto& host : hosts)
        if (!holds(passing, host) && (holds(hosts_of(*exec), host) || judged_ok(ok, host))) passing.push_back(host);
    auto replaced = replace_hosts(home, exec->id, [&](const std::vector<std::string>& current)
                                                      -> std::expected<std::vector<std::string>, common::Error> {
        // Merged into the list as it stands in the record now, since it may have changed during
        // the lookups; hosts added meanwhile are kept.
        std::vector<std::string> list = current;
        for (const auto& host : passing)
            if (!holds(list, host)) list.push_back(host);
        // The whole addition is refused when the total passes the cap, where
        // auto_add_atelier_hosts fills the places left and refuses the rest.
        if (list.size() > MAX_HOSTS) {
            log::warn("chief: hôtes refusés, plafond dépassé", {{"count", list.size()}});
            return std::unexpected(common::Error::too_large(
                fmt::format("{} hôtes au plus pour l'Roduzad : retire-en dans la page Chef", MAX_HOSTS)));
        }
        return list;
    });
    if (!replaced) return std::unexpected(replaced.error());
    if (auto done = owner_change_done(home, *replaced); !done) return std::unexpected(done.error());
    return std::move(replaced->list);
}

std::expected<AutoHosts, common::Error> auto_add_atelier_hosts(const home::Home& home,
                                                               const std::vector<std::string>& hosts,
                                                               std::string_view label, const HostCheck& ok) {
    auto exec = jobs::executor(home);
    if (!exec) return std::unexpected(exec.error());
    std::vector<std::string> asked;
    // Entries beyond the first MAX_HOSTS are not looked at and appear in none of the three result
    // lists.
    for (std::size_t i = 0; i < hosts.size() && i < MAX_HOSTS; ++i) asked.push_back(bare_name(hosts[i]));

    // Lookups first, without holding anything; only names that may be added cost one.
    const std::vector<std::string> had = hosts_of(*exec);
    const std::vector<std::string> removed_then = removed_hosts(home);
    // Keyed by name, so a host asked for twice is looked up once. Hosts listed or removed at this
    // point are left out, as their answer needs no lookup.
    std::map<std::string, bool> resolved;
    for (const auto& host : asked)
        if (!host.empty() && !resolved.contains(host) && !holds(had, host) && !holds(removed_then, host) &&
            host_syntax_ok(host))
            resolved[host] = judged_ok(ok, host);

    std::vector<std::string> now_list;
    // The list and the removals are read again here, because the owner may have changed either
    // during the lookups; the earlier copies served just to spare some.
    auto merged = store::update(home, exec->id, [&](store::AgentConfig& c) {
        std::vector<std::string> current = hosts_of(c);
        const std::vector<std::string> removed = removed_hosts(home);
        AutoHosts out;
        for (const auto& host : asked) {
            if (host.empty() || holds(out.added, host) || holds(out.already, host)) continue;
            std::string_view why;
            if (holds(current, host)) {
                out.already.push_back(host);
                continue;
            }
            // The first reason that applies is the one reported. A name without a lookup result
            // counts as unresolved, not as accepted.
            if (!host_syntax_ok(host)) why = REFUSED_SYNTAX;
            else if (holds(removed, host)) why = REFUSED_REMOVED;
            else if (auto r = resolved.find(host); r == resolved.end() || !r->second) why = REFUSED_RESOLVED;
            else if (current.size() >= MAX_HOSTS) why = REFUSED_CAP;
            if (!why.empty()) {
                out.refused.push_back(RefusedHost{host, std::string(why)});
                continue;
            }
            // `current` grows as names pass, so the cap sees this call's own additions: with one
            // place left, the first of two good names gets in and the second gets REFUSED_CAP.
            current.push_back(host);
            out.added.push_back(host);
        }
        store::edits::write_atelier_hosts(c, current);
        // Carried out of the callback for accept_covered, which runs once the update is over.
        now_list = std::move(current);
        return out;
    });
    // The callback has no failing path of its own, so an error here comes from the store.
    if (!merged) return std::unexpected(common::Error::io("atelier non écrit"));
    for (const auto& r : merged->refused)
        log::warn("chief: hôte de l'Roduzad refusé sans carte", {{"host", r.host}, {"label", label}, {"why", r.why}});
    for (const auto& host : merged->added)
        log::info("chief: hôte public ajouté à l'Roduzad sans carte", {{"host", host}, {"label", label}});
    // Without an addition no waiting card can have become covered by this call, and there is
    // nothing to journal.
    if (!merged->added.empty()) {
        if (auto covered = accept_covered(home, now_list); !covered) return std::unexpected(covered.error());
        record_added(home, merged->added, label);
    }
    // Refusals travel in the result, not as an error: a call that adds no host at all still
    // succeeds.
    return std::move(*merged);
}

} // namespace dudove::chief::mail
