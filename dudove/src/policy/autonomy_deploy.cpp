// Deployment request spool. The daemon never deploys: it drops a request file into the spool a
// separate deployment service watches, then reads back the state file and log it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>


#include "policy/autonomy.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "base/home.hpp"

namespace dudove::autonomy {

namespace {

constexpr std::size_t kMaxChangedEntries = 20;
constexpr std::size_t kMaxChangedBytes = 200;
constexpr std::size_t kLogTailLines = 40;
// Only the end of a build log is shown; a huge log is not read whole every poll.
constexpr std::uintmax_t kLogTailBytes = 1 << 20;

// A random lower-case hexadecimal word of 8 characters (the head of a version-4 UUID, which is
// random in full).
std::optional<std::string> random_hex8() {
    std::uint8_t bytes[4];
    if (!common::crypto::random_bytes(bytes)) return std::nullopt;
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Writes the request whole under a temporary name, then links it into place: the service never
// sees a half-written request, and an existing request is never replaced. The service may run as
// another user, so the file gets the usual bits of a new file rather than private ones.
std::expected<void, std::string> place_request(const fs::path& target, std::string_view content) {
    auto placed = common::file::write_atomic(
        target, content, {.mode = 0666, .mode_before_umask = true, .place = common::file::Place::Create});
    if (!placed) return std::unexpected(common::errno_text(placed.error().err));
    return {};
}

bool acceptable_changed(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxChangedBytes || s.front() == '/' || s.find("..") != std::string::npos) return false;
    return std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.' || c == '/' || c == '@' || c == '_';
    });
}

// The first acceptable paths of a changed-files array, and the larger of the stated total and the
// number of acceptable paths (those cut off included, so the total still tells how many changed).
std::pair<Json, Json> changed(const Json& state, const std::string& key) {
    Json kept = Json::array();
    std::uint64_t acceptable = 0;
    if (auto it = state.find(key); it != state.end() && it->is_array()) {
        for (const Json& v : *it) {
            if (!acceptable_changed(v)) continue;
            ++acceptable;
            if (kept.size() < kMaxChangedEntries) kept.push_back(v);
        }
    }
    std::uint64_t total = acceptable;
    if (auto it = state.find(key + "_total"); it != state.end()) {
        if (auto n = non_negative(*it)) total = std::max(total, *n);
    }
    return {std::move(kept), Json(total)};
}

std::optional<std::string> read_file(const fs::path& path, std::uintmax_t tail_bytes = 0) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    if (tail_bytes) {
        in.seekg(0, std::ios::end);
        std::streamoff size = in.tellg();
        if (size > static_cast<std::streamoff>(tail_bytes)) in.seekg(size - static_cast<std::streamoff>(tail_bytes));
        else in.seekg(0);
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string log_tail(const fs::path& log) {
    auto text = read_file(log, kLogTailBytes);
    if (!text) return {};
    std::string body = common::text::utf8_lossy(*text);
    std::vector<std::string_view> lines;
    std::string_view rest = body;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out.push_back('\n');
        out.append(lines[i]);
    }
    return common::redact::redact(out);
}

bool valid_agent_for_file(std::string_view agent) {
    return !agent.empty() && agent.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

} // namespace

fs::path spool_dir() {
    // An empty value is a mistake in a service file, not a request to spool into the working folder.
    if (const char* v = std::getenv("KESTRUNE_DEPLOY_SPOOL"); v && *v) return v;
    return "/var/lib/kestrune-deploy";
}

fs::path recipes_dir() {
    if (const char* v = std::getenv("KESTRUNE_DEPLOY_RECIPES")) return v;
    return "/etc/kestrune-deploy";
}

bool valid_request(std::string_view id) {
    auto dash = id.find('-');
    if (dash == std::string_view::npos || dash < 10 || dash > 16) return false;
    std::string_view ms = id.substr(0, dash), rnd = id.substr(dash + 1);
    if (!std::ranges::all_of(ms, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return rnd.size() == 8 &&
           std::ranges::all_of(rnd, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::string, DeployError> submit(const fs::path& spool, const fs::path& recipes_folder,
                                               std::string_view agent, std::string_view site,
                                               const std::vector<std::string>& granted_sites) {
    if (!valid_site(site)) {
        common::log::warn("mise en ligne : nom de site invalide", {{"agent", agent}});
        return std::unexpected(DeployError{"site invalide (minuscules, chiffres, tirets)", 422});
    }
    if (std::ranges::find(granted_sites, site) == granted_sites.end()) {
        common::log::warn("mise en ligne : site non accordé à cet agent", {{"agent", agent}, {"site", site}});
        return std::unexpected(DeployError{
            fmt::format("site {} non accordé : le propriétaire règle la liste dans Machines et comptes", site), 403});
    }
    std::error_code ec;
    fs::path recipe = recipes_folder / fmt::format("{}.conf", site);
    if (!fs::is_regular_file(recipe, ec)) {
        common::log::warn("mise en ligne : aucune recette sur cette machine", {{"agent", agent}, {"site", site}});
        return std::unexpected(DeployError{
            fmt::format("aucune recette pour {} sur ce serveur ({}/{}.conf)", site, recipes_folder.string(), site),
            409});
    }
    fs::path requests = spool / "requests";
    if (!fs::is_directory(requests, ec)) {
        common::log::warn("mise en ligne : service pas installé", {{"agent", agent}, {"site", site}});
        return std::unexpected(
            DeployError{"mise en ligne pas installée sur ce serveur (dudove/deploy/install-vps.sh)", 503});
    }
    auto failed = [&](const std::string& error) {
        common::log::error("mise en ligne : demande non déposée", {{"agent", agent}, {"site", site}, {"error", error}});
        return std::unexpected(DeployError{fmt::format("demande non déposée : {}", error), 500});
    };
    // A line break in the agent id would add a line of its own to the request.
    if (!valid_agent_for_file(agent)) return failed("identifiant d'agent invalide");
    auto rnd = random_hex8();
    if (!rnd) return failed("générateur aléatoire indisponible");
    std::string id = fmt::format("{}-{}", home::now_ms(), *rnd);
    auto placed = place_request(requests / fmt::format("{}.conf", id), fmt::format("site={}\nagent={}\n", site, agent));
    if (!placed) return failed(placed.error());
    common::log::warn("mise en ligne : demande déposée", {{"agent", agent}, {"site", site}, {"request", id}});
    return id;
}

std::expected<Json, DeployError> status(const fs::path& spool, std::string_view agent, std::string_view request) {
    if (!valid_request(request)) return std::unexpected(DeployError{"identifiant de demande invalide", 422});
    const std::string id(request);
    const fs::path status_dir = spool / "status";
    auto text = read_file(status_dir / (id + ".json"));
    if (!text) {
        // Waiting when the service has not answered yet: our own request file, or an entry the
        // service names by the bare id.
        std::error_code ec;
        bool waiting = fs::exists(fs::symlink_status(spool / "requests" / (id + ".conf"), ec)) ||
                       fs::exists(fs::symlink_status(spool / "requests" / id, ec));
        return Json{{"request", id}, {"status", waiting ? "queued" : "unknown"}};
    }
    auto state = common::json::parse(*text);
    if (!state) return std::unexpected(DeployError{fmt::format("état illisible : {}", state.error()), 500});
    const Json* owner = state->is_object() && state->contains("agent") ? &state->at("agent") : nullptr;
    if (!owner || !owner->is_string() || owner->get_ref<const std::string&>() != agent) {
        common::log::warn("mise en ligne : état d'une demande d'un autre agent refusé",
                          {{"agent", agent}, {"request", id}});
        return std::unexpected(DeployError{"demande d'un autre agent", 403});
    }
    auto copy = [&](const char* key) { return state->contains(key) ? state->at(key) : Json(); };
    auto [changed_list, changed_total] = changed(*state, "build_changed");
    auto [during_list, during_total] = changed(*state, "build_changed_during");
    Json out = Json::object();
    out["build_changed"] = std::move(changed_list);
    out["build_changed_during"] = std::move(during_list);
    out["build_changed_during_total"] = std::move(during_total);
    out["build_changed_total"] = std::move(changed_total);
    out["code"] = copy("code");
    out["log_tail"] = log_tail(status_dir / (id + ".log"));
    out["message"] = copy("message");
    out["ms"] = copy("ms");
    out["request"] = id;
    out["site"] = copy("site");
    out["started_ms"] = copy("started_ms");
    out["state"] = copy("state");
    return out;
}

std::vector<std::string> recipes(const fs::path& recipes_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(recipes_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = common::text::utf8_lossy(it->path().filename().native());
        if (!name.ends_with(".conf")) continue;
        name.resize(name.size() - 5);
        if (valid_site(name)) out.push_back(std::move(name));
    }
    std::ranges::sort(out);
    return out;
}

std::string deploy_notice(std::string_view agent_name, const Json& state) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!state.is_object()) return std::nullopt;
        auto it = state.find(key);
        if (it == state.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        if (!state.is_object()) return std::nullopt;
        auto it = state.find(key);
        if (it == state.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return it->get<std::int64_t>();
    };
    std::string site = text("site").value_or("?");
    std::string outcome = text("state") == "ok" ? "ok" : fmt::format("échec : {}", text("message").value_or("?"));
    std::string duration;
    auto started = integer("started_ms"), ended = integer("ms");
    if (started && ended && *started >= 0 && *ended >= *started) {
        std::int64_t d = *ended - *started;
        if (d < 60000) duration = fmt::format(", {} s", d / 1000);
        else duration = fmt::format(", {} min {:02} s", d / 60000, (d / 1000) % 60);
    }
    std::string notice = fmt::format("🚀 {} a mis en ligne {} ({}{})", agent_name, site, outcome, duration);
    if (auto warning = build_warning(state)) notice += " — " + *warning;
    return notice;
}

std::optional<std::string> build_warning(const Json& state) {
    std::vector<std::string> parts;
    if (auto list = change_list(state, "build_changed")) parts.push_back(fmt::format("⚠️ définition de build modifiée ({})", *list));
    if (auto list = change_list(state, "build_changed_during")) parts.push_back(fmt::format("⚠️ modifié pendant le build ({})", *list));
    if (parts.empty()) return std::nullopt;
    return parts.size() == 1 ? parts[0] : parts[0] + " — " + parts[1];
}

} // namespace dudove::autonomy
