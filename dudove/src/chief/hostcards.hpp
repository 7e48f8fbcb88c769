#pragma once
// Host cards (chief-hostcards.json: the hosts a request asked for, waiting for a decision) and
// the hosts the executor of passes may reach, with the journal of additions and the list of
// hosts the owner removed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "base/host.hpp"
#include "chief/mail.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::mail {

inline constexpr std::string_view HOSTCARDS_FILE = "chief-hostcards.json";
inline constexpr std::string_view HOSTS_ADDED_FILE = "chief-hosts-added.json";
inline constexpr std::string_view HOSTS_REMOVED_FILE = "chief-hosts-removed.json";
// The executor's list, a request's hosts and a list from the owner hold at most this many.
inline constexpr std::size_t MAX_HOSTS = 32;

inline constexpr std::string_view WAITING = "attente";
inline constexpr std::string_view ACCEPTED = "acceptee";
inline constexpr std::string_view REFUSED = "refusee";

// Fields in the order the file writes them, all required.
struct HostCard {
    std::string card;
    std::string machine;
    std::string id;
    std::vector<std::string> hosts;
    std::string etat; // WAITING, ACCEPTED or REFUSED

    bool operator==(const HostCard&) const = default;
};

// One host added to the executor: when, and who caused it.
struct HostAdded {
    std::string host;
    std::int64_t ms = 0;
    std::string by;

    bool operator==(const HostAdded&) const = default;
};

// The checks every layer shares: the syntax of a public name, a public address, and a name that
// resolves (within 3 s) to public addresses only.
inline bool host_syntax_ok(std::string_view host) { return base::host::public_name_ok(host); }
using base::host::host_ok;
using base::host::public_ip;

// The reasons an automatic addition refuses a host, in the order they are checked.
inline constexpr std::string_view REFUSED_SYNTAX = "adresse écrite, joker, nom local ou de rebinding";
inline constexpr std::string_view REFUSED_REMOVED = "retiré par le propriétaire (à remettre dans la page Chef)";
inline constexpr std::string_view REFUSED_RESOLVED = "adresse résolue locale, privée ou de métadonnées, ou nom introuvable";
inline constexpr std::string_view REFUSED_CAP = "plafond d'hôtes de l'Roduzad atteint";

struct RefusedHost {
    std::string host;
    std::string why;

    bool operator==(const RefusedHost&) const = default;
};

// What an automatic addition did with each host asked for, in the order asked.
struct AutoHosts {
    std::vector<std::string> added;
    std::vector<std::string> already;
    std::vector<RefusedHost> refused;
};

common::json::Ordered hostcard_json(const HostCard& card);
common::json::Ordered added_json(const HostAdded& added);

std::expected<std::vector<HostCard>, common::Error> hostcards(const home::Home& home);
std::expected<std::vector<HostAdded>, common::Error> hosts_added(const home::Home& home);
// The hosts the owner took out; empty when the file cannot be read.
std::vector<std::string> removed_hosts(const home::Home& home);

struct HostCardPosted {
    std::string card;
    bool is_new = false;
    std::vector<std::string> hosts;
};
// The request's host card from a POST body ("machine", "id", "hosts"): its waiting card reused,
// else a new waiting card with the body's hosts that pass the syntax rule (at most MAX_HOSTS, no
// lookup). Refusals: invalid "machine requise", "id requis", "aucun hôte acceptable"; the file's
// read or write error.
std::expected<HostCardPosted, common::Error> hostcard(const home::Home& home, const common::json::Json& body);

// Decides the waiting card with this id: the hosts to add (all of them when accepted, none when
// refused), or none when no card with that id is waiting.
std::expected<std::optional<std::vector<std::string>>, common::Error>
decide_hostcard(const home::Home& home, std::string_view card_id, bool accept);

// The owner's list checked whole: trimmed, lower-cased, without repeats; the first bad entry
// refuses it (invalid; too_large past MAX_HOSTS). An empty `ok` is host_ok.
std::expected<std::vector<std::string>, common::Error> check_hosts(const common::json::Json& hosts,
                                                                   const HostCheck& ok = {});

// Hosts a request needs, added to the executor without the owner when they pass every check: the
// names are resolved first, then merged into the executor's record as it is at that moment, with
// the owner's removals as they are at that moment, so that neither an owner's edit made meanwhile
// is lost nor a host the owner removed comes back. Accepts the waiting cards now covered and
// journals the additions under `label`. Fails with the executor's error or "atelier non écrit".
std::expected<AutoHosts, common::Error> auto_add_atelier_hosts(const home::Home& home,
                                                               const std::vector<std::string>& hosts,
                                                               std::string_view label, const HostCheck& ok = {});

// The hosts of an accepted card added to the executor's list (those that fail `ok` skipped);
// the new list, or too_large when it would pass MAX_HOSTS.
std::expected<std::vector<std::string>, common::Error>
add_atelier_hosts(const home::Home& home, const std::vector<std::string>& hosts, const HostCheck& ok = {});

// Replaces the executor's list with a checked one (check_hosts); hosts taken out are remembered
// so that nothing adds them back on its own, hosts put in are journaled, and the waiting cards now
// covered are accepted.
std::expected<void, common::Error> set_atelier_hosts(const home::Home& home, const std::vector<std::string>& hosts);

// Accepts every waiting card whose hosts are all in the list.
std::expected<void, common::Error> accept_covered(const home::Home& home, const std::vector<std::string>& hosts);

// Journals the hosts added (the newest 100 kept) so that blocked requests are run again;
// failures are only logged.
void record_added(const home::Home& home, const std::vector<std::string>& hosts, std::string_view by);

} // namespace dudove::chief::mail
