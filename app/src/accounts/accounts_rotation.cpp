/*
 * Decides which account a new session runs under and keeps the state behind that decision on disk.
 * A read parses the state file, reads the daemon's account and token files, and merges them into a
 * view used by pick and the settings commands. remember ties a terminal to the account pick
 * returned, because later usage and limit reports name only the terminal. Changes to the state
 * load, modify and save under one mutex, while the terminal maps live in memory under another.
 * Saving a manual choice also starts a thread that runs the link hook.
 */
#include "accounts/accounts_rotation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "accounts/accounts.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "link/agents_home.hpp"

namespace app::accounts_rotation {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
constexpr std::string_view TARGET = "kestrune::accounts";

// Held across load_state, the change and save_state: each save rewrites the whole file, so two
// interleaved changes would lose one of them. load_state and view do not take it, and locking it
// inside them would deadlock accounts_rotation_set. Where a second mutex is needed, this one is
// taken first.
std::mutex state_rmw;
// Guards the three terminal maps below, which remember updates together.
std::mutex term_mu;
// Account id by terminal id. It is not saved, so after a restart a terminal has no account until
// remember is called for it again.
std::map<std::string, std::string, std::less<>> term_account;
// The label each terminal's account was told under, for a front end that reloads.
std::map<std::string, std::string, std::less<>> term_label;
// The terminals whose child got an API key.
std::set<std::string, std::less<>> term_api_key;

// Guards link_hook only; the hook itself runs on a copy, without this lock.
std::mutex hook_mu;
// Set by the app's wiring, which owns the daemon links.
LinkHook link_hook;
// Owns the threads started by accounts_rotation_set, so that shutdown can wait for them.
common::ThreadGroup link_threads;

std::string ids_text(const std::vector<std::string>& ids) { return common::text::join(ids, ","); }

// A JSON number as a double; integers too.
std::optional<std::optional<double>> nullable_number(const Json& obj, std::string_view key) {
    // The outer optional tells whether the field is valid, the inner one whether it has a value:
    // missing or null gives an engaged optional holding nothing, 12 gives 12.0, and the string
    // "12" gives nullopt.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<double>{};
    if (!it->is_number()) return std::nullopt;
    return std::optional<double>(it->get<double>());
}

// Same two-level result as nullable_number, for whole numbers: 12.5 is rejected, not rounded.
std::optional<std::optional<std::int64_t>> nullable_int(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>{};
    if (!it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. A value such as 9223372036854775808,
    // one above INT64_MAX, would not fit the signed read below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return std::optional<std::int64_t>(it->get<std::int64_t>());
}

std::expected<SeenUsage, std::string> parse_seen(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("usage: expected an object"));
    SeenUsage s;
    auto five = nullable_number(v, "five_hour_pct");
    auto five_r = nullable_int(v, "five_hour_resets_ms");
    auto week = nullable_number(v, "week_pct");
    auto week_r = nullable_int(v, "week_resets_ms");
    // Only the outer optionals are tested, so a window the session did not report stays
    // acceptable.
    if (!five || !five_r || !week || !week_r) return std::unexpected(std::string("usage: invalid type"));
    auto seen = common::json::get_int(v, "seen_ms");
    if (!seen) return std::unexpected(seen.error());
    s.five_hour_pct = *five;
    s.five_hour_resets_ms = *five_r;
    s.week_pct = *week;
    s.week_resets_ms = *week_r;
    s.seen_ms = *seen;
    return s;
}

// Missing fields keep the defaults of State and unknown ones are ignored. One field of the wrong
// type fails the whole parse, so a caller does not get a half-filled state.
std::expected<State, std::string> parse_state(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const Json& j = *doc;
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    State s;
    if (auto it = j.find("enabled"); it != j.end()) {
        if (!it->is_boolean()) return std::unexpected(std::string("invalid type for field `enabled`"));
        s.enabled = it->get<bool>();
    }
    if (auto it = j.find("order"); it != j.end()) {
        if (!it->is_array()) return std::unexpected(std::string("invalid type for field `order`"));
        for (const auto& id : *it) {
            if (!id.is_string()) return std::unexpected(std::string("invalid type for field `order`"));
            s.order.push_back(id.get<std::string>());
        }
    }
    if (auto it = j.find("exhausted"); it != j.end()) {
        if (!it->is_object()) return std::unexpected(std::string("invalid type for field `exhausted`"));
        for (const auto& [id, mark] : it->items()) {
            if (!mark.is_number_integer()) return std::unexpected(std::string("invalid type for field `exhausted`"));
            s.exhausted[id] = mark.get<std::int64_t>();
        }
    }
    // Null means the same as a missing field: no manual choice.
    if (auto it = j.find("chosen"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("invalid type for field `chosen`"));
        s.chosen = it->get<std::string>();
    }
    if (auto it = j.find("usage"); it != j.end()) {
        if (!it->is_object()) return std::unexpected(std::string("invalid type for field `usage`"));
        for (const auto& [id, entry] : it->items()) {
            auto seen = parse_seen(entry);
            if (!seen) return std::unexpected(seen.error());
            s.usage[id] = *seen;
        }
    }
    return s;
}

// A mark equal to `now` has already ended: with now = 5000, a mark of 5001 blocks the account and
// one of 5000 does not.
bool usable(const AccountView& row, std::int64_t now) {
    return row.has_token && !(row.exhausted_until_ms && *row.exhausted_until_ms > now);
}

// Reads no file and no clock, so on_rejected can pass it the state just changed, even when saving
// that state failed.
RotationView build_view(const State& state, const std::vector<DudoveAccount>& accounts,
                        const std::map<std::string, std::string>& tokens, std::int64_t now) {
    std::vector<AccountView> rows;
    // Added whatever the files hold, and with has_token set although no token is stored for it:
    // pick relies on finding this row as its last resort.
    rows.push_back({std::string(MACHINE), std::string(MACHINE_LABEL), std::string(MACHINE), true, {}, {}});
    for (const auto& a : accounts) {
        auto t = tokens.find(a.id);
        // A token made of blanks counts as none; its account is still listed but is not usable.
        const bool has = t != tokens.end() && !common::text::trim(t->second).empty();
        rows.push_back({a.id, a.label.empty() ? a.id : a.label, a.kind, has, {}, {}});
    }
    for (auto& row : rows) {
        // Marks that have ended are left out, so a row's exhausted_until_ms is later than `now`
        // whenever it is set.
        if (auto m = state.exhausted.find(row.id); m != state.exhausted.end() && m->second > now) row.exhausted_until_ms = m->second;
        if (auto u = state.usage.find(row.id); u != state.usage.end()) row.seen = u->second;
    }
    auto known = [&](const std::string& id) {
        return std::any_of(rows.begin(), rows.end(), [&](const AccountView& r) { return r.id == id; });
    };
    RotationView v;
    v.enabled = state.enabled;
    // Saved ids that still exist come first, then the rows the saved order lacks. With accounts a
    // and b and a saved order of b, gone, machine, the result is b, machine, a.
    for (const auto& id : state.order)
        if (known(id)) v.order.push_back(id);
    for (const auto& row : rows)
        if (std::find(v.order.begin(), v.order.end(), row.id) == v.order.end()) v.order.push_back(row.id);
    // Each row's id is in v.order by now, so the search finds a place for every row and the sort
    // makes `accounts` follow `order`.
    auto position = [&](const std::string& id) {
        return std::find(v.order.begin(), v.order.end(), id) - v.order.begin();
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const AccountView& a, const AccountView& b) { return position(a.id) < position(b.id); });
    // A choice whose account is gone is hidden from the view but stays in the state, so it counts
    // again if the account comes back before the next settings change.
    if (state.chosen && known(*state.chosen)) v.chosen = state.chosen;
    v.accounts = std::move(rows);
    return v;
}

// The pointer leads into `v`, so it is valid only while that view lives and its rows are not
// changed; null when no row has the id.
const AccountView* row_of(const RotationView& v, std::string_view id) {
    for (const auto& row : v.accounts)
        if (row.id == id) return &row;
    return nullptr;
}

} // namespace

using common::record::field;

// The names must match the keys parse_seen reads: a window field renamed here alone would load as
// missing, without an error.
constexpr auto record_fields(const SeenUsage*) {
    return std::tuple{field("five_hour_pct", &SeenUsage::five_hour_pct),
                      field("five_hour_resets_ms", &SeenUsage::five_hour_resets_ms),
                      field("week_pct", &SeenUsage::week_pct), field("week_resets_ms", &SeenUsage::week_resets_ms),
                      field("seen_ms", &SeenUsage::seen_ms)};
}
// The names must match the keys of parse_state, where a missing key silently means the default.
// Renaming `chosen` here alone would lose the manual choice at the next load.
constexpr auto record_fields(const State*) {
    return std::tuple{field("enabled", &State::enabled), field("order", &State::order),
                      field("exhausted", &State::exhausted), field("chosen", &State::chosen),
                      field("usage", &State::usage)};
}
// The front end learns from has_token that a token exists; the token itself is not part of the
// row.
constexpr auto record_fields(const AccountView*) {
    return std::tuple{field("id", &AccountView::id), field("label", &AccountView::label),
                      field("kind", &AccountView::kind), field("has_token", &AccountView::has_token),
                      field("exhausted_until_ms", &AccountView::exhausted_until_ms),
                      field("seen", &AccountView::seen)};
}
constexpr auto record_fields(const RotationView*) {
    return std::tuple{field("enabled", &RotationView::enabled), field("order", &RotationView::order),
                      field("accounts", &RotationView::accounts), field("chosen", &RotationView::chosen)};
}

Ordered to_json(const SeenUsage& s) { return common::record::to_json(s, record_fields(&s)); }
Ordered to_json(const State& s) { return common::record::to_json(s, record_fields(&s)); }
Ordered to_json(const RotationView& v) { return common::record::to_json(v, record_fields(&v)); }

std::optional<std::filesystem::path> state_path() {
    auto home = storage::home_dir();
    if (!home) return std::nullopt;
    return *home / ".kestrune" / "accounts-rotation.json";
}

// Falls back to a default State, with rotation off and nothing chosen, when the home, the file or
// its content cannot be used. Only content that does not parse is logged, as a missing file is
// normal before the first save.
State load_state() {
    auto path = state_path();
    if (!path) return {};
    auto text = common::file::read(*path);
    if (!text) return {};
    auto state = parse_state(*text);
    if (!state) {
        log::warn(TARGET, "rotation : état illisible, repart à zéro.", {{"error", state.error()}});
        return {};
    }
    return std::move(*state);
}

// Rewrites the whole file from `state`, so a caller must start from a fresh load_state under
// state_rmw. Failures come back as text, for the caller to log or return.
std::expected<void, std::string> save_state(const State& state, const common::Clock& clock) {
    auto path = state_path();
    if (!path) return std::unexpected(std::string("dossier personnel inconnu"));
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("dossier .kestrune : " + common::errno_text(ec.value()));
    const std::int64_t now = clock.now_ms();
    // Process id and the clock's last six digits make the temporary name differ between processes.
    // Process 4321 at 1700000123456 ms gives 4321123456, hence
    // accounts-rotation.json.4321123456.tmp beside the real file.
    const std::uint64_t n = static_cast<std::uint64_t>(::getpid()) * 1'000'000u +
                            static_cast<std::uint64_t>(now > 0 ? now % 1'000'000 : 0);
    auto temporary = *path;
    temporary.replace_extension("json." + std::to_string(n) + ".tmp");
    const common::file::WriteOptions options{.mode = 0600};
    if (auto written = common::file::write_atomic_via(*path, temporary, common::json::pretty(to_json(state)), options); !written)
        return std::unexpected("écriture : " + common::errno_text(written.error().err));
    return {};
}

// Neither file has to exist: a missing or unparsable one gives an empty list or map, and with no
// accounts the view holds just the machine row.
std::pair<std::vector<DudoveAccount>, std::map<std::string, std::string>> read_accounts() {
    const auto home = link::agents_home();
    std::vector<DudoveAccount> accounts;
    if (auto text = common::file::read(home / "accounts.json")) {
        if (auto doc = common::json::parse(*text); doc && doc->is_array()) {
            bool ok = true;
            for (const auto& a : *doc) {
                auto id = common::json::get_string(a, "id");
                auto label = common::json::get_opt_string(a, "label");
                auto kind = common::json::get_opt_string(a, "kind");
                if (!id || !label || !kind) {
                    // One bad entry voids the whole list, including the accounts already read,
                    // rather than showing part of it.
                    ok = false;
                    break;
                }
                accounts.push_back({*id, label->value_or(""), kind->value_or("")});
            }
            if (!ok) accounts.clear();
        }
    }
    std::map<std::string, std::string> tokens;
    if (auto text = common::file::read(home / "secrets.json")) {
        if (auto doc = common::json::parse(*text); doc && doc->is_object()) {
            if (auto it = doc->find("accounts"); it != doc->end() && it->is_object()) {
                for (const auto& [id, token] : it->items()) {
                    if (!token.is_string()) {
                        // One token that is not a string empties the map, so every daemon account
                        // then shows as having no token.
                        tokens.clear();
                        break;
                    }
                    tokens[id] = token.get<std::string>();
                }
            }
        }
    }
    return {std::move(accounts), std::move(tokens)};
}

// Takes no lock: save_state writes a temporary file and swaps it in, so a read gets the old state
// or the new one.
RotationView view(const common::Clock& clock) {
    const State state = load_state();
    auto [accounts, tokens] = read_accounts();
    return build_view(state, accounts, tokens, clock.now_ms());
}

// Tries the manual choice first. With rotation on it then tries `preferred`, the first usable row
// in order, and last the account whose limit ends soonest. With rotation off, an unusable choice
// falls straight back to the machine login.
Pick pick(std::optional<std::string_view> preferred, const common::Clock& clock) {
    const std::int64_t now = clock.now_ms();
    const RotationView v = view(clock);
    const AccountView* picked = nullptr;
    if (v.chosen) {
        const AccountView* chosen = row_of(v, *v.chosen);
        if (chosen && usable(*chosen, now)) picked = chosen;
        else if (chosen)
            log::warn(TARGET, "compte choisi inutilisable pour ce lancement",
                      {{"account", chosen->id}, {"exhausted", chosen->exhausted_until_ms.value_or(0)}, {"has_token", chosen->has_token}});
    }
    if (!picked && v.enabled) {
        if (preferred)
            if (const AccountView* p = row_of(v, *preferred); p && usable(*p, now)) picked = p;
        if (!picked)
            for (const auto& row : v.accounts)
                if (usable(row, now)) {
                    picked = &row;
                    break;
                }
        // Nothing is usable here, so each row with a token has a limit mark. With the machine
        // login held until 5000 and another account until 3000, the second is taken; on equal
        // marks the earlier row stays.
        if (!picked)
            for (const auto& row : v.accounts)
                if (row.has_token && (!picked || row.exhausted_until_ms.value_or(0) < picked->exhausted_until_ms.value_or(0)))
                    picked = &row;
    }
    // Not null, because build_view puts the machine row in each view. The login is returned here
    // even if it is marked exhausted.
    if (!picked) picked = row_of(v, MACHINE);
    Pick p{picked->id, picked->label, std::nullopt};
    // The view carries no tokens, so the files are read again. The token stays empty for the
    // machine login, and also when it has vanished since the view was built.
    if (p.id != MACHINE) {
        auto [_, tokens] = read_accounts();
        if (auto t = tokens.find(p.id); t != tokens.end()) p.token = t->second;
    }
    log::info(TARGET, "compte choisi pour le lancement",
              {{"account", p.id}, {"manual", v.chosen.value_or("")}, {"rotation", v.enabled},
               {"preferred", preferred ? std::string(*preferred) : std::string()},
               {"exhausted", picked->exhausted_until_ms.value_or(0)}});
    return p;
}

void remember(shell::Shell& shell, std::string_view term_id, const Pick& pick, bool api_key) {
    {
        std::lock_guard lock(term_mu);
        term_account.insert_or_assign(std::string(term_id), pick.id);
        term_label.insert_or_assign(std::string(term_id), pick.label);
        // A relaunch without an API key must clear the flag an earlier launch of the same terminal
        // left.
        if (api_key) term_api_key.emplace(term_id);
        else if (auto it = term_api_key.find(term_id); it != term_api_key.end()) term_api_key.erase(it);
    }
    // Built and sent after term_mu is released, so a listener that asks for the terminal's account
    // does not wait on this call.
    Ordered payload;
    payload["term_id"] = term_id;
    payload["account"] = pick.id;
    payload["label"] = pick.label;
    payload["api_key"] = api_key;
    (void)shell.emit("session_account", shell::ALL_WINDOWS, common::json::compact(payload));
}

std::optional<std::string> account_of(std::string_view term_id) {
    std::lock_guard lock(term_mu);
    auto it = term_account.find(term_id);
    if (it == term_account.end()) return std::nullopt;
    return it->second;
}

std::optional<Told> told_account_of(std::string_view term_id) {
    // One lock covers all three lookups, so a remember running at the same time cannot mix the id
    // of one launch with the label of another.
    std::lock_guard lock(term_mu);
    auto id = term_account.find(term_id);
    auto label = term_label.find(term_id);
    if (id == term_account.end() || label == term_label.end()) return std::nullopt;
    return Told{id->second, label->second, term_api_key.find(term_id) != term_api_key.end()};
}

bool api_key_reaches(const common::process::Spec& cmd) {
    constexpr const char* KEY = "ANTHROPIC_API_KEY";
    // An entry in cmd.env decides alone: without a value, or with an empty one, the answer is
    // false even if the app's own environment holds a key.
    if (auto set = cmd.env.find(KEY); set != cmd.env.end()) return set->second && !set->second->empty();
    // With a cleared environment the child inherits nothing, so the app's own variable must not
    // count.
    if (cmd.clear_env) return false;
    const char* inherited = std::getenv(KEY);
    return inherited && *inherited;
}

// Reports for a terminal that remember has not seen are dropped, as there is no account to put
// them on.
void note_usage(std::string_view term_id, std::optional<double> five_hour, std::optional<std::int64_t> five_hour_resets_ms,
                std::optional<double> week, std::optional<std::int64_t> week_resets_ms, std::int64_t seen_ms) {
    auto account = account_of(term_id);
    if (!account) return;
    // 0.425 becomes 42.5 and 1.2 is capped at 100. NaN must be dropped: it compares unequal to
    // itself, so the check below would see a change on each report and write the file again.
    auto percent = [](std::optional<double> f) -> std::optional<double> {
        if (!f || !std::isfinite(*f)) return std::nullopt;
        return std::clamp(*f * 100.0, 0.0, 100.0);
    };
    const SeenUsage fresh{percent(five_hour), five_hour_resets_ms, percent(week), week_resets_ms, seen_ms};
    std::lock_guard lock(state_rmw);
    State state = load_state();
    if (auto it = state.usage.find(*account); it != state.usage.end()) {
        // seen_ms is left out of the comparison, so repeated equal reports cost no write. The
        // stored seen_ms is therefore when these values first appeared, not the latest report.
        const SeenUsage& old = it->second;
        if (old.five_hour_pct == fresh.five_hour_pct && old.week_pct == fresh.week_pct &&
            old.five_hour_resets_ms == fresh.five_hour_resets_ms && old.week_resets_ms == fresh.week_resets_ms)
            return;
    }
    // In the log, -1 stands for an unknown percentage.
    log::info(TARGET, "conso du compte vue dans la session",
              {{"term_id", term_id}, {"account", *account}, {"five_hour", fresh.five_hour_pct.value_or(-1.0)},
               {"week", fresh.week_pct.value_or(-1.0)}});
    state.usage[*account] = fresh;
    if (auto saved = save_state(state); !saved) log::warn(TARGET, "conso du compte non écrite", {{"error", saved.error()}});
}

void on_rejected(shell::Shell& shell, std::string_view term_id, std::optional<std::int64_t> resets_at_ms, const common::Clock& clock) {
    std::lock_guard lock(state_rmw);
    State state = load_state();
    // Unlike note_usage, an unknown terminal is counted as running on the machine login.
    const std::string account = account_of(term_id).value_or(std::string(MACHINE));
    const std::int64_t now = clock.now_ms();
    // A reset time that is missing or already past gives no usable end, so 30 minutes are assumed:
    // at now = 1000000, a reset of 900000 gives 2800000.
    const std::int64_t mark = resets_at_ms && *resets_at_ms > now ? *resets_at_ms : now + EXHAUSTED_FOR_MS;
    state.exhausted[account] = mark;
    // Ended marks are swept out here so they do not pile up; the new mark is later than `now` and
    // stays.
    std::erase_if(state.exhausted, [&](const auto& e) { return e.second <= now; });
    // A failed write is only logged: the windows are still told, from the state in memory.
    if (auto saved = save_state(state, clock); !saved) log::warn(TARGET, "rotation : état non écrit", {{"error", saved.error()}});
    auto [accounts, tokens] = read_accounts();
    const RotationView v = build_view(state, accounts, tokens, now);
    const AccountView* row = row_of(v, account);
    const std::string label = row ? row->label : account;
    // True when rotation is on and another account is usable now. Nothing is moved here; the
    // account is decided by pick at the next launch.
    bool switched = false;
    if (v.enabled)
        for (const auto& r : v.accounts)
            if (r.id != account && usable(r, now)) switched = true;
    log::warn(TARGET, "compte épuisé (limite atteinte)",
              {{"term_id", term_id}, {"account", account}, {"until", mark}, {"switched", switched}, {"rotation", v.enabled}});
    Ordered payload;
    payload["term_id"] = term_id;
    payload["account"] = account;
    payload["label"] = label;
    payload["until_ms"] = mark;
    payload["switched"] = switched;
    (void)shell.emit("account_exhausted", shell::ALL_WINDOWS, common::json::compact(payload));
}

void set_link_hook(LinkHook hook) {
    std::lock_guard lock(hook_mu);
    link_hook = std::move(hook);
}

// To be called while whatever the hook uses still exists, since a link thread may be in the middle
// of its run.
void shutdown() { link_threads.close(); }

shell::Result accounts_rotation_get(shell::Ctx&, const shell::Args&) { return to_json(view()); }

// Replaces all three settings at once: leaving out `order` or `chosen` clears it, while `enabled`
// is required. Arguments are checked before the state is touched, so a bad one changes nothing.
shell::Result accounts_rotation_set(shell::Ctx& ctx, const shell::Args& args) {
    const auto& raw = args.value("args");
    auto bad = [&](std::string_view detail) { return std::unexpected(shell::invalid_args("args", ctx.command, detail)); };
    auto enabled = raw.find("enabled");
    if (enabled == raw.end()) return bad("missing field `enabled`");
    if (!enabled->is_boolean()) return bad("invalid type for field `enabled`: expected a boolean");
    std::vector<std::string> order;
    if (auto it = raw.find("order"); it != raw.end()) {
        if (!it->is_array()) return bad("invalid type for field `order`: expected a sequence");
        for (const auto& id : *it) {
            if (!id.is_string()) return bad("invalid type for field `order`: expected a string");
            order.push_back(id.get<std::string>());
        }
    }
    std::optional<std::string> chosen;
    if (auto it = raw.find("chosen"); it != raw.end() && !it->is_null()) {
        if (!it->is_string()) return bad("invalid type for field `chosen`: expected a string");
        chosen = it->get<std::string>();
    }

    std::unique_lock lock(state_rmw);
    State state = load_state();
    state.enabled = enabled->get<bool>();
    std::set<std::string> known;
    // Ids are checked against the accounts that exist now, the machine login included.
    for (const auto& row : view().accounts) known.insert(row.id);
    state.order.clear();
    // Unknown ids and repeats are dropped without an error: a, a, gone, machine is saved as a,
    // machine.
    for (const auto& id : order)
        if (known.contains(id) && std::find(state.order.begin(), state.order.end(), id) == state.order.end()) state.order.push_back(id);
    // An unknown choice is saved as no choice, so the reply may differ from what was asked.
    state.chosen = chosen && known.contains(*chosen) ? chosen : std::nullopt;
    if (auto saved = save_state(state); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "comptes : réglage changé",
              {{"enabled", state.enabled}, {"order", ids_text(state.order)}, {"chosen", state.chosen.value_or("")}});
    // Runs after the save, so the link thread reads the new choice. Clearing the choice starts no
    // thread and leaves the agents where they are.
    if (state.chosen) {
        LinkHook hook;
        {
            std::lock_guard hl(hook_mu);
            // Copied so that the thread keeps its own hook even if set_link_hook replaces the
            // shared one meanwhile.
            hook = link_hook;
        }
        auto started = link_threads.start(
            [](std::string name, std::function<void(std::stop_token)> body) { return common::spawn_owned(std::move(name), std::move(body)); },
            "accounts-link-choice", [hook](std::stop_token) { if (hook) hook("compte choisi dans les réglages"); }, "the app is exiting");
        // The setting is already saved at this point, so a thread that cannot start does not fail
        // the command.
        if (!started) log::warn(TARGET, "liaison des agents non lancée", {{"error", started.error()}});
    }
    // The reply is read afresh without the lock, so it lists the full order and may already
    // include another caller's change.
    lock.unlock();
    return to_json(view());
}

} // namespace app::accounts_rotation
