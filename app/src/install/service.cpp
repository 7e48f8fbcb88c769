#include "install/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "base/storage.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "install/bundle.hpp"
#include "link/daemon_link.hpp"
#include "install/install_checks.hpp"
#include "link/ssh.hpp"

namespace app::install::service {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::optional<std::uint64_t> count(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// At most the first `n` bytes of a file.
std::optional<std::string> read_prefix(const fs::path& path, std::size_t n) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    auto bytes = common::file::read_up_to(fd.get(), n);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string lower(std::string_view s) { return common::text::ascii_lower(s); }

std::optional<std::int64_t> signed_number(std::string_view v) {
    v = common::text::trim(v);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> unsigned_number(std::string_view v) {
    v = common::text::trim(v);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] == '-') return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// The first daemon crash report newer than the installed executable that tells of a signature refusal.
std::optional<std::string> signing_crash(const ServiceEnv& env) {
    if (!env.crash_reports) return std::nullopt;
    std::optional<fs::file_time_type> installed;
    {
        std::error_code ec;
        const auto t = fs::last_write_time(env.home / "bin/kestrune-dudove", ec);
        if (!ec) installed = t;
    }
    std::error_code ec;
    fs::directory_iterator it(*env.crash_reports, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = common::text::utf8_lossy(it->path().filename().native());
        if (!name.starts_with("kestrune-dudove") || !name.ends_with(".ips")) continue;
        if (installed) {
            std::error_code tec;
            const auto t = fs::last_write_time(it->path(), tec);
            if (!tec && t < *installed) continue;
        }
        std::string head;
        if (auto fd = read_prefix(it->path(), 65'536)) head = std::move(*fd);
        if (!common::text::is_valid_utf8(head)) head.clear();
        if (head.find("\"CODESIGNING\"") != std::string::npos || head.find("Code Signature Invalid") != std::string::npos ||
            head.find("Launch Constraint Violation") != std::string::npos)
            return name;
    }
    return std::nullopt;
}

std::expected<void, common::Error> install_carried(const ServiceEnv& env, const fs::path& dest) {
    auto installed = link::ssh::install_local_file(*env.app_executable, dest, 0755);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return {};
}

} // namespace

nlohmann::ordered_json ServiceStatus::to_json() const {
    using common::record::field;
    return common::record::to_json(*this, field("installed", &ServiceStatus::installed),
                                field("binary", &ServiceStatus::binary),
                                field("reachable", &ServiceStatus::reachable),
                                field("version", &ServiceStatus::version),
                                field("agents", &ServiceStatus::agents),
                                field("pending", &ServiceStatus::pending),
                                field("error", &ServiceStatus::error),
                                field("bundled", &ServiceStatus::bundled),
                                field("update_available", &ServiceStatus::update_available),
                                field("claude_version", &ServiceStatus::claude_version),
                                field("claude_ok", &ServiceStatus::claude_ok),
                                field("repair", &ServiceStatus::repair));
}

std::optional<fs::path> find_binary(const ServiceEnv& env) {
    auto found = storage::first_existing({env.bin_override, env.home / "bin/kestrune-dudove"});
    if (!found || !regular(*found)) return std::nullopt;
    return found;
}

ServiceStatus status(const ServiceEnv& env, const ServiceTiming& timing) {
    ServiceStatus st;
    st.installed = regular(env.plist);
    if (auto b = find_binary(env)) st.binary = text_of(*b);
    st.bundled = env.app_executable.has_value();
    [&] {
        auto info = link::read_live_info(env.home);
        if (!info) {
            st.error = info.error().text;
            return;
        }
        auto reply = link::request(*info, "GET", "/status", std::nullopt, timing.status_limit);
        if (!reply) {
            st.error = reply.error().text;
            return;
        }
        if (reply->status != 200) {
            st.error = fmt::format("dudove répond {} à /status", reply->status);
            return;
        }
        st.reachable = true;
        const nlohmann::json& body = reply->body;
        if (!body.is_object()) return;
        if (auto v = body.find("version"); v != body.end() && v->is_string()) st.version = v->get<std::string>();
        st.agents = count(body, "agents");
        st.pending = count(body, "pending");
        if (auto c = body.find("claude_version"); c != body.end() && c->is_string()) {
            std::string kept;
            for (char ch : c->get_ref<const std::string&>())
                if (ch >= 0x21 && ch <= 0x7E && kept.size() < 32) kept += ch;
            if (!kept.empty()) st.claude_version = kept;
        }
        if (auto ok = body.find("claude_ok"); ok != body.end() && ok->is_boolean()) st.claude_ok = ok->get<bool>();
        if (st.claude_ok == false)
            log::warn(TARGET, "Claude Code trop ancien sur ce Mac", {{"claude", st.claude_version.value_or("")}});
    }();
    st.update_available = !env.bin_override && st.reachable && st.bundled && st.version != install::DUDOVE_VERSION;
    log::info(TARGET, "état du service dudove",
              {{"installed", st.installed}, {"binary", st.binary.has_value()}, {"reachable", st.reachable}, {"version", st.version.value_or("")}});
    return st;
}

void probe_repair(const ServiceEnv& env, Launcher& launcher, ServiceStatus& st) {
    st.repair.reset();
    if (st.reachable || !st.installed) return;
    auto printed = launcher.inspect();
    if (!printed) {
        log::info(TARGET, "launchctl print : service non chargé", {{"error", printed.error()}});
        return;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = *printed; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(common::text::trim(line));
    }
    long own = 0;
    for (auto l : lines)
        if (!l.empty()) {
            own = l.find(LABEL) != std::string_view::npos && l.ends_with("{") ? 1 : 0;
            break;
        }
    std::optional<std::string> state;
    std::optional<std::int64_t> last_exit;
    std::optional<std::uint64_t> runs;
    bool signing = false;
    long level = 0;
    for (auto l : lines) {
        if (level == own) {
            if (!state && l.starts_with("state = ")) state = std::string(common::text::trim(l.substr(8)));
            if (!last_exit && l.starts_with("last exit code = ")) {
                std::string_view v = l.substr(17);
                last_exit = signed_number(v.substr(0, v.find(':')));
            }
            if (!runs && l.starts_with("runs = ")) runs = unsigned_number(l.substr(7));
        }
        const std::string lo = lower(l);
        if (lo.find("codesigning") != std::string::npos || lo.find("launch constraint") != std::string::npos ||
            lo.find("code signature") != std::string::npos)
            signing = true;
        for (char c : l) level += c == '{' ? 1 : c == '}' ? -1 : 0;
    }
    const auto crash = signing_crash(env);
    if (crash) log::warn(TARGET, "plantage d'dudove : signature de code refusée par macOS", {{"report", *crash}});
    if (state && *state != "running") {
        if (signing || crash) st.repair = std::string(SIGNING_REPAIR);
        else if (*state == "spawn scheduled" && last_exit == 78) st.repair = std::string(LOOP_REPAIR);
    }
    log::info(TARGET, "état launchd d'dudove",
              {{"state", state.value_or("")},
               {"last_exit", last_exit ? std::to_string(*last_exit) : "null"},
               {"runs", runs ? std::to_string(*runs) : "null"},
               {"codesigning", signing},
               {"crash", crash.has_value()},
               {"repair", st.repair.has_value()}});
}

ServiceStatus wait_reachable(const ServiceEnv& env, std::chrono::milliseconds limit, bool relaunched, const ServiceTiming& timing) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ServiceStatus st = status(env, timing);
    while (!st.reachable) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(TARGET, "dudove toujours injoignable après le démarrage", {{"error", st.error.value_or("")}});
            const std::string_view why = relaunched ? "service relancé mais injoignable — réinstaller avec kestrune-dudove install-service"
                                                    : "service installé mais injoignable";
            st.error = fmt::format("{} ({})", why, st.error.value_or("aucune réponse"));
            return st;
        }
        std::this_thread::sleep_for(timing.poll);
        st = status(env, timing);
    }
    return st;
}

std::vector<std::string> program_arguments(std::string_view plist) {
    std::vector<std::string> out;
    const auto key = plist.find("<key>ProgramArguments</key>");
    if (key == std::string_view::npos) return out;
    std::string_view rest = plist.substr(key);
    rest = rest.substr(0, rest.find("</array>"));
    bool first = true;
    for (std::size_t at = 0;;) {
        const auto next = rest.find("<string>", at);
        const std::string_view piece = rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (!first) out.emplace_back(piece.substr(0, piece.find("</string>")));
        first = false;
        if (next == std::string_view::npos) break;
        at = next + 8;
    }
    return out;
}

std::expected<ServiceStatus, common::Error> ensure_serialized(std::mutex& turn, const ServiceEnv& env, Launcher& launcher,
                                                            std::chrono::milliseconds limit, const ServiceTiming& timing) {
    std::lock_guard lock(turn);
    ServiceStatus st = status(env, timing);
    probe_repair(env, launcher, st);
    if (st.reachable) return st;
    if (st.repair) {
        log::warn(TARGET, "service dudove à réparer — pas de kickstart", {{"reason", *st.repair}});
        st.error = st.repair;
        return st;
    }
    if (st.installed) {
        ServiceStatus again = status(env, timing);
        if (again.reachable) return again;
        std::string args;
        if (auto text = read_prefix(env.plist, 1 << 20))
            for (const auto& a : program_arguments(common::text::utf8_lossy(*text))) args += (args.empty() ? "" : " ") + a;
        log::info(TARGET, "dudove injoignable, service installé — relance", {{"program_arguments", args}});
        if (auto kicked = launcher.kickstart(env.plist); !kicked) return std::unexpected(kicked.error());
        return wait_reachable(env, limit, true, timing);
    }
    std::optional<fs::path> exe = find_binary(env);
    if (!exe) {
        const fs::path dest = env.home / "bin/kestrune-dudove";
        if (!env.app_executable)
            return std::unexpected(common::Error::not_found(fmt::format("kestrune-dudove introuvable : copie le binaire dans {} (ou indique-le par "
                                               "KESTRUNE_DUDOVE_BIN)",
                                               text_of(env.home / "bin"))));
        if (auto copied = install_carried(env, dest); !copied) return std::unexpected(copied.error());
        log::info(TARGET, "binaire d'dudove de l'app copié", {{"dest", text_of(dest)}});
        exe = dest;
    }
    log::info(TARGET, "dudove absent — installation du service", {{"bin", text_of(*exe)}});
    if (auto installed = launcher.install(*exe, env.home); !installed) return std::unexpected(installed.error());
    return wait_reachable(env, limit, false, timing);
}

std::expected<ServiceStatus, common::Error> repair(std::mutex& turn, const ServiceEnv& env, Launcher& launcher,
                                                 std::chrono::milliseconds limit, const ServiceTiming& timing) {
    std::lock_guard lock(turn);
    if (!regular(env.plist)) return std::unexpected(common::Error::not_found("service dudove pas installé sur ce Mac : « Démarrer » l'installe"));
    log::info(TARGET, "réparation du service dudove : bootout + bootstrap", {{"plist", text_of(env.plist)}});
    if (auto out = launcher.bootout(); !out)
        log::warn(TARGET, "launchctl bootout refusé (service déjà déchargé ?) — bootstrap quand même", {{"error", out.error()}});
    else log::info(TARGET, "launchctl bootout : service déchargé");
    if (auto loaded = launcher.bootstrap(env.plist); !loaded)
        return std::unexpected(common::Error::io(fmt::format("rechargement du service (bootstrap) : {}", loaded.error())));
    log::info(TARGET, "launchctl bootstrap : service rechargé", {{"plist", text_of(env.plist)}});
    ServiceStatus st = wait_reachable(env, limit, true, timing);
    probe_repair(env, launcher, st);
    log::info(TARGET, "réparation du service dudove terminée", {{"reachable", st.reachable}, {"still_broken", st.repair.has_value()}});
    return st;
}

std::expected<ServiceStatus, common::Error> update_local(std::mutex& turn, const ServiceEnv& env, Launcher& launcher,
                                                       std::chrono::milliseconds limit, const ServiceTiming& timing) {
    std::lock_guard lock(turn);
    if (env.bin_override) return std::unexpected(common::Error::conflict("KESTRUNE_DUDOVE_BIN est fixé : mise à jour à faire à la main"));
    if (!env.app_executable) return std::unexpected(common::Error::not_found("binaire d'dudove absent de l'app"));
    auto announced = launcher.version(*env.app_executable, env.home);
    if (!announced) return std::unexpected(common::Error::invalid(fmt::format("binaire d'dudove de l'app inutilisable : {}", announced.error())));
    if (auto ok = bundle::check_version(*announced, install::DUDOVE_VERSION); !ok) return std::unexpected(std::move(ok.error()));
    const fs::path dest = env.home / "bin/kestrune-dudove";
    bool relaunched = false;
    if (regular(env.plist)) {
        if (auto out = launcher.bootout(); !out)
            log::warn(TARGET, "mise à jour : bootout refusé (déjà déchargé ?)", {{"error", out.error()}});
        else log::info(TARGET, "mise à jour : service déchargé (bootout) avant la copie");
        auto copied = install_carried(env, dest);
        if (!copied) log::error(TARGET, "copie du binaire ratée — l'ancien est rechargé", {{"error", copied.error()}});
        else log::info(TARGET, "binaire d'dudove de Ce Mac mis à jour", {{"version", install::DUDOVE_VERSION}});
        // Whatever is in place now is loaded again, so a failed copy never leaves the service unloaded silently.
        auto loaded = launcher.bootstrap(env.plist);
        std::optional<std::string> reload_error;
        if (loaded) log::info(TARGET, "mise à jour : service rechargé (bootstrap)");
        else reload_error = fmt::format("rechargement du service (bootstrap) : {}", loaded.error());
        if (!copied) {
            if (reload_error) return std::unexpected(common::Error::io(fmt::format("{} ; {}", copied.error(), *reload_error)));
            return std::unexpected(copied.error());
        }
        if (reload_error) return std::unexpected(common::Error::io(std::move(*reload_error)));
        relaunched = true;
    } else {
        if (auto copied = install_carried(env, dest); !copied) return std::unexpected(copied.error());
        log::info(TARGET, "binaire d'dudove de Ce Mac mis à jour", {{"version", install::DUDOVE_VERSION}});
        if (auto installed = launcher.install(dest, env.home); !installed) return std::unexpected(installed.error());
    }
    ServiceStatus st = wait_reachable(env, limit, relaunched, timing);
    probe_repair(env, launcher, st);
    return st;
}

} // namespace app::install::service
