/*
 * Runs at most one analysis per home at a time and keeps each as a JSON record in a file named
 * after its id. start checks the request, picks a subscription, takes the home's slot, writes a
 * "running" record and hands the work to a thread. That thread runs the pass, has finish write the
 * final record and free the slot, then prunes old records. The slot map lives only in memory, so
 * readers compare it with the files: a record still "running" without a live slot was interrupted.
 */
#include "optimizer/runs.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/uuid.hpp"
#include "base/checks.hpp"
#include "optimizer/analyze.hpp"
#include "optimizer/optimizer.hpp"
#include "passes/bare.hpp"
#include "passes/login.hpp"
#include "runner/ctx.hpp"
#include "store/accounts.hpp"

namespace dudove::optimizer::runs {

namespace fs = std::filesystem;
namespace log = common::log;

namespace {

constexpr std::size_t ERROR_CHARS = 300;
constexpr std::size_t MACHINE_CHARS = 80;

// Home path → id of the run in progress there.
struct Running {
    // Guards by_home. finish also holds it while writing the final record, so the file and the map
    // change together for whoever asks running_id.
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> by_home;
};

Running& running() {
    static Running r;
    return r;
}

fs::path runs_dir(const home::Home& home) { return home.root / "optimizer" / "runs"; }

// An unsigned value above INT64_MAX would wrap to a negative number, so it gives 0 like a missing
// one. As a start time, 0 sorts as the oldest.
std::int64_t int_or_zero(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

// The id becomes part of a path, so its form is checked first; "../x" never reaches the file
// system. The record comes back exactly as stored, without the correction that load makes for
// interrupted runs.
std::optional<Json> read_record(const home::Home& home, std::string_view id) {
    if (!valid_id(id)) return std::nullopt;
    auto bytes = common::file::read(runs_dir(home) / (std::string(id) + ".json"));
    if (!bytes) return std::nullopt;
    auto record = common::json::parse(*bytes);
    if (!record || !record->is_object()) return std::nullopt;
    return std::move(*record);
}

// A clock set back during the run gives 0 rather than a negative duration. Parts of a second are
// dropped: 1,999 ms is 1.
std::int64_t secs_since(std::int64_t started, std::int64_t now) { return std::max<std::int64_t>(0, now - started) / 1000; }

// All that the thread needs, owned or shared here, so nothing refers to locals of start, which
// returns while the pass is running. An empty account means the machine's own login.
struct Work {
    std::shared_ptr<runner::Ctx> ctx;
    std::string model;
    std::vector<Json> audits;
    std::string id;
    std::optional<std::string> account;
    std::int64_t started_ms = 0;
    std::chrono::milliseconds limit;
    Json record;
};

// Turns the outcome of the pass into the final record. The first matching branch wins, so a pass
// that timed out is reported as such even if it is also flagged as an error. Output that cannot be
// parsed makes the run fail as well.
void run_thread(Work& work) {
    runner::Ctx& ctx = *work.ctx;
    const oneshot::Bare bare{.kind = "optimizer",
                             .model = work.model,
                             .system = analyze::system_prompt(),
                             .prompt = analyze::user_message(work.audits),
                             .dir = ctx.home.root / "optimizer" / "work",
                             .account = work.account,
                             .timeout = work.limit,
                             .max_chars = MAX_TEXT_CHARS};
    auto outcome = oneshot::run_bare(ctx, bare);
    const std::int64_t now = ctx.clock->now_ms();
    std::optional<std::string> error;
    std::vector<Json> recommendations;
    if (!outcome) {
        error = shown(common::redact::redact(outcome.error()), ERROR_CHARS);
    } else if (outcome->timed_out) {
        error = fmt::format("l'analyse a dépassé {} min", PASS_LIMIT.count() / 60'000);
    } else if (outcome->rate_limited) {
        error = "limite de l'abonnement atteinte : relance l'analyse plus tard";
    } else if (outcome->is_error) {
        error = "l'analyse a échoué : " + shown(outcome->text, ERROR_CHARS);
    } else if (auto parsed = analyze::parse_output(outcome->text); !parsed) {
        error = parsed.error().text;
    } else {
        recommendations = analyze::finalize(*parsed, work.audits, work.id, now);
    }
    Json& record = work.record;
    // The record is the one start saved as "running"; only its outcome fields change, so the id,
    // start time and machines carry over to the final file.
    record["ended_ms"] = now;
    const auto secs = secs_since(work.started_ms, now);
    if (error) {
        log::warn("[optimiseur] analyse en échec", {{"run", work.id}, {"model", work.model}, {"secs", secs}});
        record["state"] = state_name(RunState::failed);
        record["error"] = *error;
    } else {
        const auto manual = std::ranges::count_if(recommendations, [](const Json& r) { return r.value("manual", false); });
        log::info("[optimiseur] analyse terminée", {{"run", work.id},
                                                    {"model", work.model},
                                                    {"secs", secs},
                                                    {"recommendations", recommendations.size()},
                                                    {"manual", manual}});
        record["state"] = state_name(RunState::done);
        record["recommendations"] = std::move(recommendations);
        if (outcome->usage) record["usage"] = *outcome->usage;
    }
    // The slot is freed even if this write fails. The file then still says "running", and load
    // shows the run as interrupted.
    if (auto finished = finish(ctx.home, record); !finished)
        log::error("[optimiseur] analyse non enregistrée", {{"run", work.id}, {"error", finished.error()}});
    prune(ctx.home);
}

} // namespace

// The form that start produces: "o-" and 12 lower-case hex digits, 14 characters in all.
// "o-00ff12ab34cd" passes; the same id in capitals does not.
bool valid_id(std::string_view id) {
    if (id.size() != 14 || !id.starts_with("o-")) return false;
    return std::ranges::all_of(id.substr(2), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view state_name(RunState state) {
    switch (state) {
    case RunState::running: return "running";
    case RunState::done: return "done";
    case RunState::failed: return "failed";
    }
    // Reached only by a value outside the enumeration, which is then treated as a failure.
    return "failed";
}

// Compares with the words of state_name, so writing and reading share one spelling. An unknown or
// missing state gives nothing, which callers treat as neither running nor done.
std::optional<RunState> state_of(const Json& record) {
    const auto it = record.is_object() ? record.find("state") : record.end();
    if (!record.is_object() || it == record.end() || !it->is_string()) return std::nullopt;
    for (RunState state : {RunState::running, RunState::done, RunState::failed})
        if (it->get_ref<const std::string&>() == state_name(state)) return state;
    return std::nullopt;
}

// The test and the insertion happen under one lock, so of two simultaneous starts for a home
// exactly one gets the slot. The map entry holds the run's id, which lets later steps tell whether
// the slot is still theirs.
std::optional<Slot> Slot::take(const home::Home& home, std::string id) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    const std::string key = home.root.string();
    if (r.by_home.contains(key)) return std::nullopt;
    r.by_home.emplace(key, id);
    return Slot(key, std::move(id));
}

// A moved-from string may keep its text, so both are cleared: the empty id_ tells the destructor
// that this object no longer owns the slot.
Slot::Slot(Slot&& other) noexcept : home_(std::move(other.home_)), id_(std::move(other.id_)) {
    other.home_.clear();
    other.id_.clear();
}

Slot::~Slot() {
    if (id_.empty()) return;
    auto& r = running();
    std::lock_guard lock(r.mu);
    // The id is compared because finish may already have freed the entry and a newer run taken the
    // home; erasing by home alone would free that run's slot.
    if (auto it = r.by_home.find(home_); it != r.by_home.end() && it->second == id_) r.by_home.erase(it);
}

std::optional<std::string> running_id(const home::Home& home) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    auto it = r.by_home.find(home.root.string());
    if (it == r.by_home.end()) return std::nullopt;
    return it->second;
}

// The machine's own login is preferred, then the listed subscriptions in their order. Success has
// two shapes: an empty optional for the machine's login, an id for another account. If the list
// cannot be read, the result is the same refusal as when none is usable.
std::expected<std::optional<std::string>, common::Error> pick_account(runner::Ctx& ctx) {
    if (auto refusal = ctx.claude_refusal()) return std::unexpected(common::Error::conflict(*refusal));
    const fs::path cwd = ctx.home.run_dir();
    if (auto machine = accounts::launch_for(ctx.home, std::nullopt)) {
        if (auto in = login::auth_status(ctx.claude, *machine, cwd); in && *in) {
            log::info("[optimiseur] abonnement de la passe", {{"account", "machine"}});
            return std::optional<std::string>();
        }
    }
    if (auto subscriptions = accounts::list(ctx.home))
        for (const auto& account : *subscriptions) {
            auto launch = accounts::launch_for(ctx.home, account.id);
            if (!launch) continue;
            // A launch that carries a token is accepted as it is; the login status is asked only
            // for one without.
            bool usable = launch->token.has_value();
            if (!usable)
                if (auto in = login::auth_status(ctx.claude, *launch, cwd); in && *in) usable = true;
            if (!usable) continue;
            log::info("[optimiseur] abonnement de la passe (celui de la machine n'est pas connecté)",
                      {{"account", account.id}});
            return std::optional<std::string>(account.id);
        }
    log::warn("[optimiseur] aucun abonnement utilisable sur cette machine");
    return std::unexpected(common::Error::conflict(
        "aucun abonnement Claude utilisable sur cette machine : connecte-en un dans Réglages › Abonnements, puis "
        "relance l'analyse"));
}

// The order matters: checks that need no outside help come first, then the account, then the slot,
// then the record, and the thread last. From the moment the slot is taken, every early return
// frees it through the Slot destructor.
std::expected<std::string, common::Error> start(const std::shared_ptr<runner::Ctx>& ctx, common::ThreadGroup& threads,
                                                std::string model, const Json& audits, bool daily,
                                                std::chrono::milliseconds limit) {
    const auto& home = ctx->home;
    if (!store::validate_model(model)) return std::unexpected(common::Error::invalid("model : nom de modèle invalide"));
    if (!audits.is_array() || audits.empty() || audits.size() > MAX_AUDITS ||
        !std::ranges::all_of(audits, [](const Json& a) { return a.is_object(); }))
        return std::unexpected(common::Error::invalid(fmt::format("audits : 1 à {} audits (objets) attendus", MAX_AUDITS)));
    // A copy, because fit shortens the audits in place and the caller's must stay whole.
    std::vector<Json> fitted(audits.begin(), audits.end());
    // An early refusal that spares the login checks of pick_account. It reserves nothing;
    // Slot::take below settles the race between two starts.
    if (running_id(home)) {
        log::info("[optimiseur] analyse refusée : une autre est en cours");
        return std::unexpected(common::Error::busy(std::string(BUSY)));
    }
    auto account = pick_account(*ctx);
    if (!account) return std::unexpected(std::move(account.error()));

    std::string id = "o-" + common::uuid::hex(12);
    auto slot = Slot::take(home, id);
    if (!slot) return std::unexpected(common::Error::busy(std::string(BUSY)));

    // Measured before fit, so the log shows the original size beside what was cut.
    const std::size_t bytes = analyze::size(fitted);
    const std::size_t cut = analyze::fit(fitted, analyze::FIT_LIMIT);
    std::size_t agents = 0;
    Json machines = Json::array();
    for (const auto& audit : fitted) {
        // Counted after fit, so the figure describes what the analysis receives.
        if (auto it = audit.find("agents"); it != audit.end() && it->is_array()) agents += it->size();
        auto machine = audit.find("machine");
        // A missing name becomes an empty string instead of being skipped, so machines[i] still
        // belongs to audit i.
        machines.push_back(machine != audit.end() && machine->is_string() ? shown(machine->get<std::string>(), MACHINE_CHARS)
                                                                          : std::string());
    }
    const std::int64_t started = ctx->clock->now_ms();
    // A manual run counts as seen from the start, since the owner asked for it; a daily one starts
    // unseen. ended_ms stays null until the run ends.
    Json record = {{"agents", agents},     {"audits", fitted.size()}, {"daily", daily},
                   {"ended_ms", nullptr},  {"id", id},                {"machines", std::move(machines)},
                   {"model", model},       {"seen", !daily},          {"started_ms", started},
                   {"state", state_name(RunState::running)}, {"truncated", cut > 0}};
    // Written before the thread exists, so the id returned to the caller already has a file that
    // load can find.
    if (auto saved = save(home, record); !saved) return std::unexpected(std::move(saved.error()));
    log::info("[optimiseur] analyse lancée", {{"run", id},
                                              {"model", model},
                                              {"audits", fitted.size()},
                                              {"agents", agents},
                                              {"bytes", bytes},
                                              {"cut", cut},
                                              {"daily", daily}});

    // The thread owns the slot: it is freed however the thread ends, or with the body never run.
    auto held = std::make_shared<Slot>(std::move(*slot));
    // record is copied, not moved, because the failure path below still needs it.
    auto work = std::make_shared<Work>(Work{ctx, model, std::move(fitted), id, std::move(*account), started, limit, record});
    auto spawned = threads.start(
        ctx->spawn, "optimizer",
        [held, work](std::stop_token) mutable {
            // Moved into a local, this reference is dropped when the function ends, not when the
            // thread object is destroyed. After a normal run finish has already removed the entry,
            // and the Slot destructor finds nothing of its own to erase.
            auto slot_of_thread = std::move(held);
            run_thread(*work);
        },
        "analyse non lancée");
    if (!spawned) {
        log::error("[optimiseur] fil de l'analyse non lancé", {{"error", spawned.error()}});
        // Without this second save the file would stay "running", and load would report an
        // interruption instead of a launch that failed.
        record["state"] = state_name(RunState::failed);
        record["error"] = "analyse non lancée";
        record["ended_ms"] = ctx->clock->now_ms();
        (void)save(home, record);
        return std::unexpected(common::Error::io("analyse non lancée"));
    }
    return id;
}

std::optional<Json> load(const home::Home& home, std::string_view id) {
    // Which run is live is taken before the record is read: a run that ends between the two then
    // reads as still running, never as cut short by a restart.
    const auto live = running_id(home);
    auto record = read_record(home, id);
    if (!record) return std::nullopt;
    // Only the returned copy is corrected; the file keeps "running". With no live run, live is
    // empty and differs from every id, so a leftover record reads as failed.
    if (state_of(*record) == RunState::running && live != std::optional<std::string>(id)) {
        (*record)["state"] = state_name(RunState::failed);
        (*record)["error"] = std::string(INTERRUPTED);
    }
    return record;
}

// The file name comes from the record's own id, so a record without a valid one is refused before
// the disk is touched. Saving again under the same id replaces the earlier state.
std::expected<void, common::Error> save(const home::Home& home, const Json& record) {
    auto id = record.find("id");
    if (id == record.end() || !id->is_string() || !valid_id(id->get_ref<const std::string&>()))
        return std::unexpected(common::Error::invalid("identifiant d'analyse invalide"));
    std::error_code ec;
    fs::create_directories(runs_dir(home), ec);
    if (ec) return std::unexpected(common::Error::io("dossier des analyses : " + ec.message()));
    auto written = home::write_private(runs_dir(home) / (id->get<std::string>() + ".json"), common::json::compact(record));
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

// The final record is written before the slot is freed, both under the lock. The other way round,
// load could find no live run and a file still "running", and report a finished run as
// interrupted. save must therefore never take this mutex, which is not recursive.
std::expected<void, common::Error> finish(const home::Home& home, const Json& record) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    auto saved = save(home, record);
    const std::string key = home.root.string();
    if (auto it = r.by_home.find(key); it != r.by_home.end() && record.value("id", "") == it->second) r.by_home.erase(it);
    return saved;
}

// Newest first, at most KEPT. A missing directory sets ec and gives an empty list; files whose
// name is not a valid id, or whose content is not an object, are left out.
std::vector<Json> list(const home::Home& home) {
    std::vector<Json> records;
    std::error_code ec;
    for (fs::directory_iterator it(runs_dir(home), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        if (auto record = load(home, std::string_view(name).substr(0, name.size() - 5))) records.push_back(std::move(*record));
    }
    std::ranges::stable_sort(records, std::greater<>{}, [](const Json& r) { return int_or_zero(r, "started_ms"); });
    if (records.size() > KEPT) records.resize(KEPT);
    return records;
}

// Opening a run also marks the older ones: with starts at 100, 200 and 300, opening the second
// marks the first two. Only runs that list returns are reached. The result says whether the run
// exists, not whether the marks were saved.
bool seen(const home::Home& home, std::string_view id) {
    auto run = load(home, id);
    if (!run) return false;
    const std::int64_t started = int_or_zero(*run, "started_ms");
    std::size_t marked = 0;
    for (auto& record : list(home)) {
        // A live run is skipped because its thread holds its own copy of the record: finish would
        // overwrite the mark, or a late save here would put "running" back over the result.
        if (record.value("seen", false) == true || state_of(record) == RunState::running ||
            int_or_zero(record, "started_ms") > started)
            continue;
        // A run read as interrupted is saved as its file holds it, but seen.
        Json stored = read_record(home, record.value("id", "")).value_or(record);
        stored["seen"] = true;
        if (auto saved = save(home, stored)) ++marked;
        else log::warn("[optimiseur] analyse non marquée comme vue", {{"error", saved.error()}});
    }
    log::info("[optimiseur] analyse ouverte par le propriétaire", {{"run", id}, {"marked", marked}});
    return true;
}

// Moves the oldest records beyond KEPT to the trash instead of deleting them. Files with another
// kind of name or unreadable content are neither counted nor moved.
void prune(const home::Home& home) {
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    std::error_code ec;
    fs::directory_iterator it(runs_dir(home), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        const std::string id = name.substr(0, name.size() - 5);
        if (!valid_id(id)) continue;
        if (auto record = read_record(home, id)) candidates.emplace_back(int_or_zero(*record, "started_ms"), id);
    }
    if (candidates.size() <= KEPT) return;
    // Pairs sort by start time, then by id, so the oldest come first and ties have a fixed order.
    std::ranges::sort(candidates);
    const fs::path trash = home.trash_dir() / "optimizer";
    fs::create_directories(trash, ec);
    if (ec) {
        log::warn("[optimiseur] corbeille des analyses impossible", {{"error", ec.message()}});
        return;
    }
    std::size_t moved = 0;
    // Written as a sum because size() - KEPT is unsigned and would wrap if it went below zero.
    // With 5 records and a KEPT of 3, i takes 0 and 1, the two oldest.
    for (std::size_t i = 0; i + KEPT < candidates.size(); ++i) {
        const auto& [started, id] = candidates[i];
        // The start time joins the name in the trash. A failed move is logged and the loop goes on
        // with the next record.
        fs::rename(runs_dir(home) / (id + ".json"), trash / fmt::format("{}-{}.json", id, started), ec);
        if (ec) log::warn("[optimiseur] ancienne analyse non déplacée", {{"run", id}, {"error", ec.message()}});
        else ++moved;
    }
    log::info("[optimiseur] anciennes analyses déplacées dans la corbeille", {{"moved", moved}, {"kept", KEPT}});
}

// The newest finished daily run alone decides. Manual, running and failed runs are passed over,
// but once a finished daily one is found, being seen or having no recommendations ends the search,
// so an older unseen run is not announced in its place.
std::optional<Json> waiting_item(const home::Home& home) {
    for (const auto& record : list(home)) {
        if (record.value("daily", false) != true || state_of(record) != RunState::done) continue;
        if (record.value("seen", false) == true) return std::nullopt;
        auto recs = record.find("recommendations");
        if (recs == record.end() || !recs->is_array() || recs->empty()) return std::nullopt;
        const std::size_t count = recs->size();
        return Json{{"count", count},
                    {"id", record["id"]},
                    {"kind", "optimizer"},
                    {"ms", record.contains("ended_ms") ? record["ended_ms"] : Json(nullptr)},
                    {"name", "Optimiseur"},
                    {"text", count == 1 ? std::string("1 recommandation de l'optimiseur")
                                        : fmt::format("{} recommandations de l'optimiseur", count)}};
    }
    return std::nullopt;
}

} // namespace dudove::optimizer::runs
