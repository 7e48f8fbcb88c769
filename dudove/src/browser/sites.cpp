/*
 * Keeps the browser's record of sites in memory and in sites.json, and connects it to the backend,
 * the event bus and the approvals. The first method that needs the state takes its lock, which
 * loads the keys, the vault and the record together; a failed load leaves an error that later
 * calls find. A rejection reported by the backend is written to disk before memory changes, and
 * the event goes out once the state lock is free. Pending requests and the replaceable hooks have
 * mutexes of their own. The autonomous sites of an agent are computed straight from disk, without
 * a manager.
 */
#include "browser/sites.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "browser/files.hpp"
#include "browser/headless.hpp"
#include "browser/macbridge.hpp"
#include "browser/site.hpp"
#include "browser/sites_detail.hpp"
#include "store/store.hpp"
#include "common/crypto.hpp"
#include "events/bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::browser::sites {

namespace {

namespace log = common::log;

constexpr std::string_view UNREADABLE = "sites.json illisible";

// The unsigned case comes first because it may hold values above INT64_MAX, which a signed read
// could not carry. Negative numbers and fractions, even 3.0, give none.
std::optional<std::uint64_t> non_negative(const common::json::Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// One element that is not a string refuses the whole list, so a damaged record is never taken in
// part. An empty array is a valid empty list, and order and duplicates are kept.
std::optional<std::vector<std::string>> texts_of(const common::json::Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& t : v) {
        if (!t.is_string()) return std::nullopt;
        out.push_back(t.get<std::string>());
    }
    return out;
}

std::optional<std::map<std::string, std::int64_t>> times_of(const common::json::Json& v) {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    for (const auto& [key, t] : v.items()) {
        // `is_number_integer` is true for unsigned values too, so the upper bound needs its own
        // test: 9223372036854775808 would turn negative when read as a signed integer. Negative
        // times are accepted.
        if (!t.is_number_integer() || (t.is_number_unsigned() && t.get<std::uint64_t>() > INT64_MAX)) return std::nullopt;
        out.emplace(key, t.get<std::int64_t>());
    }
    return out;
}



} // namespace

// Gives the larger of the version plus one and the clock, so the result grows even when the clock
// goes back: version 1000 at time 400 gives 1001, version 5 at time 1000 gives 1000. At UINT64_MAX
// it stays there instead of wrapping to 0, and a time before the epoch counts as 0.
std::uint64_t next_version(std::uint64_t version, std::int64_t now_ms) {
    const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
    return std::max(version == UINT64_MAX ? version : version + 1, now);
}

// An agent with no entry has no manual sites. The site is compared as exact text, so it must be in
// the same canonical form as the stored one.
bool SitesFile::is_manual(std::string_view agent, std::string_view site) const {
    auto it = manual.find(std::string(agent));
    return it != manual.end() && std::ranges::find(it->second, site) != it->second.end();
}

// A missing key leaves its field at the default, while a key of the wrong type refuses the whole
// text. `f` is local, so a refusal halfway gives the caller nothing of what was already read.
// Unknown keys are ignored, and are therefore gone after the next write.
std::expected<SitesFile, std::string> SitesFile::parse(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(UNREADABLE));
    const auto& o = *parsed;
    SitesFile f;
    auto bad = [] { return std::unexpected(std::string(UNREADABLE)); };
    if (auto v = o.find("version"); v != o.end()) {
        auto n = non_negative(*v);
        if (!n) return bad();
        f.version = *n;
    }
    if (auto v = o.find("sites"); v != o.end()) {
        auto t = texts_of(*v);
        if (!t) return bad();
        f.sites = std::move(*t);
    }
    // Both fields are maps from a text to a time and follow the same rules, so one loop fills them
    // through pointers into `f`.
    for (auto [key, field] : {std::pair{"rejected", &f.rejected}, {"refusals", &f.refusals}}) {
        if (auto v = o.find(key); v != o.end()) {
            auto t = times_of(*v);
            if (!t) return bad();
            *field = std::move(*t);
        }
    }
    // Null means the same as a missing key, because `to_json` writes null when there has been no
    // cut. When present, the object needs all three of its values.
    if (auto v = o.find("last_cut"); v != o.end() && !v->is_null()) {
        if (!v->is_object()) return bad();
        auto version = v->find("version");
        auto by = v->find("by");
        auto ms = common::json::get_int(*v, "ms");
        if (version == v->end() || !non_negative(*version) || by == v->end() || !by->is_string() || !ms) return bad();
        f.last_cut = LastCut{*non_negative(*version), by->get<std::string>(), *ms};
    }
    if (auto v = o.find("manual"); v != o.end()) {
        if (!v->is_object()) return bad();
        for (const auto& [agent, list] : v->items()) {
            auto t = texts_of(list);
            if (!t) return bad();
            f.manual.emplace(agent, std::move(*t));
        }
    }
    return f;
}

// Must stay the mirror of `parse`: a field added here and not there would be lost at the next
// load. It may throw while building the text, which `persist` turns into an error.
std::string SitesFile::to_json() const {
    common::json::Ordered o;
    o["version"] = version;
    o["sites"] = sites;
    o["rejected"] = common::json::Ordered(rejected);
    o["refusals"] = common::json::Ordered(refusals);
    if (last_cut) {
        common::json::Ordered cut;
        cut["version"] = last_cut->version;
        cut["by"] = last_cut->by;
        cut["ms"] = last_cut->ms;
        o["last_cut"] = std::move(cut);
    } else {
        o["last_cut"] = nullptr;
    }
    o["manual"] = common::json::Ordered(manual);
    return common::json::pretty(o);
}

// The manager has to be owned by a shared pointer, since `wire` takes weak references from it. The
// hooks are not connected here; the caller runs `wire` on the result.
std::shared_ptr<BrowserManager> BrowserManager::with_backend(const home::Home& home, bool copies,
                                                             std::shared_ptr<Backend> backend) {
    return std::shared_ptr<BrowserManager>(new BrowserManager(home.root / "browser", std::move(backend), copies));
}

// Takes `copies` from the platform the program is built for, whereas `for_daemon` goes by the
// platform it is given.
std::shared_ptr<BrowserManager> BrowserManager::with_backend(const home::Home& home, std::shared_ptr<Backend> backend) {
#ifdef __APPLE__
    constexpr bool copies = false;
#else
    constexpr bool copies = true;
#endif
    return with_backend(home, copies, std::move(backend));
}

void BrowserManager::wire() {
    // Weak, because the manager owns the backend and the backend keeps these hooks: a strong
    // reference would close a cycle and neither would be freed. Once the manager is gone, the
    // cookie hook returns an empty list and the rejection hook does nothing.
    std::weak_ptr<BrowserManager> for_cookies = weak_from_this(), for_rejected = for_cookies;
    Source source;
    source.cookies = [for_cookies](const std::string& site) -> std::vector<CdpCookie> {
        if (auto manager = for_cookies.lock()) return manager->cookies_for(site);
        return {};
    };
    source.rejected = [for_rejected](const std::string& site) {
        auto manager = for_rejected.lock();
        if (!manager) return;
        if (auto noted = manager->mark_rejected(site); !noted)
            log::warn("navigateur: rejet non noté", {{"site", site}, {"error", noted.error()}});
    };
    backend_->set_source(std::move(source));
}

// Without a bus the event is dropped. `mu_` is held during the call, so the bus cannot be replaced
// under it.
void BrowserManager::emit(std::uint64_t version) {
    std::lock_guard lock(mu_);
    if (bus_) bus_->emit(events::Event{events::Event::BrowserChanged{version}});
}

std::expected<void, std::string> BrowserManager::mark_rejected(std::string_view site) {
    std::uint64_t version = 0;
    {
        // This block limits how long the state stays locked: the event below is sent after it has
        // been released.
        auto state = lock();
        if (state->error) return std::unexpected(detail::unavailable(*state->error));
        // The change goes to a copy, which replaces the record once it is on disk. If the write
        // fails, memory still matches the file. A second rejection of the same site overwrites the
        // first time.
        SitesFile copy = state->file;
        copy.rejected.insert_or_assign(std::string(site), now_ms());
        if (auto written = persist(copy); !written) return written;
        state->file = std::move(copy);
        version = state->file.version;
    }
    log::warn("navigateur: session refusée par le site", {{"site", site}});
    emit(version);
    return {};
}

// The returned State carries the guard, so the state stays locked for as long as the caller keeps
// it. `persist` and `now_ms` take no state lock and can be called meanwhile.
BrowserManager::State BrowserManager::lock() {
    std::unique_lock guard(state_mu_);
    if (!inner_.loaded) {
        // Set before loading, so a failed load is not tried again by each caller; the error it
        // left stays in `inner_`.
        inner_.loaded = true;
        load(inner_);
    }
    return State{std::move(guard), inner_};
}

void BrowserManager::load(Inner& inner) {
    struct stat st {};
    // `lstat` does not follow links, so a marker that is a dangling link counts as well. This
    // comes before the loading, so the cut is noted even when the rest fails.
    if (::lstat((state_dir_ / "cut.json").c_str(), &st) == 0) {
        log::warn("navigateur: coupure inachevée trouvée — tout reste coupé");
        inner.cut_pending = true;
    }
    // Nothing is kept unless everything loads.
    auto loaded = [&]() -> std::expected<void, std::string> {
        if (auto safe = ensure_dir(state_dir_, true); !safe) return std::unexpected(safe.error().text);
        auto transport = TransportKey::load_or_create(state_dir_);
        if (!transport) return std::unexpected(transport.error().text);
        auto signers = Signers::load_or_create(state_dir_);
        if (!signers) return std::unexpected(signers.error().text);
        auto vault = Vault::load_or_create(state_dir_);
        if (!vault) return std::unexpected(vault.error().text);
        auto bytes = load_private(state_dir_, "sites.json", record_cap);
        if (!bytes) return std::unexpected(bytes.error().text);
        SitesFile file;
        // No bytes means there is no record yet, and the default one is used. A file that exists
        // but does not parse is an error, not an empty record.
        if (*bytes) {
            auto parsed = SitesFile::parse((*bytes)->view());
            if (!parsed) return std::unexpected(parsed.error());
            file = std::move(*parsed);
        }
        // Nothing below this point can return an error, so `inner` receives all four parts or
        // none. Methods that need the vault test for it for that reason.
        inner.transport = std::move(*transport);
        inner.signers = std::move(*signers);
        inner.vault = std::move(*vault);
        inner.file = std::move(file);
        return {};
    }();
    if (!loaded) {
        log::error("navigateur: état illisible — tout est refusé", {{"error", loaded.error()}});
        inner.error = loaded.error();
        return;
    }
    log::info("navigateur: état chargé",
              {{"sites", inner.file.sites.size()}, {"version", inner.file.version}, {"copies", copies_}});
}

std::expected<void, std::string> BrowserManager::persist(const SitesFile& file) const {
    std::string bytes;
    try {
        bytes = file.to_json();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return home::write_private_via(state_dir_ / "sites.json", state_dir_ / "sites.json.tmp", bytes);
}

std::string BrowserManager::mask(std::string_view text) {
    auto state = lock();
    if (!state->vault) return std::string(text);
    return state->vault->mask(text);
}

// The cookies are converted under the lock and returned by value, so the caller holds nothing that
// points into the vault. The site must equal the stored key; a host under it finds nothing.
std::vector<CdpCookie> BrowserManager::cookies_for(std::string_view site) {
    auto state = lock();
    std::vector<CdpCookie> out;
    if (!state->vault) return out;
    auto it = state->vault->site_copies().find(std::string(site));
    if (it == state->vault->site_copies().end()) return out;
    for (const auto& c : it->second.cookies) out.push_back(from_plain(c));
    return out;
}

std::vector<std::string> BrowserManager::agent_ids(const fs::path& home, std::vector<std::string>& errors) {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(home / "agents", ec);
    if (ec) {
        // A missing folder simply means there are no agents yet; any other failure to open it is
        // reported to the caller.
        if (ec != std::errc::no_such_file_or_directory)
            errors.push_back(fmt::format("dossier des agents illisible ({})", ec.message()));
        return ids;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            errors.push_back(fmt::format("dossier des agents : {}", ec.message()));
            break;
        }
        std::error_code type_ec;
        // `symlink_status` looks at the entry itself, so a link to a folder is not taken for an
        // agent.
        const auto type = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(type)) continue;
        ids.push_back(common::text::utf8_lossy(it->path().filename().native()));
    }
    return ids;
}

namespace {

// The owner's Chrome through the local bridge; its token is written at once, bridge running or not.
std::shared_ptr<Backend> mac_backend() {
    constexpr std::string_view url = "ws://127.0.0.1:8137/?role=agent";
    common::log::info("navigateur: Chrome du Mac par le pont local", {{"url", url}});
    const char* home = std::getenv("HOME");
    // Without HOME there is no place for the token. The manager still gets a backend, one that
    // carries the reason.
    if (!home) return std::make_shared<NullBackend>("HOME absent : jeton du pont non écrit");
    return MacBridgeBackend::with_token_dir(std::string(url), fs::path(home) / ".kestrune" / "run");
}

} // namespace

std::shared_ptr<BrowserManager> BrowserManager::for_daemon(const home::Home& home, std::shared_ptr<events::Bus> bus,
                                                           std::shared_ptr<permissions::Approvals> approvals,
                                                           common::platform::Platform platform) {
    // Cookie copies are the headless backend's: the Mac's Chrome keeps the owner's own sessions.
    auto manager = platform == common::platform::Platform::MacOs
                       ? with_backend(home, false, mac_backend())
                       : with_backend(home, true, headless::daemon_backend(home.root / "browser"));
    // Comes after construction, when the shared pointer exists and `weak_from_this` has something
    // to refer to.
    manager->wire();
    manager->set_bus(std::move(bus));
    manager->set_approvals(std::move(approvals));
    common::log::info("navigateur: navigateur du démon choisi",
                      {{"backend", common::log::Bare{std::string(manager->backend_name())}}});
    return manager;
}

void BrowserManager::set_bus(std::shared_ptr<events::Bus> bus) {
    std::lock_guard lock(mu_);
    bus_ = std::move(bus);
}

void BrowserManager::set_denier(Denier denier) {
    Denier old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(denier_, std::move(denier));
    }
    // The replaced hook goes outside the lock: it may hold what takes this lock on release.
}

std::size_t BrowserManager::sweep_shots(std::int64_t now_ms) {
    // Ids of the approvals still listed, handed to the sweep with the time. Without a registry the
    // set is empty.
    std::set<std::string> pending;
    if (auto registry = approvals())
        for (const auto& p : registry->list()) pending.insert(p.id);
    return shots_.sweep(state_dir_, home().trash_dir(), now_ms, pending);
}

// Registering the same approval id again replaces the earlier request.
void BrowserManager::register_request(std::string_view approval_id, SiteRequest request) {
    std::lock_guard lock(requests_mu_);
    requests_.insert_or_assign(std::string(approval_id), std::move(request));
}

// Returns a copy, which stays valid when another thread replaces the entry.
std::optional<SiteRequest> BrowserManager::request_for(std::string_view approval_id) const {
    std::lock_guard lock(requests_mu_);
    auto it = requests_.find(approval_id);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
}

void BrowserManager::set_approvals(std::shared_ptr<permissions::Approvals> approvals) {
    std::lock_guard lock(mu_);
    approvals_ = std::move(approvals);
}

// The clock is kept by address, so it must outlive the manager. The screenshots get the same one,
// so that both read the same time.
void BrowserManager::set_clock(const common::Clock& clock) {
    clock_.store(&clock);
    shots_.set_clock(clock);
}

// Hands out its own reference, so the caller can use the registry without holding `mu_`, and it
// stays alive if it is replaced meanwhile.
std::shared_ptr<permissions::Approvals> BrowserManager::approvals() const {
    std::lock_guard lock(mu_);
    return approvals_;
}

std::int64_t BrowserManager::now_ms() const { return clock_.load()->now_ms(); }

// Gives the agent's sites that are not marked manual for it, sorted and without duplicates: with
// b, a, b, c configured and c manual, the result is a, b. A disabled browser, a cut marker, or a
// record that cannot be read, is exposed or does not parse gives an empty list.
std::vector<std::string> autonomous_sites(const home::Home& home, const store::AgentConfig& agent) {
    if (!agent.browser_enabled) return {};
    const fs::path dir = home.root / "browser";
    // The cut's marker counts by its presence alone, a link included.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / "cut.json", ec))) return {};
    SitesFile file;
    auto read = read_private_file(dir / "sites.json", record_cap);
    if (!read || read->kind == Private::Kind::Exposed) return {};
    // Any remaining kind leaves the default record, in which no site is manual, so the agent keeps
    // all its configured sites.
    if (read->kind == Private::Kind::Data) {
        auto parsed = SitesFile::parse(read->data.view());
        // Cleared before the result is tested, so the bytes go on a failed parse too; the parsed
        // record owns its strings.
        read->data.clear();
        if (!parsed) return {};
        file = std::move(*parsed);
    }
    std::vector<std::string> sites;
    for (const auto& site : agent.browser_sites)
        if (!file.is_manual(agent.id, site)) sites.push_back(site);
    // `unique` removes neighbours alone, so the sort has to come first.
    std::ranges::sort(sites);
    sites.erase(std::ranges::unique(sites).begin(), sites.end());
    return sites;
}

// The key joins a fixed prefix and the site, as in "browser-site:github.com", and the digest is
// taken over the site without the prefix. For the same agent and site, two grants differ in their
// time alone.
permissions::Grant site_grant(std::string_view agent, std::string_view site, std::int64_t now_ms) {
    return {std::string(agent), "browser-site:" + std::string(site), "", common::crypto::hex(common::crypto::sha256(site)),
            now_ms};
}

} // namespace dudove::browser::sites
