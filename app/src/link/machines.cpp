#include "link/machines.hpp"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"

namespace app::link::machines {

using common::Error;

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

std::mutex STORE_LOCK;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool lower_or_underscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool user_ok(std::string_view user) {
    if (user.empty() || user.size() > 32 || !lower_or_underscore(user[0])) return false;
    for (char c : user.substr(1))
        if (!(lower_or_underscore(c) || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool host_part_ok(std::string_view host) {
    if (host.empty() || host.size() > 64 || host[0] == '-' || host[0] == '.') return false;
    for (char c : host)
        if (!(ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// A regular file once links are followed.
bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, common::Error> check_key(const std::string& path) {
    if (identity_shape_ok(path) && regular_file(path)) return {};
    return std::unexpected(Error::invalid(fmt::format("clé SSH introuvable ou invalide : {}", path)));
}

std::string shown(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

std::expected<void, common::Error> save(const fs::path& path, const std::vector<Machine>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Machine& m : list) array.push_back(to_json(m));
    common::file::WriteOptions options;
    options.mode = 0600;
    options.folder_warning = "machines : fsync du dossier impossible";
    auto written = common::file::write_atomic(path, common::json::pretty(array), options);
    if (!written)
        return std::unexpected(Error::io(fmt::format("{} non écrit : {}", shown(path), std::strerror(written.error().err))));
    return {};
}

} // namespace

nlohmann::ordered_json to_json(const Machine& m) {
    using common::record::field;
    return common::record::to_json(m, field("id", &Machine::id), field("label", &Machine::label),
                                   field("ssh_host", &Machine::ssh_host), field("identity_file", &Machine::identity_file),
                                   field("arch", &Machine::arch), field("dudove_version", &Machine::dudove_version),
                                   field("added_ms", &Machine::added_ms));
}

std::expected<Machine, common::Error> from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("un objet JSON est attendu"));
    Machine m;
    auto id = common::json::get_string(value, "id");
    if (!id) return std::unexpected(Error::invalid(std::move(id.error())));
    auto label = common::json::get_string(value, "label");
    if (!label) return std::unexpected(Error::invalid(std::move(label.error())));
    auto host = common::json::get_string(value, "ssh_host");
    if (!host) return std::unexpected(Error::invalid(std::move(host.error())));
    auto identity = common::json::get_opt_string(value, "identity_file");
    if (!identity) return std::unexpected(Error::invalid(std::move(identity.error())));
    auto arch = common::json::get_opt_string(value, "arch");
    if (!arch) return std::unexpected(Error::invalid(std::move(arch.error())));
    auto version = common::json::get_opt_string(value, "dudove_version");
    if (!version) return std::unexpected(Error::invalid(std::move(version.error())));
    auto added = common::json::get_opt_int(value, "added_ms");
    if (!added) return std::unexpected(Error::invalid(std::move(added.error())));
    m.id = std::move(*id);
    m.label = std::move(*label);
    m.ssh_host = std::move(*host);
    m.identity_file = std::move(*identity);
    m.arch = std::move(*arch);
    m.dudove_version = std::move(*version);
    m.added_ms = added->value_or(0);
    return m;
}

std::expected<fs::path, common::Error> store_path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(Error{root.error().kind, fmt::format("~/.kestrune : {}", root.error().text)});
    return *root / "agents-machines.json";
}

std::expected<void, common::Error> validate_host(std::string_view host) {
    bool ok;
    if (const auto at = host.find('@'); at != std::string_view::npos)
        ok = user_ok(host.substr(0, at)) && host_part_ok(host.substr(at + 1));
    else
        ok = host_part_ok(host);
    if (ok) return {};
    const std::string quoted = nlohmann::json(std::string(host)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::unexpected(Error::invalid(fmt::format("hôte SSH refusé : {} (alias de ~/.ssh/config ou utilisateur@hôte)", quoted)));
}

bool identity_shape_ok(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (std::size_t pos = 0; pos < path.size();) {
        const char32_t c = common::text::next_scalar(path, pos);
        if (is_control(c) || c == U'$' || c == U'%') return false;
    }
    return true;
}

std::string slug(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (c < 0x80 && ascii_alnum(static_cast<char>(c)))
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "vps";
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    return out.substr(0, 24);
}

std::expected<std::vector<Machine>, common::Error> load(const fs::path& path) {
    auto bytes = common::file::read(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::vector<Machine>{};
        return std::unexpected(Error::unreadable(fmt::format("{} illisible : {}", shown(path), std::strerror(bytes.error()))));
    }
    if (bytes->find_first_not_of(" \t\n\r") == std::string::npos) return std::vector<Machine>{};
    auto doc = common::json::parse(*bytes);
    if (!doc) return std::unexpected(Error::unreadable(fmt::format("{} illisible : {}", shown(path), doc.error())));
    if (!doc->is_array())
        return std::unexpected(Error::unreadable(fmt::format("{} illisible : un tableau JSON est attendu", shown(path))));
    std::vector<Machine> list;
    for (std::size_t i = 0; i < doc->size(); ++i) {
        auto m = from_json((*doc)[i]);
        if (!m) {
            log::warn(TARGET, "machines : entrée illisible à la relecture", {{"entry", std::to_string(i + 1)}});
            return std::unexpected(Error::unreadable(fmt::format("{} : entrée n° {} illisible — {}", shown(path), i + 1, m.error())));
        }
        list.push_back(std::move(*m));
    }
    for (const Machine& m : list) {
        if (auto host = validate_host(m.ssh_host); !host) {
            log::warn(TARGET, "machines : hôte refusé à la relecture", {{"machine", m.id}});
            return std::unexpected(Error::unreadable(fmt::format("{} : machine \"{}\" — {}", shown(path), m.id, host.error())));
        }
        if (m.identity_file && !identity_shape_ok(*m.identity_file)) {
            log::warn(TARGET, "machines : chemin de clé refusé à la relecture", {{"machine", m.id}});
            return std::unexpected(
                Error::unreadable(fmt::format("{} : machine \"{}\" — chemin de clé SSH refusé", shown(path), m.id)));
        }
    }
    return list;
}

std::expected<Machine, common::Error> get(const fs::path& path, std::string_view id) {
    auto list = load(path);
    if (!list) return std::unexpected(list.error());
    for (Machine& m : *list)
        if (m.id == id) return std::move(m);
    return std::unexpected(Error::not_found(fmt::format("machine {} introuvable", id)));
}

std::expected<Machine, common::Error> add(const fs::path& path, std::string_view host, std::string_view label,
                                          const std::optional<std::string>& identity_file, std::int64_t added_ms) {
    if (auto ok = validate_host(host); !ok) return std::unexpected(ok.error());
    if (identity_file)
        if (auto ok = check_key(*identity_file); !ok) return std::unexpected(ok.error());
    std::string name(common::text::trim(label));
    if (name.empty()) name = host;
    bool clean = common::text::scalar_count(name) <= MAX_LABEL;
    for (std::size_t pos = 0; clean && pos < name.size();) clean = !is_control(common::text::next_scalar(name, pos));
    if (!clean)
        return std::unexpected(Error::invalid(fmt::format("nom : {} caractères au plus, sans caractère de contrôle", MAX_LABEL)));

    std::lock_guard lock(STORE_LOCK);
    auto list = load(path);
    if (!list) return std::unexpected(list.error());
    if (list->size() >= MAX_MACHINES) return std::unexpected(Error::too_many(fmt::format("{} machines au plus", MAX_MACHINES)));
    for (const Machine& m : *list)
        if (m.ssh_host == host) return std::unexpected(Error::conflict(fmt::format("l'hôte {} est déjà ajouté", host)));
    const auto at = host.rfind('@');
    std::string base = slug(at == std::string_view::npos ? host : host.substr(at + 1));
    if (base == "local") base = "vps-local";
    auto taken = [&](const std::string& id) {
        for (const Machine& m : *list)
            if (m.id == id) return true;
        return false;
    };
    std::string id = base;
    for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
    Machine machine{id, name, std::string(host), identity_file, std::nullopt, std::nullopt, added_ms};
    list->push_back(machine);
    if (auto saved = save(path, *list); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "machine ajoutée", {{"machine", id}});
    return machine;
}

std::expected<Machine, common::Error> remove(const fs::path& path, std::string_view id) {
    std::lock_guard lock(STORE_LOCK);
    auto list = load(path);
    if (!list) return std::unexpected(list.error());
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->id != id) continue;
        Machine removed = std::move(*it);
        list->erase(it);
        if (auto saved = save(path, *list); !saved) return std::unexpected(saved.error());
        log::info(TARGET, "machine retirée de la liste", {{"machine", removed.id}});
        return removed;
    }
    return std::unexpected(Error::not_found(fmt::format("machine {} introuvable", id)));
}

std::expected<Machine, common::Error> update(const fs::path& path, std::string_view id,
                                             const std::function<void(Machine&)>& edit) {
    std::lock_guard lock(STORE_LOCK);
    auto list = load(path);
    if (!list) return std::unexpected(list.error());
    for (Machine& m : *list) {
        if (m.id != id) continue;
        const Machine before = m;
        edit(m);
        m.id = before.id;
        m.ssh_host = before.ssh_host;
        if (m.identity_file && m.identity_file != before.identity_file)
            if (auto ok = check_key(*m.identity_file); !ok) return std::unexpected(ok.error());
        Machine copy = m;
        if (auto saved = save(path, *list); !saved) return std::unexpected(saved.error());
        return copy;
    }
    return std::unexpected(Error::not_found(fmt::format("machine {} introuvable", id)));
}

namespace {

// The words of an ssh_config line: quotes group, a word opening with "#" ends the line.
std::vector<std::string> config_words(std::string_view rest) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < rest.size()) {
        while (i < rest.size() && space(rest[i])) ++i;
        if (i >= rest.size()) break;
        if (rest[i] == '#') break;
        if (rest[i] == '"') {
            const auto close = rest.find('"', i + 1);
            if (close == std::string_view::npos) {
                words.emplace_back(rest.substr(i + 1));
                break;
            }
            words.emplace_back(rest.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        const std::size_t start = i;
        while (i < rest.size() && !space(rest[i])) ++i;
        words.emplace_back(rest.substr(start, i - start));
    }
    return words;
}

} // namespace

std::vector<std::string> ssh_config_aliases(std::string_view config) {
    std::vector<std::string> out;
    for (std::string_view line : common::text::split(config, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '=') ++end;
        if (!common::text::ascii_iequals(line.substr(i, end - i), "host")) continue;
        i = end;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] == '=') ++i;
        for (std::string& word : config_words(line.substr(i))) {
            if (word.find_first_of("*?!") != std::string::npos || !validate_host(word)) continue;
            if (std::find(out.begin(), out.end(), word) != out.end()) continue;
            out.push_back(std::move(word));
        }
    }
    return out;
}

} // namespace app::link::machines
