#include "base/home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"

namespace dudove::home {

std::optional<fs::path> user_home() {
    if (const char* env = std::getenv("HOME"); env && *env) return fs::path(env);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Nothing written without an error would loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Steps after the open; the file is still open when this returns.
std::expected<void, std::string> fill_and_rename(int fd, const fs::path& target, const fs::path& tmp,
                                                 std::string_view bytes) {
    if (!write_all(fd, bytes)) return std::unexpected(fmt::format("write {}: {}", quoted(tmp), common::errno_text(errno)));
    if (::fsync(fd) != 0) return std::unexpected(fmt::format("fsync {}: {}", quoted(tmp), common::errno_text(errno)));
    // Covers a temporary that already existed with wider bits.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(fmt::format("chmod {}: {}", quoted(tmp), common::errno_text(errno)));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(fmt::format("rename {}: {}", quoted(tmp), common::errno_text(errno)));
    return {};
}

} // namespace

std::string quoted(const fs::path& path) { return common::log::quoted(path.native()); }

Home Home::from_env() {
    if (const char* env = std::getenv("KESTRUNE_AGENTS_HOME")) {
        fs::path root(env);
        // A relative home would follow the working folder of whichever process resolves it; pin
        // it once so the daemon, its children and its log lines all name the same folder.
        if (!root.empty() && root.is_relative()) {
            std::error_code ec;
            fs::path abs = fs::absolute(root, ec);
            if (!ec) root = abs.lexically_normal();
        }
        return Home{root};
    }
    if (auto home = user_home()) return Home{*home / ".kestrune-agents"};
    return Home{fs::path("/tmp") / ".kestrune-agents"};
}

std::expected<void, std::string> Home::ensure_layout() const {
    for (const fs::path& dir : {root, agents_dir(), root / "skills", logs_dir(), trash_dir(), run_dir()}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(fmt::format("create {}: {}", quoted(dir), ec.message()));
    }
    if (::chmod(root.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("chmod {}: {}", quoted(root), common::errno_text(errno)));
    common::log::info("arborescence prête", {{"root", root.native()}});
    return {};
}

std::expected<void, std::string> write_private(const fs::path& target, std::string_view bytes) {
    fs::path tmp = target;
    tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
    return write_private_via(target, tmp, bytes);
}

std::expected<void, std::string> write_private_via(const fs::path& target, const fs::path& tmp,
                                                   std::string_view bytes) {
    common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("open {}: {}", quoted(tmp), common::errno_text(errno)));

    auto done = fill_and_rename(fd.get(), target, tmp, bytes);
    fd.reset();
    if (done) {
        sync_parent(target);
        return {};
    }
    if (::unlink(tmp.c_str()) == 0) {
        common::log::warn("écriture privée échouée — fichier temporaire retiré",
                          {{"file", target.native()}, {"error", done.error()}});
    } else {
        common::log::warn("écriture privée échouée — temporaire non retiré",
                          {{"file", target.native()}, {"error", done.error()}, {"cleanup", common::errno_text(errno)}});
    }
    return done;
}

void sync_parent(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) return;
    common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        common::log::warn("fsync du dossier impossible", {{"dir", dir.native()}, {"error", common::errno_text(errno)}});
}

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace dudove::home
