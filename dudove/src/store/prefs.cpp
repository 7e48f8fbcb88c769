/*
 * Turns settings.json into typed preferences, resolves them into the models and thresholds to use,
 * and applies partial edits sent by the app. The lenient read goes from JSON straight to
 * from_root, which drops bad values one by one; the strict read puts check_structure in between
 * and refuses the whole file. A map guarded by SNAPS_MU remembers, per path, the last state that
 * passed the strict read. Only load_checked fills it, while load and quota_prefs fall back on it.
 * An update is parsed completely into Edits before the file is touched.
 */
#include "store/prefs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_memo.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/owner_tz.hpp"
#include "base/checks.hpp"
#include "base/settings_files.hpp"

namespace dudove::prefs {

namespace {

namespace log = common::log;
using SteadyTime = std::chrono::steady_clock::time_point;

// Minimum gap between two warnings of quota_prefs while a file stays unreadable: a failure 299 s
// after the last warning is silent, one at 300 s warns again. load has no such limit and warns on
// each failed read.
constexpr auto WARN_EVERY = std::chrono::seconds(300);

// What this process remembers of one settings file between strict reads.
struct Snap {
    // Written only when a strict read succeeds and kept through later failures, so it stays empty
    // until the first success.
    std::optional<Prefs> prefs; // the last readable state
    // Set by quota_prefs, not by a failed load_checked, so the "readable again" message follows
    // only a failure that quota_prefs met.
    bool unreadable = false;
    std::optional<SteadyTime> warned_at;
    // Reason of the latest failed strict read, cleared by the next success;
    // unreadable_settings_fix quotes it.
    std::optional<std::string> last_error;
};

std::mutex SNAPS_MU;
// Hold SNAPS_MU for as long as the map or a reference into it is used. Entries are created on
// first access and never removed.
std::map<fs::path, Snap>& snaps() {
    static std::map<fs::path, Snap> map;
    return map;
}

bool json_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// An explicit null counts as absent, so "quota": null passes the strict checks just like a missing
// section.
bool present(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it != obj.end() && !it->is_null();
}

// A JSON number, integer or not, as a double; the parser only yields finite ones, but a value
// built in memory might not be.
std::optional<double> finite_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// What the strict read refuses, pct_field turns into "not set": the string "80" is bad here and
// simply absent there. Neither looks at the range, so 150 passes both and is settled by
// effective_pct.
bool bad_pct_field(const Json& obj, std::string_view key) {
    return present(obj, key) && !finite_number(obj.at(std::string(key)));
}

std::optional<double> pct_field(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    return finite_number(*it);
}

ThresholdPrefs threshold_prefs(const Json& obj) { return {pct_field(obj, "week_pct"), pct_field(obj, "five_hour_pct")}; }

// Used both when reading the file and when checking the app's body, so the two accept the same
// names. Surrounding blanks are removed before the check: " Europe/Paris " is kept as
// "Europe/Paris".
std::optional<std::string> trimmed_zone(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    std::string_view name = common::text::trim(v.get_ref<const std::string&>());
    if (!proactive::owner_tz::valid_name(name)) return std::nullopt;
    return std::string(name);
}

Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Both bounds are included. 0 does not switch a limit off and 150 is not cut to 100: either one
// gives the default.
double effective_pct(std::optional<double> v, double fallback_default) {
    if (v && std::isfinite(*v) && *v >= 1.0 && *v <= 100.0) return *v;
    return fallback_default;
}

// ---- strict read ----

std::expected<void, std::string> check_structure(const Json& root) {
    if (!root.is_object()) return std::unexpected("la racine n'est pas un objet JSON { … }");
    if (present(root, "models")) {
        const Json& models = root.at("models");
        if (!models.is_object()) return std::unexpected("section « models » invalide (objet attendu)");
        if (present(models, "fallback")) {
            const Json& f = models.at("fallback");
            if (!f.is_string() || !validate_fallback(f.get_ref<const std::string&>()))
                return std::unexpected("« models.fallback » invalide (« pause » en minuscules, ou un nom de modèle)");
        }
    }
    if (auto quota = check_quota_parts(root); !quota) return std::unexpected(std::move(quota.error().text));
    return {};
}

// A missing file is a success and means defaults, whereas an empty or blank one is an error. Only
// successes enter the memo, so a broken file is read and parsed again on every call until it is
// repaired.
std::expected<Prefs, std::string> strict_parse(const fs::path& path) {
    // Read at several steps of every turn: parsed once per change of the file.
    static common::file::Memo<Prefs> memo;
    if (auto kept = memo.find(path)) return std::move(*kept);
    // Taken before the bytes are read. If the file changes in between, the result is kept under
    // the older stamp; a stamp taken afterwards would tie old content to the new file.
    const auto before = common::stamp::of(path);
    auto read = common::file::read_if_exists(path);
    if (!read) {
        log::debug("settings.json illisible (lecture vérifiée)", {{"path", path.string()}});
        return std::unexpected(fmt::format("lecture impossible ({})", common::errno_text(read.error())));
    }
    if (!*read) {
        memo.keep(path, before, Prefs{});
        return Prefs{};
    }
    const std::string& bytes = **read;
    auto parsed = common::json::parse_detailed(bytes);
    if (!parsed) {
        log::debug("settings.json invalide (lecture vérifiée)",
                   {{"line", parsed.error().line}, {"column", parsed.error().column}});
        // Tested only after the parser has failed, to replace a line and column that would tell
        // the owner nothing.
        if (json_blank(bytes)) return std::unexpected("fichier vide");
        return std::unexpected(fmt::format("JSON invalide ligne {}, colonne {}", parsed.error().line, parsed.error().column));
    }
    if (auto ok = check_structure(*parsed); !ok) {
        log::debug("settings.json refusé (lecture vérifiée)", {{"reason", ok.error()}});
        return std::unexpected(std::move(ok.error()));
    }
    Prefs prefs = from_root(*parsed);
    memo.keep(path, before, prefs);
    return prefs;
}

// ---- update ----

struct AccountEdit {
    std::string key;
    bool remove = false;                          // null: every override of the key goes
    // A null value removes that one threshold. A field missing from the body gets no pair here and
    // is left as it is in the file.
    std::vector<std::pair<std::string, Json>> set; // week_pct / five_hour_pct
};

struct Edits {
    std::vector<std::pair<std::string, Json>> models;
    std::vector<std::pair<std::string, Json>> quota;
    std::vector<AccountEdit> accounts;
    std::optional<Json> renewal_pct;
    std::optional<Json> owner_tz;

    // An account sent as {} is recorded but changes nothing, so it does not count.
    // {"quota":{"accounts":{"machine":{}}}} is therefore empty, and update answers without opening
    // the file for writing.
    bool empty() const {
        bool account_edits = std::any_of(accounts.begin(), accounts.end(),
                                         [](const AccountEdit& a) { return a.remove || !a.set.empty(); });
        return models.empty() && quota.empty() && !account_edits && !renewal_pct && !owner_tz;
    }
};

bool valid_account_key(std::string_view key) {
    // Counted in characters; a non-ASCII character is refused by the class anyway.
    if (key.empty() || key.size() > 40) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The parse functions append to edits as they go and may stop halfway on a refusal. That is
// harmless because parse_body then returns only the error and drops the partial edits.
std::expected<void, std::string> parse_models(const Json& models, Edits& edits) {
    if (!models.is_object()) return std::unexpected("models : objet attendu");
    for (const auto& [key, value] : models.items()) {
        if (key != "review" && key != "summary" && key != "fallback")
            return std::unexpected(fmt::format("models : clé inconnue {}", key));
        if (value.is_string()) {
            const std::string& name = value.get_ref<const std::string&>();
            if (key == "fallback") {
                if (auto ok = validate_fallback(name); !ok) return std::unexpected(std::move(ok.error().text));
            } else if (name == "pause") {
                // Refused here because pick would skip the word for a review or a summary, and the
                // setting would have no effect.
                return std::unexpected(fmt::format("models.{} : « pause » n'est valable que pour le modèle de secours", key));
            } else if (auto ok = store::validate_model(name); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        } else if (!value.is_null()) {
            return std::unexpected(fmt::format("models.{} : nom de modèle ou null", key));
        }
        edits.models.emplace_back(key, value);
    }
    return {};
}

std::expected<void, std::string> parse_accounts(const Json& accounts, Edits& edits) {
    if (!accounts.is_object()) return std::unexpected("quota.accounts : objet attendu");
    for (const auto& [key, value] : accounts.items()) {
        if (!valid_account_key(key))
            return std::unexpected(fmt::format("quota.accounts : abonnement invalide {}", log::quoted(key)));
        AccountEdit edit{key, false, {}};
        if (value.is_null()) {
            edit.remove = true;
        } else if (value.is_object()) {
            for (const auto& [field, pct] : value.items()) {
                if (field != "week_pct" && field != "five_hour_pct")
                    return std::unexpected(fmt::format("quota.accounts.{} : clé inconnue {}", key, field));
                auto checked = pct_value(fmt::format("quota.accounts.{}.{}", key, field), pct);
                if (!checked) return std::unexpected(std::move(checked.error().text));
                // Stores the value returned by pct_value, not the one received, so an integer 80
                // is written as a floating-point number.
                edit.set.emplace_back(field, std::move(*checked));
            }
        } else {
            return std::unexpected(fmt::format("quota.accounts.{} : objet ou null", key));
        }
        edits.accounts.push_back(std::move(edit));
    }
    return {};
}

std::expected<void, std::string> parse_quota(const Json& quota, Edits& edits) {
    if (!quota.is_object()) return std::unexpected("quota : objet attendu");
    for (const auto& [key, value] : quota.items()) {
        if (key == "week_pct" || key == "five_hour_pct") {
            auto checked = pct_value(fmt::format("quota.{}", key), value);
            if (!checked) return std::unexpected(std::move(checked.error().text));
            edits.quota.emplace_back(key, std::move(*checked));
        } else if (key == "accounts") {
            if (auto ok = parse_accounts(value, edits); !ok) return ok;
        } else {
            return std::unexpected(fmt::format("quota : clé inconnue {}", key));
        }
    }
    return {};
}

// Unknown keys are refused before any section is parsed. For the four known ones, a missing key
// means "leave as is" and null means "remove from the file", which is why the optional fields of
// Edits can hold a JSON null.
std::expected<Edits, std::string> parse_body(const Json& body) {
    if (!body.is_object()) return std::unexpected("objet JSON attendu");
    for (const auto& [key, value] : body.items())
        if (key != "models" && key != "quota" && key != "renewal_pct" && key != "owner_tz")
            return std::unexpected(fmt::format("réglage inconnu : {}", key));

    Edits edits;
    if (auto it = body.find("models"); it != body.end())
        if (auto ok = parse_models(*it, edits); !ok) return std::unexpected(std::move(ok.error()));
    if (auto it = body.find("quota"); it != body.end())
        if (auto ok = parse_quota(*it, edits); !ok) return std::unexpected(std::move(ok.error()));
    if (auto it = body.find("renewal_pct"); it != body.end()) {
        // Only a JSON integer: 50.0 is refused.
        const bool integer = it->is_number_integer() && it->get<std::int64_t>() >= 10 && it->get<std::int64_t>() <= 95;
        if (!it->is_null() && !integer) return std::unexpected("renewal_pct : entier entre 10 et 95, ou null");
        edits.renewal_pct = *it;
    }
    if (auto it = body.find("owner_tz"); it != body.end()) {
        if (it->is_null()) {
            // This fills the optional with a JSON null; it does not empty it. apply_edits then
            // sees an edit and erases the key, whereas an empty optional would leave the old zone
            // in place.
            edits.owner_tz = nullptr;
        } else if (auto zone = trimmed_zone(*it)) {
            edits.owner_tz = *zone;
        } else {
            return std::unexpected("owner_tz : nom de fuseau IANA (ex. Europe/Paris), ou null");
        }
    }
    return edits;
}

// The object under `key`, created empty when missing and replaced by an empty one when not an object.
Json& object_at(Json& parent, const std::string& key) {
    Json& v = parent[key];
    if (!v.is_object()) v = Json::object();
    return v;
}

// Undoes the object that object_at had to create when the edits put nothing in it. An object that
// was already in the file stays even if it ends up empty, so `existed` must be read before
// object_at runs.
void drop_if_new_and_empty(Json& parent, const std::string& key, bool existed) {
    if (existed) return;
    if (auto it = parent.find(key); it != parent.end() && it->is_object() && it->empty()) parent.erase(it);
}

// Works from the outside in, then cleans up from the inside out: entry, accounts, quota. Removing
// account "a" from a file without a quota section creates quota and accounts, erases nothing, then
// drops both, which leaves the root unchanged.
void apply_quota(Json& root, const Edits& edits) {
    const bool had_quota = root.contains("quota");
    // Both flags are computed before the first object_at call, which would make the sections
    // exist. The is_object test matters because a quota of another type is about to be replaced by
    // an empty object.
    const bool had_accounts = had_quota && root["quota"].is_object() && root["quota"].contains("accounts");
    Json& quota = object_at(root, "quota");
    for (const auto& [key, value] : edits.quota) put(quota, key, value);
    if (!edits.accounts.empty()) {
        Json& accounts = object_at(quota, "accounts");
        for (const auto& edit : edits.accounts) {
            if (edit.remove) {
                accounts.erase(edit.key);
                continue;
            }
            const bool had_entry = accounts.contains(edit.key);
            Json& entry = object_at(accounts, edit.key);
            for (const auto& [key, value] : edit.set) put(entry, key, value);
            drop_if_new_and_empty(accounts, edit.key, had_entry);
        }
        drop_if_new_and_empty(quota, "accounts", had_accounts);
    }
    drop_if_new_and_empty(root, "quota", had_quota);
}

std::expected<void, std::string> apply_edits(Json& root, const Edits& edits) {
    if (!edits.models.empty()) {
        const bool had_models = root.contains("models");
        Json& models = object_at(root, "models");
        for (const auto& [key, value] : edits.models) put(models, key, value);
        drop_if_new_and_empty(root, "models", had_models);
    }
    if (!edits.quota.empty() || !edits.accounts.empty()) apply_quota(root, edits);
    if (edits.renewal_pct) put(root, "renewal_pct", *edits.renewal_pct);
    if (edits.owner_tz) {
        // Logs only whether a zone is set or removed, not its name.
        log::info("[team] réglages globaux : fuseau du propriétaire", {{"set", !edits.owner_tz->is_null()}});
        put(root, "owner_tz", *edits.owner_tz);
    }
    return {};
}

} // namespace

// ---- JSON forms ----

Json to_json(const ThresholdPrefs& t) {
    return Json{{"week_pct", opt_json(t.week_pct)}, {"five_hour_pct", opt_json(t.five_hour_pct)}};
}

Json to_json(const QuotaPrefs& q) {
    Json accounts = Json::object();
    for (const auto& [key, t] : q.accounts) accounts[key] = to_json(t);
    return Json{{"week_pct", opt_json(q.week_pct)}, {"five_hour_pct", opt_json(q.five_hour_pct)}, {"accounts", accounts}};
}

Json to_json(const ModelPrefs& m) {
    return Json{{"review", opt_json(m.review)}, {"summary", opt_json(m.summary)}, {"fallback", opt_json(m.fallback)}};
}

Json to_json(const Thresholds& t) { return Json{{"week_pct", t.week_pct}, {"five_hour_pct", t.five_hour_pct}}; }

fs::path settings_path(const home::Home& home) { return telegram::config::settings_path(home); }

// ---- reads ----

Prefs from_root(const Json& root) {
    Prefs out;
    if (!root.is_object()) return out;

    if (auto it = root.find("models"); it != root.end() && it->is_object()) {
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            auto v = it->find(key);
            if (v == it->end() || !v->is_string()) return std::nullopt;
            return v->get<std::string>();
        };
        out.models = {text_of("review"), text_of("summary"), text_of("fallback")};
    } else if (it != root.end() && !it->is_null()) {
        log::warn("settings.json : section illisible — défauts", {{"section", "models"}});
    }

    if (auto it = root.find("quota"); it != root.end() && it->is_object()) {
        out.quota.week_pct = pct_field(*it, "week_pct");
        out.quota.five_hour_pct = pct_field(*it, "five_hour_pct");
        if (auto acc = it->find("accounts"); acc != it->end() && acc->is_object()) {
            for (const auto& [key, value] : acc->items()) {
                if (value.is_object()) {
                    out.quota.accounts[key] = threshold_prefs(value);
                } else {
                    log::warn("settings.json : seuils de compte illisibles — ignorés", {{"account", key}});
                }
            }
        }
    } else if (it != root.end() && !it->is_null()) {
        log::warn("settings.json : section illisible — défauts", {{"section", "quota"}});
    }

    if (auto it = root.find("renewal_pct"); it != root.end() && !it->is_null()) {
        if (auto n = finite_number(*it)) {
            // The clamp comes before the cast because converting an out-of-range double to uint8_t
            // is undefined. 72.4 gives 72, while 300 gives 255 and -5 gives 0; view then finds
            // those last two outside 10..95 and shows the default 60.
            out.renewal_pct = static_cast<std::uint8_t>(std::clamp(std::round(*n), 0.0, 255.0));
        } else {
            log::warn("settings.json : valeur illisible — défaut", {{"key", "renewal_pct"}});
        }
    }

    if (auto it = root.find("owner_tz"); it != root.end() && !it->is_null()) {
        out.owner_tz = trimmed_zone(*it);
        if (!out.owner_tz) log::warn("settings.json : fuseau du propriétaire invalide — heure de la machine");
    }
    return out;
}

// A null or missing accounts section is accepted, but a null entry inside it is not: each account
// must be an object. from_root only skips such an entry with a warning.
std::expected<void, common::Error> check_quota_parts(const Json& root) {
    if (!present(root, "quota")) return {};
    const Json& quota = root.at("quota");
    if (!quota.is_object() || bad_pct_field(quota, "week_pct") || bad_pct_field(quota, "five_hour_pct"))
        return std::unexpected(common::Error::invalid("section « quota » invalide (objet, seuils en nombres)"));
    if (!present(quota, "accounts")) return {};
    const Json& accounts = quota.at("accounts");
    const bool ok = accounts.is_object() && std::all_of(accounts.begin(), accounts.end(), [](const Json& entry) {
                        return entry.is_object() && !bad_pct_field(entry, "week_pct") &&
                               !bad_pct_field(entry, "five_hour_pct");
                    });
    if (!ok)
        return std::unexpected(
            common::Error::invalid("« quota.accounts » invalide (un objet de seuils par abonnement)"));
    return {};
}

std::optional<Prefs> last_good(const fs::path& settings) {
    std::lock_guard lock(SNAPS_MU);
    auto it = snaps().find(settings);
    if (it == snaps().end()) return std::nullopt;
    return it->second.prefs;
}

Prefs load(const home::Home& home) {
    const fs::path path = settings_path(home);
    auto bytes = common::file::read_if_exists(path);
    // A missing file is a normal state and gives the defaults, even when an earlier state is
    // remembered. Only a failed read or a root that is not a JSON object falls back on last_good.
    if (bytes && !*bytes) return Prefs{};
    std::string parse_error; // empty when the root is not an object
    if (bytes) {
        auto r = common::json::parse(**bytes);
        if (r && r->is_object()) return from_root(*r);
        if (!r) parse_error = r.error();
    }
    const auto kept = last_good(path);
    if (!bytes) {
        log::warn("réglages illisibles — dernier état lisible, sinon défauts",
                  {{"path", path.string()}, {"error", common::errno_text(bytes.error())}, {"last_good", kept.has_value()}});
    } else {
        log::warn("settings.json illisible — dernier état lisible, sinon défauts",
                  {{"path", path.string()}, {"error", parse_error}, {"last_good", kept.has_value()}});
    }
    return kept.value_or(Prefs{});
}

// The file is read before the lock is taken, so slow I/O does not hold up other users of the map.
// On failure the remembered prefs are left alone; only the reason is recorded.
std::expected<Prefs, common::Error> load_checked(const home::Home& home) {
    const fs::path path = settings_path(home);
    auto result = strict_parse(path);
    std::lock_guard lock(SNAPS_MU);
    Snap& snap = snaps()[path];
    if (!result) {
        snap.last_error = result.error();
        return std::unexpected(common::Error::unreadable(fmt::format("settings.json : {}", result.error())));
    }
    if (snap.unreadable) log::info("settings.json de nouveau lisible — réglages relus", {{"path", path.string()}});
    snap.prefs = *result;
    snap.unreadable = false;
    snap.warned_at.reset();
    snap.last_error.reset();
    return std::move(*result);
}

std::optional<Prefs> quota_prefs(const home::Home& home) {
    // Must run before the lock below: load_checked takes SNAPS_MU itself, and std::mutex cannot be
    // locked twice by the same thread.
    auto read = load_checked(home);
    if (read) return std::move(*read);

    const fs::path path = settings_path(home);
    std::lock_guard lock(SNAPS_MU);
    Snap& snap = snaps()[path];
    const bool just_unreadable = !snap.unreadable;
    snap.unreadable = true;
    const auto now = std::chrono::steady_clock::now();
    // The first failure warns at once, and so does the first one after a successful read, because
    // load_checked resets warned_at.
    if (!snap.warned_at || now - *snap.warned_at >= WARN_EVERY) {
        snap.warned_at = now;
        log::warn(snap.prefs ? "settings.json illisible — dernier état lisible gardé pour le garde-fou quota"
                             : "settings.json illisible et aucune lecture réussie depuis le démarrage — garde-fou "
                               "quota en échec fermé",
                  {{"path", path.string()}, {"error", read.error()}, {"just_unreadable", just_unreadable}});
    }
    // Empty when no strict read has succeeded in this process. Callers must treat that as
    // "unknown" and not replace it with defaults.
    return snap.prefs;
}

// With HOME set to /home/al, /home/al/x/settings.json becomes ~/x/settings.json. An unset or empty
// HOME gives the full path.
std::string settings_path_for_humans(const home::Home& home) {
    const fs::path path = settings_path(home);
    const char* env = std::getenv("HOME");
    if (!env || !*env) return path.string();
    const fs::path user_home(env);
    // A prefix by whole components: /home/al is not a prefix of /home/alice.
    auto p = path.begin();
    for (auto h = user_home.begin(); h != user_home.end(); ++h, ++p) {
        if (h->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *h) return path.string();
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return "~/" + rest.string();
}

std::string unreadable_settings_fix(const home::Home& home) {
    std::optional<std::string> last_error;
    {
        // The reason is copied inside this block so that the lock is released before the message
        // is built. It is absent if no strict read has failed since the last success, and the hint
        // then has no parenthesis.
        std::lock_guard lock(SNAPS_MU);
        if (auto it = snaps().find(settings_path(home)); it != snaps().end()) last_error = it->second.last_error;
    }
    return fmt::format("corrige `{}` à la main{} — l'app ne peut pas le réécrire tant qu'il est illisible ; ne le "
                       "supprime pas, il contient aussi la configuration Telegram",
                       settings_path_for_humans(home), last_error ? fmt::format(" ({})", *last_error) : "");
}

// ---- models and thresholds ----

std::string pick(std::string_view agent, std::string_view setting,
                 std::initializer_list<std::optional<std::string>> candidates, std::string_view fallback_default) {
    // Order is priority: models_for passes the agent's own setting first, then the global one. An
    // invalid agent setting therefore falls through to the global model before the default is
    // used.
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        if (*candidate == "pause") {
            log::warn("« pause » n'est valable que comme modèle de secours — ignoré", {{"agent", agent}, {"setting", setting}});
            continue;
        }
        if (auto ok = store::validate_model(*candidate); !ok) {
            log::warn("modèle ignoré", {{"error", ok.error()}, {"agent", agent}, {"setting", setting}});
            continue;
        }
        return *candidate;
    }
    return std::string(fallback_default);
}

ModelChoice models_for(const Prefs& prefs, const store::AgentConfig& agent) {
    ModelChoice out;
    out.model = agent.model;
    out.review = pick(agent.id, "review", {agent.review_model, prefs.models.review}, DEFAULT_MODEL);
    out.summary = pick(agent.id, "summary", {agent.summary_model, prefs.models.summary}, DEFAULT_MODEL);
    // Only one value is chosen here, unlike for reviews and summaries. If the agent names an
    // invalid fallback and the global setting is "pause", the result is the agent's model and not
    // a pause.
    const std::optional<std::string>& chosen = agent.fallback_model ? agent.fallback_model : prefs.models.fallback;
    if (!chosen) {
        out.fallback = agent.model; // the conversation keeps its model
    } else if (*chosen != "pause") {
        out.fallback = pick(agent.id, "fallback", {chosen}, agent.model);
    }
    return out;
}

// Each threshold is resolved on its own. With a global week 70 and five_hour 90, an account that
// sets only week 50 gets 50 and 90; if it sets week 150, it gets 80 and 90.
Thresholds thresholds(const QuotaPrefs& quota, std::string_view key) {
    std::optional<double> week = quota.week_pct;
    std::optional<double> five_hour = quota.five_hour_pct;
    if (auto it = quota.accounts.find(std::string(key)); it != quota.accounts.end()) {
        if (it->second.week_pct) week = it->second.week_pct;
        if (it->second.five_hour_pct) five_hour = it->second.five_hour_pct;
    }
    // An override out of range gives the built-in default, not the machine-wide value.
    return {effective_pct(week, DEFAULT_WEEK_PCT), effective_pct(five_hour, DEFAULT_FIVE_HOUR_PCT)};
}

std::string account_key(const store::AgentConfig& agent) { return agent.account.value_or(std::string(MACHINE_KEY)); }

// ---- the app's view and changes ----

Json view(const home::Home& home) {
    const Prefs p = load(home);
    // What `pick` would use: "pause" is skipped for reviews and summaries, so it is not shown as in effect.
    auto effective_model = [](const std::optional<std::string>& v) {
        return v && *v != "pause" && store::validate_model(*v) ? *v : std::string(DEFAULT_MODEL);
    };
    std::string fallback = "modèle de l'agent";
    if (p.models.fallback && (*p.models.fallback == "pause" || store::validate_model(*p.models.fallback)))
        fallback = *p.models.fallback;
    // Resolved for the machine's own account, so an override stored under "machine" shows up in
    // "effective"; overrides of other accounts do not.
    const Thresholds machine = thresholds(p.quota, MACHINE_KEY);
    const int renewal = p.renewal_pct && *p.renewal_pct >= 10 && *p.renewal_pct <= 95 ? *p.renewal_pct : DEFAULT_RENEWAL_PCT;

    Json effective = {
        {"review", effective_model(p.models.review)},
        {"summary", effective_model(p.models.summary)},
        {"fallback", fallback},
        {"week_pct", machine.week_pct},
        {"five_hour_pct", machine.five_hour_pct},
        {"renewal_pct", renewal},
    };
    Json defaults = {
        {"review", DEFAULT_MODEL},          {"summary", DEFAULT_MODEL},
        {"fallback", "modèle de l'agent"},  {"week_pct", DEFAULT_WEEK_PCT},
        {"five_hour_pct", DEFAULT_FIVE_HOUR_PCT}, {"renewal_pct", DEFAULT_RENEWAL_PCT},
    };
    return Json{
        {"models", to_json(p.models)},
        {"quota", to_json(p.quota)},
        {"renewal_pct", p.renewal_pct ? Json(static_cast<int>(*p.renewal_pct)) : Json(nullptr)},
        {"owner_tz", opt_json(p.owner_tz)},
        {"effective", effective},
        {"defaults", defaults},
    };
}

// A refused body returns before the file is touched. After a write, the answer comes from a new
// read of the file and not from the edits.
std::expected<Json, common::Error> update(const home::Home& home, const Json& body) {
    auto edits = parse_body(body);
    if (!edits) return std::unexpected(common::Error::invalid(std::move(edits.error())));
    if (edits->empty()) {
        log::debug("réglages globaux : demande sans changement, fichier non réécrit");
        return view(home);
    }
    auto written = telegram::config::edit_settings_obj(home, [&](Json& root) { return apply_edits(root, *edits); });
    if (!written) {
        log::warn("réglages globaux : écriture impossible", {{"error", written.error()}});
        return std::unexpected(common::Error::io(std::move(written.error())));
    }
    log::info(*written ? "réglages globaux modifiés par l'app" : "réglages globaux : rien ne change, fichier non réécrit");
    return view(home);
}

// The two forms matter to put: null will erase the key, a number will set it. 0.5, 101 and "80"
// are refused and not adjusted.
std::expected<Json, common::Error> pct_value(std::string_view label, const Json& value) {
    if (value.is_null()) return Json(nullptr);
    if (auto n = finite_number(value); n && *n >= 1.0 && *n <= 100.0) return Json(*n);
    return std::unexpected(common::Error::invalid(fmt::format("{} : pourcentage entre 1 et 100, ou null", label)));
}

void put(Json& obj, std::string_view key, const Json& value) {
    if (value.is_null()) {
        obj.erase(std::string(key));
        return;
    }
    obj[std::string(key)] = value;
}

// Shared by the strict read and the app's body, so a fallback accepted from the app does not later
// make the file fail check_structure. The exact word is tested first; other spellings get their
// own message.
std::expected<void, common::Error> validate_fallback(std::string_view name) {
    if (name == "pause") return {};
    // "Pause" or " pause " was meant as the pause word; say so rather than "model invalide".
    if (common::text::ascii_iequals(common::text::trim(name), "pause"))
        return std::unexpected(common::Error::invalid(
            fmt::format("modèle de secours {} : écrire « {} » en minuscules", common::log::quoted(name), "pause")));
    if (auto valid = store::validate_model(name); !valid)
        return std::unexpected(common::Error::invalid(std::move(valid.error())));
    return {};
}

} // namespace dudove::prefs
