#include "store/accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"
#include "base/checks.hpp"
#include "base/settings_files.hpp"

extern char** environ;

namespace dudove::accounts {

using common::json::Json;
using common::json::Ordered;
namespace log = common::log;

std::mutex FILE;

std::string_view kind_name(Kind kind) { return kind == Kind::Token ? "token" : "login"; }
std::string_view kind_log_name(Kind kind) { return kind == Kind::Token ? "Token" : "Login"; }

namespace {

using common::record::field;

// The same fields for the API (keys in byte order) and for accounts.json (keys in this order).
constexpr auto ACCOUNT_FIELDS =
    std::tuple{field("id", &Account::id), field("label", &Account::label), field("kind", &Account::kind, kind_name),
               field("created_ms", &Account::created_ms), field("verified_ms", &Account::verified_ms)};

template <class J>
J fields_of(const Account& a) {
    return J(common::record::to_json(a, ACCOUNT_FIELDS));
}

} // namespace

Json to_json(const Account& a) { return fields_of<Json>(a); }

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 40 || id == "machine") return false;
    for (char c : id)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

std::string invalid_id_message(std::string_view id) {
    return fmt::format("abonnement invalide : {}", log::quoted(id));
}

bool valid_token(std::string_view token) {
    if (token.size() < TOKEN_MIN || token.size() > TOKEN_MAX || !token.starts_with(TOKEN_PREFIX)) return false;
    return std::all_of(token.begin() + TOKEN_PREFIX.size(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

fs::path accounts_dir(const home::Home& home) { return home.root / "accounts"; }
fs::path accounts_file(const home::Home& home) { return home.root / "accounts.json"; }

std::expected<fs::path, Error> account_dir(const home::Home& home, std::string_view id) {
    if (!valid_id(id)) return std::unexpected(Error::invalid(invalid_id_message(id)));
    return accounts_dir(home) / std::string(id);
}

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Error unreadable(std::string_view why) { return Error::unreadable(fmt::format("accounts.json illisible : {}", why)); }

std::expected<Kind, std::string> parse_kind(const Json& v) {
    std::string word;
    if (v.is_string()) {
        word = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        word = v.begin().key();
    } else {
        return std::unexpected("invalid type for field `kind`: expected \"login\" or \"token\"");
    }
    if (word == "login") return Kind::Login;
    if (word == "token") return Kind::Token;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `login` or `token`", word));
}

std::expected<std::optional<std::int64_t>, std::string> opt_ms(const Json& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_integer()) return std::unexpected(fmt::format("invalid type for field `{}`: expected an integer", key));
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(fmt::format("field `{}` out of range", key));
    return v.get<std::int64_t>();
}

std::expected<Account, std::string> parse_positional(const Json& arr) {
    if (arr.size() < 3 || arr.size() > 5)
        return std::unexpected(fmt::format("invalid length {}, expected 3 to 5 elements", arr.size()));
    if (!arr[0].is_string()) return std::unexpected("invalid type for field `id`: expected a string");
    if (!arr[1].is_string()) return std::unexpected("invalid type for field `label`: expected a string");
    Account a;
    a.id = arr[0].get<std::string>();
    a.label = arr[1].get<std::string>();
    auto kind = parse_kind(arr[2]);
    if (!kind) return std::unexpected(kind.error());
    a.kind = *kind;
    if (arr.size() > 3) {
        if (arr[3].is_null()) return std::unexpected("invalid type for field `created_ms`: expected an integer");
        auto created = opt_ms(arr[3], "created_ms");
        if (!created) return std::unexpected(created.error());
        a.created_ms = **created;
    }
    if (arr.size() > 4) {
        auto verified = opt_ms(arr[4], "verified_ms");
        if (!verified) return std::unexpected(verified.error());
        a.verified_ms = *verified;
    }
    return a;
}

std::expected<Account, std::string> parse_object(const Json& obj) {
    Account a;
    auto id = common::json::get_string(obj, "id");
    if (!id) return std::unexpected(id.error());
    auto label = common::json::get_string(obj, "label");
    if (!label) return std::unexpected(label.error());
    auto it = obj.find("kind");
    if (it == obj.end()) return std::unexpected("missing field `kind`");
    auto kind = parse_kind(*it);
    if (!kind) return std::unexpected(kind.error());
    a.id = std::move(*id);
    a.label = std::move(*label);
    a.kind = *kind;
    if (auto c = obj.find("created_ms"); c != obj.end()) {
        if (c->is_null()) return std::unexpected("invalid type for field `created_ms`: expected an integer");
        auto created = opt_ms(*c, "created_ms");
        if (!created) return std::unexpected(created.error());
        a.created_ms = **created;
    }
    if (auto v = obj.find("verified_ms"); v != obj.end()) {
        auto verified = opt_ms(*v, "verified_ms");
        if (!verified) return std::unexpected(verified.error());
        a.verified_ms = *verified;
    }
    return a;
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

std::expected<std::string, Error> validate_label(std::string_view label) {
    auto refused = [] {
        return std::unexpected(
            Error::invalid(fmt::format("label : 1 à {} caractères, sans caractère de contrôle", MAX_LABEL)));
    };
    if (!common::text::is_valid_utf8(label)) return refused();
    std::string_view trimmed = common::text::trim(label);
    std::size_t count = common::text::scalar_count(trimmed);
    if (count == 0 || count > MAX_LABEL) return refused();
    for (char32_t c : common::text::to_u32(trimmed))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refused();
    return std::string(trimmed);
}

std::string fresh_id(const home::Home& home, std::string_view label, const std::vector<Account>& records) {
    std::string slug = store::slugify(common::text::trim(label));
    if (slug.size() > 32) slug.resize(32);
    std::size_t first = slug.find_first_not_of('-');
    std::size_t last = slug.find_last_not_of('-');
    std::string base = first == std::string::npos ? std::string() : slug.substr(first, last - first + 1);
    if (base.empty() || base == "agent" || base == "machine") base = "abonnement";

    auto is_free = [&](const std::string& candidate) {
        bool taken = std::any_of(records.begin(), records.end(), [&](const Account& a) { return a.id == candidate; });
        return !taken && !entry_exists(accounts_dir(home) / candidate);
    };
    if (is_free(base)) return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (is_free(candidate)) return candidate;
    }
}

std::expected<std::vector<Account>, Error> parse_all(std::string_view text) {
    if (blank(text)) return std::vector<Account>{};
    auto root = common::json::parse(text);
    if (!root) return std::unexpected(unreadable(root.error()));
    if (!root->is_array()) return std::unexpected(unreadable("invalid type: expected an array"));
    std::vector<Account> out;
    out.reserve(root->size());
    for (const Json& element : *root) {
        std::expected<Account, std::string> account =
            element.is_object() ? parse_object(element)
            : element.is_array() ? parse_positional(element)
                                 : std::unexpected(std::string("invalid type: expected an object or an array"));
        if (!account) return std::unexpected(unreadable(account.error()));
        out.push_back(std::move(*account));
    }
    return out;
}

std::string serialize_all(const std::vector<Account>& records) {
    Ordered arr = Ordered::array();
    for (const Account& a : records) arr.push_back(fields_of<Ordered>(a));
    return common::json::pretty(arr);
}

std::expected<std::vector<Account>, Error> read_all(const home::Home& home) {
    fs::path path = accounts_file(home);
    auto text = common::file::read_if_exists(path);
    if (!text) return std::unexpected(unreadable(common::errno_text(text.error())));
    if (!*text) return std::vector<Account>{};
    return parse_all(**text);
}

std::expected<void, Error> write_all(const home::Home& home, const std::vector<Account>& records) {
    if (auto written = home::write_private(accounts_file(home), serialize_all(records)); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

std::expected<std::vector<Account>, Error> list(const home::Home& home) {
    std::vector<Account> records;
    {
        std::lock_guard lock(FILE);
        auto read = read_all(home);
        if (!read) return std::unexpected(std::move(read.error()));
        records = std::move(*read);
    }
    std::vector<Account> bare;
    std::error_code ec;
    fs::directory_iterator it(accounts_dir(home), ec);
    if (ec) return records;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!common::text::is_valid_utf8(name) || !valid_id(name)) continue;
        if (!is_dir(it->path())) continue;
        bool known = std::any_of(records.begin(), records.end(), [&](const Account& a) { return a.id == name; });
        if (known) continue;
        bare.push_back(Account{name, name, Kind::Login, 0, std::nullopt});
    }
    std::sort(bare.begin(), bare.end(), [](const Account& a, const Account& b) { return a.id < b.id; });
    records.insert(records.end(), std::make_move_iterator(bare.begin()), std::make_move_iterator(bare.end()));
    return records;
}

std::expected<std::optional<Account>, Error> get(const home::Home& home, std::string_view id) {
    auto all = list(home);
    if (!all) return std::unexpected(all.error());
    for (Account& a : *all)
        if (a.id == id) return std::optional<Account>(std::move(a));
    return std::optional<Account>{};
}

std::expected<Account, Error> create(const home::Home& home, std::string_view label, Kind kind) {
    auto checked = validate_label(label);
    if (!checked) return std::unexpected(std::move(checked.error()));

    std::lock_guard lock(FILE);
    auto records = read_all(home);
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->size() >= MAX_ACCOUNTS)
        return std::unexpected(Error::conflict(fmt::format("{} abonnements au plus", MAX_ACCOUNTS)));

    std::string id = fresh_id(home, *checked, *records);
    fs::path root = accounts_dir(home);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("accounts/ : {}", ec.message())));
    if (::chmod(root.c_str(), 0700) != 0)
        return std::unexpected(Error::io(fmt::format("accounts/ : {}", common::errno_text(errno))));
    fs::path dir = root / id;
    if (::mkdir(dir.c_str(), 0700) != 0)
        return std::unexpected(Error::io(fmt::format("accounts/{} : {}", id, common::errno_text(errno))));
    ::chmod(dir.c_str(), 0700); // the umask may have narrowed nothing, but never widen

    Account account{id, *checked, kind, home::now_ms(), std::nullopt};
    records->push_back(account);
    if (auto written = write_all(home, *records); !written) return std::unexpected(std::move(written.error()));
    log::info("abonnement ajouté", {{"account", id}, {"kind", log::Bare{std::string(kind_log_name(kind))}}});
    return account;
}

std::expected<fs::path, Error> remove(const home::Home& home, std::string_view id) {
    if (!valid_id(id)) return std::unexpected(Error::not_found(invalid_id_message(id)));
    std::lock_guard lock(FILE);
    auto records = read_all(home);
    if (!records) return std::unexpected(std::move(records.error()));
    // The token goes first: a subscription half removed must not keep a usable credential.
    if (auto dropped = set_token(home, id, std::nullopt); !dropped)
        return std::unexpected(Error::io(std::move(dropped.error().text)));

    fs::path dir = accounts_dir(home) / std::string(id);
    bool has_record = std::any_of(records->begin(), records->end(), [&](const Account& a) { return a.id == id; });
    if (!is_dir(dir) && !has_record) return std::unexpected(Error::not_found(fmt::format("abonnement {} introuvable", id)));

    fs::path dest = home.trash_dir() / fmt::format("account-{}-{}", id, home::now_ms());
    if (entry_exists(dir)) {
        std::error_code ec;
        fs::create_directories(home.trash_dir(), ec);
        if (::rename(dir.c_str(), dest.c_str()) != 0)
            return std::unexpected(
                Error::io(fmt::format("corbeille de l'abonnement {} : {}", id, common::errno_text(errno))));
    }
    std::erase_if(*records, [&](const Account& a) { return a.id == id; });
    if (auto written = write_all(home, *records); !written) return std::unexpected(std::move(written.error()));
    log::info("abonnement retiré", {{"account", id}, {"dest", dest.string()}});
    return dest;
}

std::expected<void, Error> mark_verified(const home::Home& home, std::string_view id, std::int64_t ms) {
    auto dir = account_dir(home, id);
    if (!dir) return std::unexpected(Error::not_found(std::move(dir.error().text)));
    std::lock_guard lock(FILE);
    auto records = read_all(home);
    if (!records) return std::unexpected(std::move(records.error()));
    auto it = std::find_if(records->begin(), records->end(), [&](const Account& a) { return a.id == id; });
    if (it != records->end()) {
        it->verified_ms = ms;
    } else if (is_dir(*dir)) {
        records->push_back(Account{std::string(id), std::string(id), Kind::Login, 0, ms});
    } else {
        return std::unexpected(Error::not_found(fmt::format("abonnement {} introuvable", id)));
    }
    if (auto written = write_all(home, *records); !written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<void, Error> set_token(const home::Home& home, std::string_view id,
                                     const std::optional<std::string>& token) {
    if (token && !valid_token(*token))
        return std::unexpected(
            Error::invalid(fmt::format("jeton d'abonnement invalide (forme attendue : {}…)", TOKEN_PREFIX)));
    auto edited = telegram::config::edit_secrets_obj(home, [&](Json& root) -> std::expected<void, std::string> {
        if (!root.is_object()) return std::unexpected("secrets.json : section accounts illisible");
        auto it = root.find("accounts");
        if (it == root.end()) it = root.emplace("accounts", Json::object()).first;
        if (!it->is_object()) return std::unexpected("secrets.json : section accounts illisible");
        if (token) (*it)[std::string(id)] = *token;
        else it->erase(std::string(id));
        return {};
    });
    if (!edited) return std::unexpected(Error::unreadable(std::move(edited.error())));
    log::info("jeton d'abonnement enregistré (valeur jamais journalisée)", {{"account", id}, {"set", token.has_value()}});
    return {};
}

std::expected<std::optional<std::string>, Error> token(const home::Home& home, std::string_view id) {
    auto root = telegram::config::read_secrets_obj(home);
    if (!root) return std::unexpected(Error::unreadable(std::move(root.error())));
    auto section = root->find("accounts");
    if (section == root->end() || !section->is_object()) return std::optional<std::string>{};
    auto value = section->find(std::string(id));
    if (value == section->end() || !value->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<Launch, Error> launch_for(const home::Home& home, const std::optional<std::string>& id) {
    if (!id) return Launch{};
    auto dir = account_dir(home, *id);
    if (!dir) return std::unexpected(dir.error());
    Launch launch;
    launch.config_dir = *dir;
    auto account = get(home, *id);
    if (!account) return std::unexpected(std::move(account.error()));
    if (!*account || (*account)->kind == Kind::Login) {
        launch.drop_env_token = true;
        return launch;
    }
    auto stored = token(home, *id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored)
        return std::unexpected(
            Error::conflict(fmt::format("abonnement {} : jeton absent — reconnecte-le par lien", *id)));
    launch.token = std::move(**stored);
    return launch;
}

bool is_secret_variable(std::string_view name) {
    const std::string lower = common::text::ascii_lower(name);
    // What claude itself signs in with stays; claude keeps its OAuth token from commands.
    for (std::string_view own : {"anthropic_", "claude_", "aws_"})
        if (lower.starts_with(own)) return false;
    if (lower == "google_application_credentials") return false;
    for (std::string_view word : {"token", "secret", "password", "passwd", "credential", "api_key", "access_key",
                                  "private_key"})
        if (lower.find(word) != std::string::npos) return true;
    return lower.ends_with("_key") || lower == "database_url";
}

// claude's own scrubbing (CLAUDE_CODE_SUBPROCESS_ENV_SCRUB) also opens /home, /root, /tmp, /var, /opt,
// /run and /mnt to the writes of sandboxed commands. It stays off; the daemon drops the secrets of
// its own environment instead, and the sandbox keeps writes to the workspace.
void apply(common::process::Spec& command, const Launch& launch) {
    command.env["CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"] = std::nullopt;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (is_secret_variable(name)) command.env.try_emplace(std::string(name), std::nullopt);
    }
    if (launch.config_dir) command.env["CLAUDE_CONFIG_DIR"] = launch.config_dir->string();
    if (launch.token) command.env["CLAUDE_CODE_OAUTH_TOKEN"] = *launch.token;
    else if (launch.drop_env_token) command.env["CLAUDE_CODE_OAUTH_TOKEN"] = std::nullopt;
}

std::uint64_t Generations::get(const std::optional<std::string>& id) const {
    std::lock_guard lock(mu_);
    auto it = counters_.find(id ? std::string_view(*id) : std::string_view("machine"));
    return it == counters_.end() ? 0 : it->second;
}

std::uint64_t Generations::bump(const std::optional<std::string>& id) {
    std::string key = id ? *id : std::string("machine");
    std::uint64_t value;
    {
        std::lock_guard lock(mu_);
        value = ++counters_[key];
    }
    log::info("identifiants d'abonnement renouvelés", {{"account", key}, {"generation", value}});
    return value;
}

} // namespace dudove::accounts
