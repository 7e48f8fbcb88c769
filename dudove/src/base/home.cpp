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
#include "common/file.hpp"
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
    auto done = common::file::write_atomic_via(target, tmp, bytes, {.mode = 0600});
    if (done) return {};
    const common::file::WriteError& failed = done.error();
    std::string error = common::file::message(failed);
    if (failed.step == common::file::Step::Open) return std::unexpected(std::move(error));
    if (failed.cleanup == 0) {
        common::log::warn("écriture privée échouée — fichier temporaire retiré",
                          {{"file", target.native()}, {"error", error}});
    } else {
        common::log::warn("écriture privée échouée — temporaire non retiré",
                          {{"file", target.native()}, {"error", error}, {"cleanup", common::errno_text(failed.cleanup)}});
    }
    return std::unexpected(std::move(error));
}

void sync_parent(const fs::path& path) { (void)common::file::sync_parent(path); }

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace dudove::home
