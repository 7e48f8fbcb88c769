/*
 * Turns an AgentConfig into JSON and back, checks its values and brings old rule lists up to date.
 * Reading goes from parse_agent_json through from_value to read_value, which look at types and
 * number ranges; whether a value is acceptable is decided only by validate_config, so a record can
 * load and still be refused when written. The inner helpers hand plain texts up through TRY, and
 * the public functions wrap them as Error::invalid. The rule lists behind migrate_sensitive depend
 * on each other by position and count.
 */
#include "store/record.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/prefs.hpp"
#include "base/checks.hpp"
#include "base/host.hpp"

namespace dudove::store {

namespace {

namespace json = common::json;
namespace log = common::log;
using Json = json::Json;

template <class J>
J optional_text(const std::optional<std::string>& value) {
    return value ? J(*value) : J(nullptr);
}

// One mapping for both forms; only the key order of the object type differs.
template <class J>
J build(const AgentConfig& c) {
    J o = J::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["role"] = c.role;
    o["model"] = c.model;
    o["effort"] = optional_text<J>(c.effort);
    o["account"] = optional_text<J>(c.account);
    o["free_patterns"] = c.free_patterns;
    o["sensitive_patterns"] = c.sensitive_patterns;
    o["review_every"] = c.review_every;
    o["paused"] = c.paused;
    o["allowed_hosts"] = c.allowed_hosts;
    // An empty list leaves the key out; Reader::list accepts the missing key and does not touch
    // the field, so the record still reads back.
    if (!c.pass_hosts.empty()) o["pass_hosts"] = c.pass_hosts;
    o["review_model"] = optional_text<J>(c.review_model);
    o["summary_model"] = optional_text<J>(c.summary_model);
    o["fallback_model"] = optional_text<J>(c.fallback_model);
    o["browser_enabled"] = c.browser_enabled;
    o["browser_sites"] = c.browser_sites;
    o["chief"] = c.chief;
    o["chief_dirs"] = c.chief_dirs;
    o["atelier"] = c.atelier;
    o["avatar"] = optional_text<J>(c.avatar);
    o["work_dirs"] = c.work_dirs;
    o["work_dirs_exclude"] = c.work_dirs_exclude;
    o["deploy_sites"] = c.deploy_sites;
    o["deploy_sites_exclude"] = c.deploy_sites_exclude;
    // Written only when true, because Reader::flag skips a missing key. An unset `team` is left
    // out too, unlike the optional texts above, which become null.
    if (c.lead) o["lead"] = true;
    if (c.team) o["team"] = *c.team;
    o["created_ms"] = c.created_ms;
    return o;
}

// Readers of keys that may be missing; a present key must have the exact type.
class Reader {
public:
    // Keeps a reference, so the JSON object must outlive the reader.
    explicit Reader(const Json& obj) : obj_(obj) {}

    bool has(std::string_view key) const { return obj_.contains(key); }

    std::expected<void, std::string> text(std::string_view key, std::string& out) const {
        auto v = json::get_string(obj_, key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }

    std::expected<void, std::string> optional_text(std::string_view key, std::optional<std::string>& out) const {
        auto v = json::get_opt_string(obj_, key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }

    std::expected<void, std::string> flag(std::string_view key, bool& out) const {
        if (!has(key)) return {};
        auto v = json::get_bool(obj_, key);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    }

    // A missing key leaves `out` as the caller set it, while a present array replaces it whole:
    // `[]` gives an empty list, not the default. A null in place of the array is refused.
    std::expected<void, std::string> list(std::string_view key, std::vector<std::string>& out) const {
        auto it = obj_.find(key);
        if (it == obj_.end()) return {};
        auto wrong = [&] { return std::unexpected(fmt::format("invalid type for field `{}`: expected an array of strings", key)); };
        if (!it->is_array()) return wrong();
        out.clear();
        out.reserve(it->size());
        for (const Json& item : *it) {
            if (!item.is_string()) return wrong();
            out.push_back(item.get<std::string>());
        }
        return {};
    }

private:
    const Json& obj_;
};

// Leaves the enclosing function with the error text, so that function must itself return a
// std::expected that takes it. The do/while makes it a single statement, usable as the body of the
// `for` in check_config.
#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error()));                                     \
    } while (0)

// Earlier default lists, recognised only to be replaced.
const std::vector<std::string>& earlier_default_23() {
    static const std::vector<std::string> rules = [] {
        std::vector<std::string> r{"Bash(sudo *)",       "Bash(doas *)",          "Bash(claude *)",
                                   "Bash(git clean*)",   "Bash(dropdb *)",        "Bash(dropuser *)",
                                   "Bash(*DROP DATABASE*)", "Bash(*DROP TABLE*)", "Bash(*TRUNCATE TABLE*)"};
        // Nine old Bash rules and the current list from index 10 on, its 14 mcp rules, make 23.
        // The 10 is the number of Bash rules that open default_sensitive(); adding one there
        // without moving the offset changes this list, and stored copies stop matching.
        auto current = default_sensitive();
        r.insert(r.end(), current.begin() + 10, current.end());
        return r;
    }();
    return rules;
}

// Six old Bash rules and the same 14-rule tail make 20, so the offset here follows
// default_sensitive() too.
const std::vector<std::string>& earlier_default_20() {
    static const std::vector<std::string> rules = [] {
        std::vector<std::string> r{"Bash(sudo *)",       "Bash(doas *)",       "Bash(*DROP DATABASE*)",
                                   "Bash(*DROP TABLE*)", "Bash(*drop database*)", "Bash(*drop table*)"};
        auto current = default_sensitive();
        r.insert(r.end(), current.begin() + 10, current.end());
        return r;
    }();
    return rules;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An absent model passes. "pause" is caught before validate_model so that the message can name the
// key; fallback_model takes another path, through prefs::validate_fallback.
std::expected<void, std::string> check_side_model(std::string_view key, const std::optional<std::string>& model) {
    if (!model) return {};
    if (*model == "pause") return std::unexpected(fmt::format("{} : « pause » n'est valable que pour fallback_model", key));
    return validate_model(*model);
}

} // namespace

std::string to_agent_json(const AgentConfig& config) { return json::pretty(build<json::Ordered>(config)); }

Json to_value(const AgentConfig& config) { return build<Json>(config); }

namespace {

// The reader and the checks below speak in texts; across the boundary their refusal is invalid.
std::expected<AgentConfig, std::string> read_value(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
    Reader r(value);
    AgentConfig c;
    // Set before the keys are read, so a record without the key gets the current defaults; a
    // present list, even an empty one, overwrites them.
    c.sensitive_patterns = default_sensitive();
    TRY(r.text("id", c.id));
    TRY(r.text("name", c.name));
    TRY(r.text("role", c.role));
    TRY(r.text("model", c.model));
    TRY(r.optional_text("effort", c.effort));
    TRY(r.optional_text("account", c.account));
    TRY(r.list("free_patterns", c.free_patterns));
    TRY(r.list("sensitive_patterns", c.sensitive_patterns));
    if (r.has("review_every")) {
        // The upper bound keeps the cast below from losing bits. Zero is within these bounds and
        // is refused only by check_config.
        auto v = json::get_int(value, "review_every", 0, UINT32_MAX);
        if (!v) return std::unexpected(v.error());
        c.review_every = static_cast<std::uint32_t>(*v);
    }
    TRY(r.flag("paused", c.paused));
    TRY(r.list("allowed_hosts", c.allowed_hosts));
    TRY(r.list("pass_hosts", c.pass_hosts));
    TRY(r.optional_text("review_model", c.review_model));
    TRY(r.optional_text("summary_model", c.summary_model));
    TRY(r.optional_text("fallback_model", c.fallback_model));
    TRY(r.flag("browser_enabled", c.browser_enabled));
    TRY(r.list("browser_sites", c.browser_sites));
    TRY(r.flag("chief", c.chief));
    TRY(r.list("chief_dirs", c.chief_dirs));
    TRY(r.flag("atelier", c.atelier));
    TRY(r.optional_text("avatar", c.avatar));
    TRY(r.list("work_dirs", c.work_dirs));
    TRY(r.list("work_dirs_exclude", c.work_dirs_exclude));
    TRY(r.list("deploy_sites", c.deploy_sites));
    TRY(r.list("deploy_sites_exclude", c.deploy_sites_exclude));
    TRY(r.flag("lead", c.lead));
    TRY(r.optional_text("team", c.team));
    auto created = json::get_int(value, "created_ms");
    if (!created) return std::unexpected(created.error());
    c.created_ms = *created;
    return c;
}

} // namespace

std::expected<AgentConfig, common::Error> from_value(const Json& value) {
    auto read = read_value(value);
    if (!read) return std::unexpected(common::Error::invalid(std::move(read.error())));
    return std::move(*read);
}

std::expected<AgentConfig, common::Error> parse_agent_json(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::unexpected(common::Error::invalid(std::move(value.error())));
    return from_value(*value);
}

namespace {

// Stops at the first refusal, so the order of the checks decides which message comes back. It also
// looks at the disk: a record that passed before is refused once its account folder is gone.
std::expected<void, std::string> check_config(const home::Home& home, const AgentConfig& c) {
    if (!valid_agent_id(c.id)) return std::unexpected(invalid_id_message(c.id));
    // Emptiness is judged on the trimmed name but length on the name as given: three spaces are
    // refused as empty, and 80 letters followed by one space count as 81.
    if (common::text::trim(c.name).empty() || common::text::scalar_count(c.name) > 80)
        return std::unexpected(std::string("name : 1 à 80 caractères"));
    TRY(validate_model(c.model));
    if (c.effort) {
        static constexpr std::array<std::string_view, 6> efforts{"low", "medium", "high", "xhigh", "max", "ultracode"};
        if (std::find(efforts.begin(), efforts.end(), *c.effort) == efforts.end())
            return std::unexpected(
                fmt::format("effort invalide: {} (low|medium|high|xhigh|max|ultracode)", log::quoted(*c.effort)));
    }
    if (c.review_every < 1) return std::unexpected(std::string("review_every doit être ≥ 1"));
    if (c.account) {
        if (!accounts::valid_id(*c.account))
            return std::unexpected(fmt::format("account invalide: {} (slug [a-z0-9-]{{1,40}})", log::quoted(*c.account)));
        // With an error_code the lookup does not throw; a folder that cannot be examined counts as
        // missing.
        std::error_code ec;
        if (!std::filesystem::is_directory(home.root / "accounts" / *c.account, ec))
            return std::unexpected(
                fmt::format("account {} : dossier accounts/{} introuvable", log::quoted(*c.account), *c.account));
    }
    for (const std::string& host : c.allowed_hosts) TRY(base::host::validate_host(host));
    TRY(check_side_model("review_model", c.review_model));
    TRY(check_side_model("summary_model", c.summary_model));
    if (c.fallback_model) {
        if (auto r = prefs::validate_fallback(*c.fallback_model); !r)
            return std::unexpected(fmt::format("fallback_model : {}", r.error()));
    }
    return {};
}

} // namespace

std::expected<void, common::Error> validate_config(const home::Home& home, const AgentConfig& c) {
    if (auto checked = check_config(home, c); !checked)
        return std::unexpected(common::Error::invalid(std::move(checked.error())));
    return {};
}

// Ten Bash rules come first, then 14 mcp rules; the earlier_default functions cut the list at
// index 10. If the contents change, agents that stored the present 24 rules are migrated only if
// that list is added to those migrate_sensitive recognises.
std::vector<std::string> default_sensitive() {
    return {"Bash(sudo *)",      "Bash(doas *)",         "Bash(dropdb *)",       "Bash(dropuser *)",
            "Bash(*DROP DATABASE*)", "Bash(*DROP TABLE*)", "Bash(*TRUNCATE TABLE*)", "Bash(*drop database*)",
            "Bash(*drop table*)", "Bash(*truncate table*)", "mcp__*send*",          "mcp__*pay*",
            "mcp__*purchase*",   "mcp__*checkout*",      "mcp__*charge*",        "mcp__*refund*",
            "mcp__*transfer*",   "mcp__*delete*",        "mcp__*remove*",        "mcp__*destroy*",
            "mcp__*secret*",     "mcp__*password*",      "mcp__*credential*",    "mcp__*permission*"};
}

// The first 13 entries are the ones migrate_sensitive requires before it treats a list as old. The
// last two need not be present, but are dropped like the others. A new entry among the first 13
// would shift that boundary.
std::vector<std::string> legacy_sensitive() {
    return {"Bash(git push*)", "Bash(sudo *)", "Bash(rm *)",   "Bash(npm install -g*)", "Bash(npm i -g*)",
            "Bash(brew install*)", "Bash(pip install*)", "Bash(curl *)", "Bash(ssh *)", "Bash(scp *)",
            "mcp__*send*",     "mcp__*pay*",   "mcp__*delete*", "Bash(ln *)",         "Bash(claude *)"};
}

// Returns true only when `rules` was replaced, which tells get to try a write. The result holds
// the 24 current rules and no `Bash(git push*)`, so a second pass changes nothing and returns
// false.
bool migrate_sensitive(std::vector<std::string>& rules) {
    // The comparison is exact, order included: a list with one rule added or removed by hand does
    // not match here.
    if (rules == earlier_default_23() || rules == earlier_default_20()) {
        rules = default_sensitive();
        return true;
    }
    const std::vector<std::string> legacy = legacy_sensitive();
    constexpr std::size_t detection_rules = 13;
    // All 13 must be there, in any order. If one was removed by hand, say `Bash(curl *)`, the list
    // is left as it is.
    for (std::size_t i = 0; i < detection_rules; ++i)
        if (!contains(rules, legacy[i])) return false;
    std::vector<std::string> migrated = default_sensitive();
    const std::vector<std::string> current = migrated;
    // Rules that belong to neither list are carried over after the defaults. The 15 old rules plus
    // `Bash(docker *)` give 24 + 1 = 25: `Bash(curl *)` disappears, and `mcp__*pay*` stays once,
    // from the current list.
    for (const std::string& rule : rules)
        if (!contains(legacy, rule) && !contains(current, rule)) migrated.push_back(rule);
    rules = std::move(migrated);
    return true;
}

} // namespace dudove::store
