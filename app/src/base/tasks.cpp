/*
 * Replaces a whole file through the common atomic writer, after working out which file is meant
 * and which permission bits it gets. A failure comes back as a short text naming the failed step
 * and its cause. WRITE_LOCK is not taken here, so a caller that compares before writing has to
 * hold it around both steps.
 */
#include "base/tasks.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace app::tasks {

namespace fs = std::filesystem;

std::mutex WRITE_LOCK;

std::expected<void, std::string> atomic_write_mode(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    fs::path target = path;
    std::error_code ec;
    // A rename onto the link's own path would turn the link into a plain file, so the write goes
    // to the file it resolves to. canonical fails when that file is missing, which is how a
    // dangling link is noticed.
    if (fs::is_symlink(fs::symlink_status(path, ec)) && !ec) {
        fs::path resolved = fs::canonical(path, ec);
        if (ec) {
            log::error("kestrune::tasks", "tasks: dangling symlink refused", {{"path", path.native()}, {"error", ec.message()}});
            return std::unexpected(fmt::format("{} is a broken symlink: {}", path.native(), ec.message()));
        }
        log::info("kestrune::tasks", "tasks: writing through symlink", {{"link", path.native()}, {"target", resolved.native()}});
        target = std::move(resolved);
    }
    const fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename()) return std::unexpected(std::string("tasks path has no parent"));
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("mkdir failed: {}", ec.message()));

    common::file::WriteOptions options;
    // An explicit mode wins. Otherwise the low nine bits of the existing target are kept, 0100644
    // giving 0644, and a target that stat cannot reach gets 0600.
    if (mode) {
        options.mode = *mode;
    } else if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
        options.mode = st.st_mode & 0777;
    } else {
        options.mode = 0600;
    }
    auto written = common::file::write_atomic(target, bytes, options);
    if (!written) {
        const auto& e = written.error();
        std::string cause = common::errno_text(e.err);
        std::string message;
        switch (e.step) {
        case common::file::Step::Open: message = "temp create failed: " + cause; break;
        case common::file::Step::Write: message = "temp write failed: " + cause; break;
        case common::file::Step::Chmod: message = "temp chmod failed: " + cause; break;
        case common::file::Step::Fsync: message = "temp fsync failed: " + cause; break;
        case common::file::Step::Rename:
        case common::file::Step::Link: message = "rename failed: " + cause; break;
        }
        log::error("kestrune::tasks", "tasks: atomic write failed, temp discarded", {{"target", target.native()}, {"error", message}});
        return std::unexpected(std::move(message));
    }
    log::debug("kestrune::tasks", "tasks: atomic write done",
               {{"target", target.native()}, {"bytes", bytes.size()}, {"mode", fmt::format("{:o}", options.mode)}});
    return {};
}

} // namespace app::tasks
