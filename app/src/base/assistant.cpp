// The assistant's folder and its remembered session.
#include "base/assistant.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/file.hpp"
#include "common/json.hpp"

namespace app::assistant {

std::expected<std::filesystem::path, std::string> system_dir() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("dossier personnel introuvable"));
    return *home / ".kestrune" / "agents-assistant";
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ASSISTANT_LOG = "kestrune::agents";
constexpr std::size_t SESSION_FILE_MAX = 4096;

std::string io_failure(const fs::path& path, int err) {
    return fmt::format("{} : {}", path.string(), std::generic_category().message(err));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

// The first character may not be a dash, so an id such as "-p" cannot read as an option on a
// command line, and with no slash or dot allowed an id cannot climb out of a folder. An id of 64
// characters passes, one of 65 does not.
bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || !ascii_alnum(id.front())) return false;
    for (char c : id)
        if (!ascii_alnum(c) && c != '-') return false;
    return true;
}

// Missing parents are made with the default mode; the 0700 rule holds for the last folder alone. A
// folder already in order passes through unchanged, so write_session can call this before each
// save.
std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    if (const fs::path parent = dir.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format("{} : {}", parent.string(), ec.message()));
    }
    // mkdir asks for the private mode from the first instant, and answers EEXIST for a link, even
    // a dangling one, as well as for a folder or a file. What EEXIST stands for is settled by the
    // lstat below.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        log::info(ASSISTANT_LOG, "assistant : dossier créé", {{"dir", dir.string()}});
    } else if (errno != EEXIST) {
        return std::unexpected(io_failure(dir, errno));
    }
    struct stat st {};
    // lstat describes the link itself; stat would describe its target, and the link test would
    // never be true.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_failure(dir, errno));
    if (S_ISLNK(st.st_mode)) {
        log::warn(ASSISTANT_LOG, "assistant : dossier refusé (lien symbolique)", {{"dir", dir.string()}});
        return std::unexpected(fmt::format("{} est un lien symbolique : refusé", dir.string()));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} n'est pas un dossier", dir.string()));
    // The mask keeps the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
    if ((st.st_mode & 07777) != 0700) {
        // Never through a link put in its place since the look above.
        if (::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_failure(dir, errno));
        log::info(ASSISTANT_LOG, "assistant : dossier resserré à 0700");
    }
    return {};
}

std::optional<std::string> read_session(const fs::path& dir) {
    // One descriptor, opened without following a link, is both checked and read.
    auto bytes = common::file::read(dir / "session.json", {.regular_nofollow = true, .max_bytes = SESSION_FILE_MAX});
    if (!bytes) {
        const int err = bytes.error();
        if (err == ELOOP || err == EISDIR || err == EINVAL || err == EFBIG)
            log::warn(ASSISTANT_LOG, "assistant : session.json ignoré (pas un petit fichier ordinaire)");
        return std::nullopt;
    }
    auto doc = common::json::parse(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("session_id");
    // A null, which write_session stores to forget, stops here as no session, without a warning.
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    std::string id = it->get<std::string>();
    // The file can be edited by hand, so the rule applied on writing is applied again before the
    // id is handed on.
    if (!valid_session_id(id)) {
        log::warn(ASSISTANT_LOG, "assistant : id de session invalide dans session.json, ignoré");
        return std::nullopt;
    }
    return id;
}

std::expected<void, std::string> write_session(const fs::path& dir, const std::optional<std::string>& session_id) {
    // Checked before the disk is touched: a bad id leaves the earlier session in place.
    if (session_id && !valid_session_id(*session_id))
        return std::unexpected(std::string("identifiant de session invalide (A-Z, a-z, 0-9, tiret ; 64 au plus)"));
    if (auto ready = ensure_dir(dir); !ready) return ready;
    const fs::path file = dir / "session.json";
    // Forgetting writes {"session_id":null} over the old value; the file itself stays.
    const common::json::Json content{{"session_id", session_id ? common::json::Json(*session_id) : common::json::Json(nullptr)}};
    if (auto written = common::file::write_atomic(file, common::json::compact(content),
                                                    {.mode = 0600, .folder_warning = "assistant : fsync du dossier impossible"}); !written)
        return std::unexpected(fmt::format("{} non écrit : {}", file.string(), common::file::message(written.error())));
    // The log gets whether there is a session to resume, not the id.
    log::info(ASSISTANT_LOG, "assistant : session retenue", {{"resumable", session_id.has_value()}});
    return {};
}

} // namespace app::assistant
