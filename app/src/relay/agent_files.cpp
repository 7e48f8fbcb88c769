#include "relay/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "relay/proxy.hpp"
#include "relay/timing.hpp"

namespace app::relay::agent_files {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune";
constexpr std::chrono::milliseconds CHUNK_LIMIT = 30s;

std::string sys_text(int err) { return std::strerror(err); }
std::string shown(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

bool dropped_char(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

bool risky_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string ext = common::text::ascii_lower(common::text::trim(name.substr(dot + 1)));
    // macOS's launchers, then Linux's.
    for (std::string_view risky : {"sh", "app", "pkg", "dmg", "tool", "scpt", "webloc", "command", "fileloc", "inetloc",
                                   "terminal", "workflow", "desktop"})
        if (ext == risky) return true;
    return false;
}

std::string candidate(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
    return fmt::format("{} ({})", name, n);
}

bool under(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

std::string last_component(const std::string& path) {
    const fs::path name = fs::path(path).filename();
    return common::text::utf8_lossy(name.native());
}

// The file the descriptor reaches, as the system names it.
std::optional<fs::path> path_of(int fd) {
#ifdef __APPLE__
    char buf[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
    return fs::path(buf);
#else
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return std::nullopt;
    return target;
#endif
}

template <class Map>
void purge(Map& map, std::chrono::steady_clock::time_point now) {
    std::erase_if(map, [now](const auto& item) { return item.second.expires <= now; });
}

} // namespace

std::string pct(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string safe_file_name(std::string_view requested) {
    const auto cut = requested.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? requested : requested.substr(cut + 1);
    std::string kept;
    const std::string text = common::text::utf8_lossy(last);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (dropped_char(c)) continue;
        if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|') kept += '_';
        else common::text::append_utf8(kept, c);
    }
    return std::string(common::text::take_scalars(common::text::trim(kept), MAX_NAME));
}

std::expected<Chunk, common::Error> parse_chunk(const link::ApiReply& reply) {
    const json& body = reply.body;
    if (reply.status >= 400) {
        if (body.is_object())
            if (auto e = body.find("error"); e != body.end() && e->is_string()) return std::unexpected(common::Error::upstream(e->get<std::string>()));
        return std::unexpected(common::Error::upstream(fmt::format("HTTP {}", reply.status)));
    }
    auto field = [&](const char* key) -> const json* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    const json* data = field("data");
    if (!data || !data->is_string()) return std::unexpected(common::Error::upstream("réponse d'dudove illisible (data)"));
    const json* size = field("size");
    if (!size || !(size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
        return std::unexpected(common::Error::upstream("réponse d'dudove illisible (size)"));
    const json* done = field("done");
    if (!done || !done->is_boolean()) return std::unexpected(common::Error::upstream("réponse d'dudove illisible (done)"));
    auto bytes = common::crypto::base64_decode(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(common::Error::upstream("base64 invalide : forme non canonique"));
    const json* executable = field("executable");
    return Chunk{std::move(*bytes), size->get<std::uint64_t>(), done->get<bool>(),
                 executable && executable->is_boolean() && executable->get<bool>()};
}

std::expected<Created, common::Error> create_unique(const fs::path& downloads, std::string_view requested, bool program) {
    std::string name = safe_file_name(requested);
    if (name.empty() || name == "." || name == "..") {
        log::warn(TARGET, "[fil] nom de fichier refusé (vide, « . » ou « .. »)");
        return std::unexpected(common::Error::invalid("nom de fichier refusé (vide, « . » ou « .. »)"));
    }
    if (name.starts_with('.')) {
        name = "_" + name;
        log::info(TARGET, "[fil] nom caché enregistré avec un « _ » devant");
    }
    if (program || risky_extension(name)) name += ".download";
    if (name != requested) log::info(TARGET, "[fil] nom de fichier nettoyé");
    for (int n = 1; n <= MAX_CANDIDATES; ++n) {
        const fs::path dest = downloads / candidate(name, n);
        if (dest.parent_path() != downloads) {
            log::warn(TARGET, "[fil] destination hors de Téléchargements refusée");
            return std::unexpected(common::Error::forbidden("destination hors du dossier Téléchargements"));
        }
        common::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::unexpected(common::Error::io(fmt::format("création de {} impossible : {}", shown(dest), sys_text(errno))));
        }
        if (n > 1) log::info(TARGET, "[fil] nom déjà pris : renommé", {{"dest", shown(dest)}});
        return Created{dest, std::move(fd)};
    }
    return std::unexpected(common::Error::conflict("trop de fichiers du même nom dans Téléchargements"));
}

std::expected<std::pair<fs::path, std::uint64_t>, common::Error> save_chunks(const Fetch& fetch, const std::string& route,
                                                                            const fs::path& downloads,
                                                                            std::string_view name) {
    auto next = [&](std::uint64_t offset) -> std::expected<Chunk, common::Error> {
        auto reply = fetch(fmt::format("{}&offset={}", route, offset));
        if (!reply) return std::unexpected(std::move(reply.error()));
        return parse_chunk(*reply);
    };
    // The first reply says whether the file is a program, which its name must show.
    auto chunk = next(0);
    if (!chunk) return std::unexpected(chunk.error());
    auto created = create_unique(downloads, name, chunk->executable);
    if (!created) return std::unexpected(created.error());
    auto fail = [&](common::Error error) -> std::expected<std::pair<fs::path, std::uint64_t>, common::Error> {
        created->fd.reset();
        if (::unlink(created->path.c_str()) != 0)
            log::warn(TARGET, "[fil] fichier partiel non retiré", {{"path", shown(created->path)}, {"error", sys_text(errno)}});
        return std::unexpected(std::move(error));
    };
    std::uint64_t total = 0;
    for (;; chunk = next(total)) {
        if (!chunk) return fail(chunk.error());
        if (chunk->size > MAX_FILE) return fail(common::Error::too_large(fmt::format("fichier trop gros ({} octets, 200 Mo au plus)", chunk->size)));
        if (chunk->data.size() > MAX_CHUNK) return fail(common::Error::too_large("morceau trop gros"));
        if (!common::file::write_all(created->fd.get(), chunk->data))
            return fail(common::Error::io(fmt::format("écriture impossible : {}", sys_text(errno))));
        total += chunk->data.size();
        if (total > chunk->size) return fail(common::Error::upstream("plus d'octets que la taille annoncée"));
        if (total == chunk->size) break;
        if (chunk->done) return fail(common::Error::upstream(fmt::format("fichier incomplet ({}/{} octets)", total, chunk->size)));
        if (chunk->data.empty()) return fail(common::Error::upstream("morceau vide avant la fin"));
    }
    if (::fsync(created->fd.get()) != 0) return fail(common::Error::io(fmt::format("écriture impossible : {}", sys_text(errno))));
    created->fd.reset();
    if (auto marked = mark_quarantine(created->path); !marked)
        log::warn(TARGET, "[fil] quarantaine non posée", {{"dest", shown(created->path)}, {"error", marked.error()}});
    return std::pair{created->path, total};
}

std::expected<void, common::Error> mark_quarantine(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(common::Error::invalid("chemin invalide"));
#ifdef __APPLE__
    const std::int64_t secs = std::max<std::int64_t>(0, timing::clock().now_ms() / 1000);
    const std::string value = fmt::format("0081;{:x};Kestrune Agent;", secs);
    if (::setxattr(path.c_str(), "com.apple.quarantine", value.data(), value.size(), 0, 0) != 0)
        return std::unexpected(common::Error::io(fmt::format("quarantaine non posée : {}", sys_text(errno))));
    log::debug(TARGET, "[fil] quarantaine posée", {{"dest", shown(path)}});
#else
    // The mark is macOS's own; nothing reads it here.
    log::debug(TARGET, "[fil] quarantaine propre à macOS : rien posé", {{"dest", shown(path)}});
#endif
    return {};
}

std::expected<fs::path, common::Error> downloads_dir() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("dossier Téléchargements introuvable"));
    const fs::path dir = *home / "Downloads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("dossier Téléchargements : {}", ec.message())));
    return dir;
}

std::expected<std::string, common::Error> save(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                             const std::string& agent, const std::string& path, const std::string& name) {
    auto downloads = downloads_dir();
    if (!downloads) return std::unexpected(downloads.error());
    const std::string route = fmt::format("/agents/{}/files?path={}", pct(agent), pct(path));
    log::info(TARGET, "[fil] téléchargement demandé", {{"agent", agent}, {"machine", link::remote::machine_id(machine)}});
    const Fetch fetch = [&](const std::string& p) -> std::expected<link::ApiReply, common::Error> {
        auto reply = proxy::webview_request(ctx, machine, "GET", p, std::nullopt, CHUNK_LIMIT);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::move(*reply);
    };
    auto saved = save_chunks(fetch, route, *downloads, name);
    if (!saved) {
        log::warn(TARGET, "[fil] téléchargement raté", {{"agent", agent}, {"error", saved.error()}});
        return std::unexpected(saved.error());
    }
    log::info(TARGET, "[fil] fichier enregistré", {{"agent", agent}, {"dest", shown(saved->first)}, {"bytes", saved->second}});
    return shown(saved->first);
}

std::vector<fs::path> denied_dirs() {
    auto home = storage::home_dir();
    if (!home) return {};
    std::vector<fs::path> out;
    for (const char* sub : {".ssh", "Library/Keychains", ".kestrune", ".kestrune-agents"}) {
        std::error_code ec;
        fs::path dir = *home / sub;
        auto canon = fs::canonical(dir, ec);
        out.push_back(ec ? dir : canon);
    }
    return out;
}

std::expected<std::uint64_t, common::Error> check_readable(const fs::path& first, const fs::path& final, bool copied,
                                                         const std::vector<fs::path>& denied) {
    struct stat st{};
    for (const fs::path* p : {&first, &final}) {
        if (::lstat(p->c_str(), &st) != 0) return std::unexpected(common::Error::unreadable(fmt::format("fichier illisible : {}", sys_text(errno))));
        if (S_ISLNK(st.st_mode)) return std::unexpected(common::Error::forbidden("lien symbolique refusé"));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::invalid("pas un fichier ordinaire"));
    if (!copied)
        for (const auto& dir : denied)
            if (under(final, dir)) return std::unexpected(common::Error::forbidden("dossier protégé : fichier refusé"));
    return static_cast<std::uint64_t>(st.st_size);
}

void DropRegistry::note(const std::string& dropped, Dropped entry) {
    std::lock_guard lock(drops_mu_);
    purge(drops_, timing::clock().steady_now());
    drops_[dropped] = std::move(entry);
}

nlohmann::ordered_json DropRegistry::claim(const std::string& path, const std::vector<fs::path>& denied,
                                           std::chrono::steady_clock::time_point now) {
    auto refused = [&](const std::string& error) {
        log::warn(TARGET, "[fil] réclamation d'un dépôt refusée", {{"error", error}});
        nlohmann::ordered_json out;
        out["name"] = last_component(path);
        out["error"] = error;
        return out;
    };
    std::optional<Dropped> entry;
    {
        std::lock_guard lock(drops_mu_);
        purge(drops_, now);
        if (auto it = drops_.find(path); it != drops_.end()) {
            entry = std::move(it->second);
            drops_.erase(it);
        }
    }
    if (!entry) return refused("ce fichier n'a pas été déposé dans l'app");
    auto size = check_readable(entry->copied ? entry->path : fs::path(path), entry->path, entry->copied, denied);
    if (!size) return refused(size.error().text);
    const std::string token = common::uuid::hex(32);
    std::string name = last_component(path);
    if (name.empty()) name = "fichier";
    {
        std::lock_guard lock(tokens_mu_);
        purge(tokens_, now);
        entry->expires = now + DROP_LIFE;
        tokens_[token] = *entry;
    }
    log::info(TARGET, "[fil] fichier déposé réclamé", {{"size", *size}});
    nlohmann::ordered_json out;
    out["token"] = token;
    out["name"] = name;
    out["size"] = *size;
    return out;
}

std::expected<std::string, common::Error> DropRegistry::read_range(const std::string& token, std::uint64_t offset,
                                                                 std::uint64_t len) {
    const auto denied = denied_dirs();
    auto refused = [](common::Error error) {
        log::warn(TARGET, "[fil] lecture par jeton refusée", {{"error", error}});
        return std::unexpected(std::move(error));
    };
    auto unreadable = [](common::Error error) {
        log::warn(TARGET, "[fil] morceau d'un fichier glissé illisible", {{"error", error}});
        return std::unexpected(std::move(error));
    };
    std::optional<Dropped> entry;
    {
        std::lock_guard lock(tokens_mu_);
        purge(tokens_, timing::clock().steady_now());
        if (auto it = tokens_.find(token); it != tokens_.end()) entry = it->second;
    }
    if (!entry) return refused(common::Error::not_found("jeton inconnu ou expiré"));
    if (auto ok = check_readable(entry->path, entry->path, entry->copied, denied); !ok) return refused(ok.error());
    if (len > MAX_RANGE) return unreadable(common::Error::too_large("morceau trop gros"));
    // Opened once, then what was opened is checked: a folder swapped for a link since the check
    // would otherwise lead elsewhere.
    common::UniqueFd fd(::open(entry->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return unreadable(common::Error::unreadable(fmt::format("lecture impossible : {}", sys_text(errno))));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return unreadable(common::Error::unreadable(fmt::format("lecture impossible : {}", sys_text(errno))));
    if (!S_ISREG(st.st_mode)) return unreadable(common::Error::invalid("pas un fichier ordinaire"));
    const auto real = path_of(fd.get());
    if (!real || *real != entry->path) return unreadable(common::Error::forbidden("lien symbolique refusé"));
    if (!entry->copied)
        for (const auto& dir : denied)
            if (under(*real, dir)) return unreadable(common::Error::forbidden("dossier protégé : fichier refusé"));
    std::string bytes(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(common::Error::unreadable(fmt::format("lecture impossible : {}", sys_text(errno))));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (offset + got >= static_cast<std::uint64_t>(st.st_size)) {
        std::lock_guard lock(tokens_mu_);
        tokens_.erase(token);
        log::debug(TARGET, "[fil] jeton rendu (dernier morceau)");
    }
    log::debug(TARGET, "[fil] morceau lu pour l'envoi", {{"offset", offset}, {"bytes", got}});
    return common::crypto::base64(bytes);
}

void note_native_drop(DropRegistry& drops, const std::vector<std::string>& paths) {
    const auto now = timing::clock().steady_now();
    std::size_t noted = 0;
    for (const auto& dropped : paths) {
        std::error_code ec;
        if (dropped.find("/TemporaryItems/") != std::string::npos || dropped.find("NSIRD_") != std::string::npos) {
            auto copy = storage::stash_dropped_file(dropped);
            fs::path canon;
            if (copy) canon = fs::canonical(*copy, ec);
            if (!copy || ec) {
                log::warn(TARGET, "[fil] capture déposée non copiée", {{"error", copy ? ec.message() : copy.error()}});
                continue;
            }
            drops.note(dropped, Dropped{canon, true, now + DROP_LIFE});
        } else {
            const fs::path canon = fs::canonical(fs::path(dropped), ec);
            if (ec) {
                log::warn(TARGET, "[fil] chemin déposé illisible", {{"error", ec.message()}});
                continue;
            }
            drops.note(dropped, Dropped{canon, false, now + DROP_LIFE});
        }
        ++noted;
    }
    log::debug(TARGET, "[fil] dépôt natif noté", {{"dropped", paths.size()}, {"noted", noted}});
}

std::vector<nlohmann::ordered_json> claim_drops(DropRegistry& drops, const std::vector<std::string>& paths) {
    const auto denied = denied_dirs();
    const auto now = timing::clock().steady_now();
    std::vector<nlohmann::ordered_json> out;
    for (const auto& p : paths) out.push_back(drops.claim(p, denied, now));
    return out;
}

} // namespace app::relay::agent_files
