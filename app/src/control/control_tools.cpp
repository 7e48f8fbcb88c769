#include "control/control_tools.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"
#include "control/control_requests.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "relay/proxy.hpp"

namespace app::control::tools {

namespace {

constexpr std::string_view TARGET = "kestrune::agents::control";
constexpr auto LIMIT = std::chrono::seconds(30);

namespace text = common::text;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Control characters and those that hide text or turn its direction.
bool refused_char(char32_t c) {
    if (is_control(c)) return true;
    switch (c) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x3164:
    case 0xFEFF: case 0xFFA0: case 0x110BD: case 0x110CD: case 0xE0001:
        return true;
    default: break;
    }
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0600, 0x0605},   {0x0890, 0x0891},   {0x115F, 0x1160},   {0x180B, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFE00, 0xFE0F},   {0xFFF9, 0xFFFB},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (auto [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
    return false;
}

const Json& at(const Json& v, std::string_view key) {
    static const Json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

std::string string_or_empty(const Json& v, std::string_view key) {
    const Json& x = at(v, key);
    return x.is_string() ? x.get<std::string>() : std::string();
}

constexpr std::string_view SECRET_REFUSED =
    "secret refusé : un secret ne passe jamais par Claude. Bot Telegram : le propriétaire colle son jeton dans Agents › "
    "l'agent › Bot Telegram ; code de connexion d'un abonnement : Agents › Abonnements ; jeton GitHub : Réglages de "
    "l'app.";

const std::vector<std::string_view> CREATE_KEYS = {"machine", "name", "persona", "soul", "role", "model", "account"};
const std::vector<std::string_view> RECORD_KEYS = {"name", "role", "model", "effort", "account", "review_model",
                                                   "summary_model", "fallback_model", "review_every", "free_patterns",
                                                   "sensitive_patterns", "allowed_hosts", "paused"};
const std::vector<std::string_view> AUTONOMY_KEYS = {"work_dirs", "work_dirs_exclude", "deploy_sites",
                                                     "deploy_sites_exclude"};

std::vector<std::string_view> update_keys() {
    std::vector<std::string_view> keys = RECORD_KEYS;
    keys.insert(keys.end(), {"soul", "memory", "user_memory", "browser_enabled"});
    keys.insert(keys.end(), AUTONOMY_KEYS.begin(), AUTONOMY_KEYS.end());
    return keys;
}

bool secret_key(std::string_view key) {
    const std::string k = text::ascii_lower(key);
    return k == "bot" || k == "code" || k == "github" || k == "telegram" || k == "password" || k == "login_code";
}

Result<std::optional<std::string>> machine_arg(const Json& args) { return opt_str(args, "machine"); }

std::string machine_name(const std::optional<std::string>& m) { return link::remote::machine_id(m); }

// The vendor's login domains, a setting kept here.
constexpr std::string_view LOGIN_DOMAINS[] = {"claude.ai", "anthropic.com", "claude.com"};

} // namespace

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    for (char c : s) {
        if (out.size() >= max) break;
        if (c >= '!' && c <= '~') out.push_back(c);
    }
    return out;
}

std::string no_controls(std::string_view s, std::size_t max) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < s.size() && kept < max;) {
        const char32_t c = text::next_scalar(s, pos);
        if (is_control(c)) continue;
        text::append_utf8(out, c);
        ++kept;
    }
    return out;
}

Result<std::optional<std::string>> opt_str(const Json& args, std::string_view key) {
    const Json& v = at(args, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return std::unexpected(common::Error::invalid(fmt::format("{} : texte attendu", key)));
    if (blank(v.get_ref<const std::string&>())) return std::nullopt;
    return v.get<std::string>();
}

Result<std::string> req_str(const Json& args, std::string_view key) {
    const Json& v = at(args, key);
    if (!v.is_null() && !v.is_string()) return std::unexpected(common::Error::invalid(fmt::format("{} : texte attendu", key)));
    if (v.is_null() || blank(v.get_ref<const std::string&>())) return std::unexpected(common::Error::invalid(fmt::format("{} requis", key)));
    return v.get<std::string>();
}

Result<std::optional<bool>> opt_bool(const Json& args, std::string_view key) {
    const Json& v = at(args, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) return std::unexpected(common::Error::invalid(fmt::format("{} : true ou false attendu", key)));
    return v.get<bool>();
}

Result<bool> req_bool(const Json& args, std::string_view key, std::string_view yes, std::string_view no) {
    auto v = opt_bool(args, key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(common::Error::invalid(fmt::format("{} : true ({}) ou false ({}) requis", key, yes, no)));
    return **v;
}

Result<std::optional<std::int64_t>> opt_int(const Json& args, std::string_view key, std::int64_t min, std::int64_t max) {
    const Json& v = at(args, key);
    if (v.is_null()) return std::nullopt;
    const bool whole = v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    if (!whole || v.get<std::int64_t>() < min || v.get<std::int64_t>() > max)
        return std::unexpected(common::Error::invalid(fmt::format("{} : nombre entier de {} à {} attendu", key, min, max)));
    return v.get<std::int64_t>();
}

Result<void> seg(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (ok) return {};
    return std::unexpected(common::Error::invalid(fmt::format("identifiant d'agent invalide : {}", printable(id, 64))));
}

Result<void> visible(std::string_view key, std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        if (!refused_char(text::next_scalar(s, pos))) continue;
        log::warn(TARGET, "texte d'agent refusé : caractère invisible ou de contrôle", {{"field", key}});
        return std::unexpected(common::Error::invalid(fmt::format(
            "{} : caractère invisible ou de contrôle refusé (retour à la ligne, espace de largeur nulle, sens d'écriture…)",
            key)));
    }
    return {};
}

Result<void> only_keys(const Json& value, const std::vector<std::string_view>& allowed) {
    if (!value.is_object()) return {};
    std::vector<std::string> refused;
    bool persona = false;
    for (const auto& [key, _] : value.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        if (key == "persona") persona = true;
        refused.push_back(key);
    }
    if (refused.empty()) return {};
    log::warn(TARGET, "réglages d'agent refusés à Claude (hors de la liste permise)", {{"refused", refused.size()}});
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < refused.size() && i < 5; ++i) shown.push_back(printable(refused[i], 32));
    if (refused.size() > 5) shown.emplace_back("…");
    std::vector<std::string> accepted(allowed.begin(), allowed.end());
    return std::unexpected(common::Error::invalid(fmt::format("réglages refusés : {} — clés acceptées : {}{}", text::join(shown, ", "),
                                       text::join(accepted, ", "),
                                       persona ? " ; l'âme se change avec la clé soul" : "")));
}

Result<Json> dudove(const link::ApiReply& reply) {
    if (reply.status >= 200 && reply.status <= 299) return reply.body;
    const Json& err = at(reply.body, "error");
    const std::string raw = err.is_string() ? err.get<std::string>() : reply.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::unexpected(common::Error{common::kind_of_status(reply.status),
                                         fmt::format("dudove répond {} : {}", reply.status, no_controls(raw, 500))});
}

Result<link::ApiReply> call(const link::remote::Ctx& ctx, const std::optional<std::string>& machine, std::string_view method,
                      std::string_view path, const std::optional<Json>& body, std::chrono::milliseconds limit) {
    auto reply = relay::proxy::webview_request(ctx, machine, method, path, body, limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply);
}

Result<Json> call_ok(const link::remote::Ctx& ctx, const std::optional<std::string>& machine, std::string_view method,
                     std::string_view path, const std::optional<Json>& body, std::chrono::milliseconds limit) {
    auto reply = call(ctx, machine, method, path, body, limit);
    if (!reply) return std::unexpected(reply.error());
    return dudove(*reply);
}

// ---- Agent records ----

Result<Json> agent_create(const Deps& deps, const Json& args) {
    if (args.is_object())
        if (auto ok = only_keys(args, CREATE_KEYS); !ok) return std::unexpected(ok.error());
    auto machine = machine_arg(args);
    if (!machine) return std::unexpected(machine.error());
    auto name = req_str(args, "name");
    if (!name) return std::unexpected(name.error());
    if (auto ok = visible("name", *name); !ok) return std::unexpected(ok.error());
    auto role = opt_str(args, "role");
    if (!role) return std::unexpected(role.error());
    if (*role)
        if (auto ok = visible("role", **role); !ok) return std::unexpected(ok.error());
    Json body{{"name", std::string(text::trim(*name))}, {"role", role->value_or("")}};
    auto persona = opt_str(args, "persona");
    if (!persona) return std::unexpected(persona.error());
    auto soul = opt_str(args, "soul");
    if (!soul) return std::unexpected(soul.error());
    if (*persona && *soul) return std::unexpected(common::Error::invalid("persona et soul : un seul des deux"));
    if (*persona) body["soul"] = **persona;
    if (*soul) body["soul"] = **soul;
    auto model = opt_str(args, "model");
    if (!model) return std::unexpected(model.error());
    if (*model) body["model"] = **model;
    auto account = opt_str(args, "account");
    if (!account) return std::unexpected(account.error());
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    auto created = call_ok(*ctx, *machine, "POST", "/agents", body, LIMIT);
    if (!created) return created;
    const std::string id = string_or_empty(*created, "id");
    log::info(TARGET, "agent créé par Claude", {{"machine", machine_name(*machine)}, {"agent", id}});
    if (!*account) return created;
    if (auto ok = seg(id); !ok) return std::unexpected(ok.error());
    auto patched = call_ok(*ctx, *machine, "PATCH", fmt::format("/agents/{}", id), Json{{"account", **account}}, LIMIT);
    if (patched) return patched;
    return Json{{"account_error", patched.error().text}, {"agent", *created}};
}

Result<Json> agent_update(const Deps& deps, const Json& args) {
    auto machine = machine_arg(args);
    if (!machine) return std::unexpected(machine.error());
    auto id = req_str(args, "id");
    if (!id) return std::unexpected(id.error());
    const Json& changes = at(args, "changes");
    if (!changes.is_object() || changes.empty()) return std::unexpected(common::Error::invalid("changes : objet non vide attendu"));
    for (const auto& [key, _] : changes.items())
        if (secret_key(key)) {
            log::warn(TARGET, "réglage d'agent refusé : secret (se colle par le propriétaire dans l'app)");
            return std::unexpected(common::Error::forbidden(std::string(SECRET_REFUSED)));
        }
    if (auto ok = only_keys(changes, update_keys()); !ok) return std::unexpected(ok.error());
    for (const char* key : {"name", "role"})
        if (changes.contains(key) && changes[key].is_string())
            if (auto ok = visible(key, changes[key].get_ref<const std::string&>()); !ok) return std::unexpected(ok.error());
    if (auto ok = seg(*id); !ok) return std::unexpected(ok.error());
    const std::string path = fmt::format("/agents/{}", *id);
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    const std::string where = machine_name(*machine);

    Json kept = Json::object();
    Json record = Json::object();
    for (std::string_view k : RECORD_KEYS)
        if (changes.contains(k)) record[std::string(k)] = changes[std::string(k)];
    if (!record.empty()) {
        auto r = call_ok(*ctx, *machine, "PATCH", path, record, LIMIT);
        if (!r) return r;
        kept["agent"] = *r;
        std::vector<std::string> keys;
        for (const auto& [k, _] : record.items()) keys.push_back(k);
        log::info(TARGET, "[session-owner] agent réglé par Claude",
                  {{"machine", where}, {"agent", *id}, {"keys", text::join(keys, ",")}});
    }
    if (changes.contains("soul")) {
        auto soul = req_str(changes, "soul");
        if (!soul) return std::unexpected(soul.error());
        auto r = call_ok(*ctx, *machine, "PUT", path + "/soul", Json{{"text", *soul}}, LIMIT);
        if (!r) return r;
        kept["soul"] = *r;
        log::info(TARGET, "[session-owner] âme de l'agent remplacée par Claude",
                  {{"machine", where}, {"agent", *id}, {"chars", text::scalar_count(*soul)}});
    }
    for (auto [key, target] : {std::pair<const char*, const char*>{"memory", "memory"}, {"user_memory", "user"}}) {
        if (!changes.contains(key)) continue;
        const Json& v = changes[key];
        if (!v.is_string()) return std::unexpected(common::Error::invalid(fmt::format("{} : texte attendu (entrées séparées par une ligne « § »)", key)));
        auto r = call_ok(*ctx, *machine, "PUT", path + "/memory", Json{{"target", target}, {"text", v}}, LIMIT);
        if (!r) return r;
        kept[key] = *r;
        log::info(TARGET, "[session-owner] mémoire de l'agent remplacée par Claude",
                  {{"machine", where}, {"agent", *id}, {"target", target}, {"chars", text::scalar_count(v.get_ref<const std::string&>())}});
    }
    if (changes.contains("browser_enabled")) {
        auto on = req_bool(changes, "browser_enabled", "activer", "couper");
        if (!on) return std::unexpected(on.error());
        auto r = call_ok(*ctx, *machine, "PATCH", path + "/browser", Json{{"enabled", *on}}, LIMIT);
        if (!r) return r;
        kept["browser"] = *r;
        log::info(TARGET, "[session-owner] navigateur de l'agent réglé par Claude",
                  {{"machine", where}, {"agent", *id}, {"on", *on}});
    }
    Json autonomy = Json::object();
    for (std::string_view k : AUTONOMY_KEYS)
        if (changes.contains(k)) autonomy[std::string(k)] = changes[std::string(k)];
    if (!autonomy.empty()) {
        auto r = call_ok(*ctx, *machine, "PUT", path + "/autonomy", autonomy, LIMIT);
        if (!r) return r;
        kept["autonomy"] = *r;
        std::vector<std::string> keys;
        for (const auto& [k, _] : autonomy.items()) keys.push_back(k);
        log::info(TARGET, "[session-owner] autonomie de l'agent réglée par Claude",
                  {{"machine", where}, {"agent", *id}, {"keys", text::join(keys, ",")}});
    }
    if (kept.size() == 1) return kept.begin().value();
    return kept;
}

// ---- Account login ----

bool login_url_ok(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() == scheme.size()) return false;
    for (std::size_t pos = 0; pos < url.size();) {
        const char32_t c = text::next_scalar(url, pos);
        if (is_control(c) || text::is_white_space(c)) return false;
    }
    std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    for (std::string_view domain : LOGIN_DOMAINS) {
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') return true;
    }
    return false;
}

Result<Json> account_login(const Deps& deps, const Json& args) {
    auto machine = machine_arg(args);
    if (!machine) return std::unexpected(machine.error());
    auto given = opt_str(args, "label");
    if (!given) return std::unexpected(given.error());
    const std::string label = given->value_or("Claude");
    if (auto ok = visible("label", label); !ok) return std::unexpected(ok.error());
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    const std::string where = machine_name(*machine);
    auto list = call_ok(*ctx, *machine, "GET", "/accounts", std::nullopt, LIMIT);
    if (!list) return list;
    if (!list->is_array()) {
        log::warn(TARGET, "abonnement refusé à Claude : liste des abonnements illisible", {{"machine", where}});
        return std::unexpected(common::Error::upstream("liste des abonnements illisible : aucun abonnement ajouté ; réessaie, ou le "
                                           "propriétaire l'ajoute dans Agents › Abonnements"));
    }
    const auto added = static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [](const Json& e) {
        const Json& kind = at(e, "kind");
        const Json& id = at(e, "id");
        return !(kind.is_string() && kind == "machine") && !(id.is_string() && id == "machine");
    }));
    if (added >= 10) {
        log::warn(TARGET, "abonnement refusé à Claude : plafond atteint", {{"machine", where}, {"added", added}});
        return std::unexpected(common::Error::too_many(fmt::format(
            "{} abonnements déjà sur cette machine : Claude n'en ajoute plus au-delà de {} ; réutilise un abonnement "
            "existant (agents_status) ou demande au propriétaire d'en retirer dans Agents › Abonnements",
            added, 10)));
    }
    auto created = call_ok(*ctx, *machine, "POST", "/accounts", Json{{"label", label}, {"method", "login"}}, LIMIT);
    if (!created) return created;
    const Json& account_id = at(at(*created, "account"), "id");
    if (!account_id.is_string()) return std::unexpected(common::Error::upstream("dudove : abonnement créé sans identifiant"));
    const std::string id = account_id.get<std::string>();
    log::info(TARGET, "connexion d'abonnement lancée par Claude", {{"machine", where}, {"account", id}});
    Json flow = at(*created, "login");
    const auto deadline = std::chrono::steady_clock::now() + deps.login_wait;
    const auto poll = std::min<std::chrono::milliseconds>(deps.login_wait, deps.timing.login_poll);
    auto answer = [&](bool opened, std::string_view next) {
        const Json& state = at(flow, "state");
        return Json{{"account", id}, {"link_opened", opened}, {"next", next}, {"state", state}};
    };
    for (;;) {
        if (const Json& state = at(flow, "state"); state.is_string() && state == "failed") {
            const Json& err = at(flow, "error");
            return std::unexpected(common::Error::upstream(fmt::format("connexion de l'abonnement {} en échec : {}", id,
                                               no_controls(err.is_string() ? err.get<std::string>() : "échec", 300))));
        }
        if (const Json& url = at(flow, "url"); url.is_string()) {
            if (!login_url_ok(url.get_ref<const std::string&>())) {
                log::warn(TARGET, "lien de connexion refusé (forme inattendue) : non ouvert", {{"account", id}});
                return std::unexpected(common::Error::upstream("lien de connexion de forme inattendue : non ouvert ; le propriétaire "
                                                   "peut le voir dans Agents › Abonnements"));
            }
            std::expected<void, common::Error> opened = std::unexpected(common::Error::io("aucun navigateur"));
            if (deps.open_url) opened = deps.open_url(url.get<std::string>());
            if (!opened) log::warn(TARGET, "lien de connexion non ouvert", {{"account", id}, {"error", opened.error()}});
            return answer(opened.has_value(), "Le propriétaire se connecte dans le navigateur puis tape le code dans "
                                              "Agents › Abonnements (le code ne passe jamais par Claude).");
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return answer(false, "Lien pas encore prêt : il apparaîtra dans Agents › Abonnements, où le propriétaire "
                                 "termine la connexion.");
        if (!common::wait_unless_stopped(deps.stop, poll))
            return answer(false, "Lien pas encore prêt : il apparaîtra dans Agents › Abonnements, où le propriétaire "
                                 "termine la connexion.");
        auto again = call_ok(*ctx, *machine, "GET", "/accounts", std::nullopt, LIMIT);
        if (!again) return again;
        flow = Json();
        if (again->is_array())
            for (const Json& e : *again)
                if (const Json& eid = at(e, "id"); eid.is_string() && eid == id) {
                    flow = at(e, "login");
                    break;
                }
    }
}

// ---- Machines ----

Result<Json> vps_add(const Deps& deps, const Json& args) {
    auto host = req_str(args, "host");
    if (!host) return std::unexpected(host.error());
    auto given = opt_str(args, "label");
    if (!given) return std::unexpected(given.error());
    const std::string trimmed_host(text::trim(*host));
    const std::string label = given->value_or(trimmed_host);
    if (auto ok = visible("label", label); !ok) return std::unexpected(ok.error());
    auto key = opt_str(args, "identity_file");
    if (!key) return std::unexpected(key.error());
    std::optional<std::string> registered_key;
    if (*key) {
        constexpr std::string_view KEY_REFUSED =
            "identity_file : seulement une clé dans ~/.ssh/ (sinon le propriétaire l'ajoute dans l'app)";
        auto home = common::user_home::home_dir();
        if (!home) return std::unexpected(common::Error::not_found("dossier personnel introuvable"));
        std::error_code ec1, ec2;
        const fs::path canon = fs::canonical(fs::path(**key), ec1);
        const fs::path ssh_dir = fs::canonical(fs::path(*home) / ".ssh", ec2);
        if (ec1 || ec2) return std::unexpected(common::Error::forbidden(std::string(KEY_REFUSED)));
        auto mismatch = std::mismatch(ssh_dir.begin(), ssh_dir.end(), canon.begin(), canon.end());
        std::error_code ec3;
        const bool inside = mismatch.first == ssh_dir.end() && canon != ssh_dir;
        if (!inside || !fs::is_regular_file(canon, ec3)) {
            log::warn(TARGET, "clé ssh hors de ~/.ssh refusée à Claude");
            return std::unexpected(common::Error::forbidden(std::string(KEY_REFUSED)));
        }
        registered_key = canon.native();
    }
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    auto added = link::machines::add(ctx->machines_path, trimmed_host, label, registered_key, common::SystemClock::instance().now_ms());
    if (!added) return std::unexpected(std::move(added.error()));
    log::info(TARGET, "VPS ajouté par Claude (rien n'est lancé dessus)", {{"machine", added->id}});
    return Json{{"machine", Json::parse(link::machines::to_json(*added).dump())},
                {"next", "agents_vps_check pour vérifier le VPS et préparer son installation"}};
}

Result<Json> vps_check(const Deps& deps, const Json& args) {
    auto machine = req_str(args, "machine");
    if (!machine) return std::unexpected(machine.error());
    if (*machine == "local")
        return std::unexpected(common::Error::invalid(
            fmt::format("{} ne se vérifie pas ainsi : agents_vps_check vise un VPS ajouté", link::remote::machine_label("local"))));
    bool opts[4];
    const std::pair<std::string_view, bool> keys[] = {
        {"install_claude", true}, {"install_sandbox", false}, {"install_voice", true}, {"install_browser", false}};
    for (int i = 0; i < 4; ++i) {
        auto v = opt_bool(args, keys[i].first);
        if (!v) return std::unexpected(v.error());
        opts[i] = v->value_or(keys[i].second);
    }
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (!deps.installer || !deps.runner) return std::unexpected(common::Error::conflict("installation de dudove indisponible dans cette app"));
    auto prepared = deps.installer->prepare(*deps.runner, *ctx, *machine, std::nullopt, opts[0], opts[1], opts[2], opts[3],
                                            deps.resource_dir);
    if (!prepared) return std::unexpected(prepared.error());
    Json report = prepared->view.is_object() ? prepared->view : Json::object();
    report["commands"] = prepared->plan ? Json(control_requests::plan_text(prepared->plan->steps)) : Json();
    report["ready"] = prepared->plan.has_value();
    report["note"] = "Rien n'a été lancé. L'exécution se demande avec agents_vps_install : elle attend le clic du propriétaire.";
    return report;
}

Result<Json> bot_move(const Deps& deps, const Json& args) {
    auto from_machine = opt_str(args, "from_machine");
    if (!from_machine) return std::unexpected(from_machine.error());
    auto to_machine = opt_str(args, "to_machine");
    if (!to_machine) return std::unexpected(to_machine.error());
    auto from_agent = req_str(args, "from_agent");
    if (!from_agent) return std::unexpected(from_agent.error());
    auto to_agent = req_str(args, "to_agent");
    if (!to_agent) return std::unexpected(to_agent.error());
    if (auto ok = seg(*from_agent); !ok) return std::unexpected(ok.error());
    if (auto ok = seg(*to_agent); !ok) return std::unexpected(ok.error());
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (!deps.move_bot) return std::unexpected(common::Error::conflict("déplacement de bot indisponible dans cette app"));
    auto moved = deps.move_bot(*ctx, *from_machine, *from_agent, *to_machine, *to_agent);
    if (!moved) return moved;
    log::info(TARGET, "bot déplacé par Claude", {{"from", machine_name(*from_machine)}, {"to", machine_name(*to_machine)}});
    return moved;
}

Result<Json> skills_sync(const Deps& deps, const Json&) {
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (!deps.sync_skills) return std::unexpected(common::Error::conflict("synchro des skills indisponible dans cette app"));
    auto run = deps.sync_skills(*ctx);
    if (!run) return std::unexpected(run.error());
    Json machines = Json::object();
    for (const auto& [id, report] : *run) {
        if (!report) {
            machines[id] = Json{{"error", report.error().text}};
            continue;
        }
        auto count = [&](const char* key) -> std::size_t {
            const Json& v = at(*report, key);
            return v.is_array() ? v.size() : 0;
        };
        Json errors = Json::array();
        if (const Json& e = at(*report, "errors"); e.is_array())
            for (const Json& x : e)
                if (x.is_string()) errors.push_back(x);
        machines[id] = Json{{"conflicts", count("conflicts")}, {"errors", errors}, {"proposed", count("incoming")},
                            {"pull", count("to_local")}, {"push", count("to_remote")}};
    }
    log::info(TARGET, "synchro des skills lancée par Claude", {{"vps", run->size()}});
    const std::string note = run->empty() ? "aucun VPS : rien à synchroniser"
                                          : "changements venus d'un VPS : proposés au propriétaire (Agents › Skills)";
    return Json{{"machines", machines}, {"note", note}};
}

} // namespace app::control::tools
