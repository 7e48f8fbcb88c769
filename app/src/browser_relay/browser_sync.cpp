// The relay's state files, its start, its loop and one cycle of work.
#include "browser_relay/browser_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"
#include "link/ssh.hpp"

namespace app::browser_relay::browser_sync {

namespace {

constexpr std::string_view STATE_FILE = "browser-sync.json";
constexpr std::string_view CUTS_FILE = "browser-cut-pending.json";
constexpr std::string_view TOKEN_FILE = "browser-sync.token";

std::expected<void, common::Error> write_private(const fs::path& target, std::string_view bytes) {
    if (auto made = storage::make_private_dirs(target.parent_path()); !made)
        return std::unexpected(common::Error::io(fmt::format("{} : {}", target.parent_path().native(), made.error().text)));
    auto written = common::file::write_atomic_via(target, link::ssh::unique_tmp(target), bytes, {.mode = 0600});
    if (!written) return std::unexpected(common::Error::io(common::file::message(written.error())));
    return {};
}

// The token file, new at every start: the bridge recognises the relay by it.
std::string write_sync_token(const fs::path& root) {
    const fs::path run_dir = root / "run";
    std::error_code ec;
    fs::create_directories(run_dir, ec);
    if (!ec) fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        log::error(LOG, "jeton du rôle sync non écrit", {{"error", fmt::format("{} : {}", run_dir.native(), ec.message())}});
        return {};
    }
    std::array<std::uint8_t, 32> bytes{};
    if (!common::crypto::random_bytes(bytes)) {
        log::error(LOG, "jeton du rôle sync non écrit", {{"error", "aléa du système illisible"}});
        return {};
    }
    std::string token = common::crypto::hex(bytes);
    if (auto written = common::file::write_atomic(run_dir / TOKEN_FILE, token, {.mode = 0600}); !written) {
        log::error(LOG, "jeton du rôle sync non écrit", {{"error", common::file::message(written.error())}});
        return {};
    }
    log::info(LOG, "jeton du rôle sync renouvelé");
    return token;
}

template <class T>
std::optional<T> read_state_file(const fs::path& file, std::expected<T, common::Error> (*parse)(std::string_view)) {
    auto text = common::file::read(file);
    if (!text) return std::nullopt;
    auto parsed = parse(*text);
    if (!parsed) {
        log::warn(LOG, "état du relais illisible — repris à zéro", {{"file", file.native()}});
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::expected<std::uint64_t, common::Error> get_u64(const json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::unexpected(common::Error::unreadable("entier positif attendu"));
    return value.get<std::uint64_t>();
}

} // namespace

MachineSync& State::machine(const std::string& id) {
    auto& entry = machines[id];
    entry.machine = id;
    return entry;
}

ordered_json MachineSync::to_json() const {
    return {{"machine", machine},
            {"sites", sites},
            {"last_push_ms", common::json::or_null(last_push_ms)},
            {"last_error", common::json::or_null(last_error)},
            {"cut_pending", cut_pending}};
}

std::string disk_json(const Disk& disk) {
    // nlohmann's objects keep their keys in byte order, which the layout asks for.
    json versions = json::object();
    for (const auto& [kid, entry] : disk.versions) versions[kid] = {{"digest", entry.digest}, {"version", entry.version}};
    json paired = nullptr;
    if (disk.paired) paired = {{"sid", disk.paired->sid}, {"sign_pub", disk.paired->sign_pub}};
    json handled = json::object();
    for (const auto& [machine, version] : disk.handled_cuts) handled[machine] = version;
    ordered_json out;
    out["versions"] = versions;
    out["paired"] = paired;
    out["handled_cuts"] = handled;
    return common::json::pretty(out);
}

std::expected<Disk, common::Error> parse_disk(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed) return std::unexpected(common::Error::unreadable(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(common::Error::unreadable("objet attendu"));
    Disk disk;
    if (auto it = parsed->find("versions"); it != parsed->end()) {
        if (!it->is_object()) return std::unexpected(common::Error::unreadable("versions : objet attendu"));
        for (const auto& [kid, entry] : it->items()) {
            auto digest = common::json::get_string(entry, "digest");
            if (!digest) return std::unexpected(common::Error::unreadable(digest.error()));
            auto version = entry.is_object() && entry.contains("version") ? get_u64(entry["version"])
                                                                            : std::unexpected(common::Error::unreadable("missing field `version`"));
            if (!version) return std::unexpected(version.error());
            disk.versions[kid] = {*version, std::move(*digest)};
        }
    }
    if (auto it = parsed->find("paired"); it != parsed->end() && !it->is_null()) {
        auto sid = common::json::get_string(*it, "sid");
        if (!sid) return std::unexpected(common::Error::unreadable(sid.error()));
        auto sign_pub = common::json::get_string(*it, "sign_pub");
        if (!sign_pub) return std::unexpected(common::Error::unreadable(sign_pub.error()));
        disk.paired = Paired{std::move(*sid), std::move(*sign_pub)};
    }
    if (auto it = parsed->find("handled_cuts"); it != parsed->end()) {
        if (!it->is_object()) return std::unexpected(common::Error::unreadable("handled_cuts : objet attendu"));
        for (const auto& [machine, version] : it->items()) {
            auto value = get_u64(version);
            if (!value) return std::unexpected(value.error());
            disk.handled_cuts[machine] = *value;
        }
    }
    return disk;
}

std::string cuts_json(const std::map<std::string, std::string>& cuts) {
    json out = json::object();
    for (const auto& [machine, label] : cuts) out[machine] = label;
    return common::json::pretty(out);
}

std::expected<std::map<std::string, std::string>, common::Error> parse_cuts(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed) return std::unexpected(common::Error::unreadable(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(common::Error::unreadable("objet attendu"));
    std::map<std::string, std::string> cuts;
    for (const auto& [machine, label] : parsed->items()) {
        if (!label.is_string()) return std::unexpected(common::Error::unreadable("texte attendu"));
        cuts[machine] = label.get<std::string>();
    }
    return cuts;
}

void save(const fs::path& dir, const State& state) {
    if (auto written = write_private(dir / STATE_FILE, disk_json(state)); !written)
        log::warn(LOG, "état du relais non enregistré", {{"error", written.error()}});
}

void save_cuts(const fs::path& dir, const State& state) {
    if (auto written = write_private(dir / CUTS_FILE, cuts_json(state.pending_cuts)); !written)
        log::error(LOG, "coupures à reprendre non enregistrées", {{"error", written.error()}});
}

State load(const fs::path& dir) {
    State state;
    if (auto disk = read_state_file<Disk>(dir / STATE_FILE, parse_disk)) static_cast<Disk&>(state) = std::move(*disk);
    if (auto cuts = read_state_file<std::map<std::string, std::string>>(dir / CUTS_FILE, parse_cuts))
        state.pending_cuts = std::move(*cuts);
    return state;
}

std::shared_ptr<Sync> shared(Relay& relay) {
    std::lock_guard lock(relay.mu);
    return relay.sync;
}

bool install(Relay& relay, std::shared_ptr<Sync> sync) {
    std::lock_guard lock(relay.mu);
    if (relay.sync) {
        log::debug(LOG, "relais du navigateur déjà lancé");
        return false;
    }
    auto thread = common::spawn_owned("agents-browser-sync", [sync](std::stop_token stop) {
        log::info(LOG, "relais du navigateur lancé", {{"every_s", sync->timing.cycle.count() / 1000}});
        run(*sync, stop);
    });
    if (!thread) {
        log::error(LOG, "relais du navigateur non lancé", {{"error", thread.error()}});
        return false;
    }
    relay.sync = std::move(sync);
    relay.thread = std::move(*thread);
    return true;
}

void shutdown(Relay& relay) {
    std::jthread thread;
    std::shared_ptr<Sync> sync;
    {
        std::lock_guard lock(relay.mu);
        thread = std::move(relay.thread);
        sync = relay.sync;
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    if (sync) kick(*sync);
    thread.join();
}

Relay::~Relay() { shutdown(*this); }

void start(Relay& relay, std::shared_ptr<const link::LinkState> links,
           std::function<void(const json&)> panel_sink) {
    auto root = storage::kestrune_dir();
    if (!root) {
        log::error(LOG, "~/.kestrune illisible : relais du navigateur non lancé");
        return;
    }
    if (shared(relay)) {
        log::debug(LOG, "relais du navigateur déjà lancé");
        return;
    }
    auto sync = std::make_shared<Sync>();
    sync->token = write_sync_token(*root);
    sync->dir = *root / "agents";
    sync->state = load(sync->dir);
    if (!sync->state.pending_cuts.empty()) {
        std::string machines;
        for (const auto& [machine, label] : sync->state.pending_cuts) machines += (machines.empty() ? "" : ",") + machine;
        log::warn(LOG, "coupures encore à reprendre au lancement", {{"machines", machines}});
    }
    sync->dudoves = ctx_dudoves(std::move(links));
    sync->panel_sink = std::move(panel_sink);
    sync->health = [limit = sync->timing.health] { return read_health(limit); };
    sync->clock = std::make_shared<common::SystemClock>();
    sync->bridge_owner_ok = [](uid_t uid) { return uid == ::geteuid(); };
    if (auto signer = AppSigner::load_or_create(sync->dir / "browser-sync.key"))
        sync->signer = std::move(*signer);
    else
        log::error(LOG, "clé de signature de l'app illisible : l'extension refusera sa configuration", {{"error", signer.error()}});
    install(relay, std::move(sync));
}

void kick(Sync& sync) {
    {
        std::lock_guard lock(sync.wake_mu);
        sync.wake = true;
    }
    sync.wake_cv.notify_all();
}

Decision decide(std::optional<Instant> last_start, Instant now, bool kicked, const Timing& timing) {
    if (!last_start) return {Step::cycle};
    const auto since = std::chrono::duration_cast<milliseconds>(now - *last_start);
    if (kicked) return {Step::sleep_then_cycle, since < timing.kick_spacing ? timing.kick_spacing - since : milliseconds{0}};
    if (since >= timing.cycle) return {Step::cycle};
    return {Step::drain};
}

// How long the loop waits for a kick: the drain's pace while the bridge's socket is open, else
// until the next cycle is due, since there is nothing to drain.
milliseconds drain_wait(Sync& sync, const std::optional<Instant>& last_start) {
    {
        std::lock_guard io(sync.io_mu);
        if (sync.io.socket) return sync.timing.kick_wait;
    }
    if (!last_start) return milliseconds{0};
    const auto since = std::chrono::duration_cast<milliseconds>(sync.clock->steady_now() - *last_start);
    return std::max(sync.timing.kick_wait, sync.timing.cycle - since);
}

void run(Sync& sync, std::stop_token stop) {
    std::optional<Instant> last_start;
    std::stop_callback wake_on_stop(stop, [&sync] { kick(sync); });
    while (!stop.stop_requested()) {
        bool kicked = false;
        const auto wait = drain_wait(sync, last_start);
        {
            std::unique_lock lock(sync.wake_mu);
            sync.wake_cv.wait_for(lock, wait, [&] { return sync.wake; });
            kicked = std::exchange(sync.wake, false);
        }
        if (stop.stop_requested()) return;
        const auto decision = decide(last_start, sync.clock->steady_now(), kicked, sync.timing);
        if (decision.step == Step::drain) {
            std::lock_guard io(sync.io_mu);
            if (sync.io.socket) {
                pump(sync, sync.io, milliseconds{0});
                forward(sync, sync.io);
            }
            continue;
        }
        if (decision.sleep.count() > 0 && !common::wait_unless_stopped(stop, decision.sleep)) return;
        last_start = sync.clock->steady_now();
        if (!common::run_guarded("agents-browser-sync", [&] { tick(sync); }))
            log::error(LOG, "tour du relais interrompu (panique) — repris au suivant");
    }
}

} // namespace app::browser_relay::browser_sync
