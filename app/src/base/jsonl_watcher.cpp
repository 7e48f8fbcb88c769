#include "base/jsonl_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "base/log.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/watch.hpp"

namespace app::jsonl_watcher {

namespace fs = std::filesystem;

void split_lines(std::string& pending, std::string_view bytes, const std::function<void(std::string_view)>& emit) {
    pending.append(bytes);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::string_view line(pending.data() + start, nl - start);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        // A line whose end is in is delivered whatever its bytes: waiting for it to become valid
        // UTF-8 would hold every later line back for ever.
        if (common::text::is_valid_utf8(line)) {
            emit(line);
        } else {
            log::warn("kestrune::jsonl", "line is not valid UTF-8: delivered with replacements", {{"bytes", line.size()}});
            emit(common::text::utf8_lossy(line));
        }
    }
    pending.erase(0, start);
}

namespace {

// Reads what was added since `offset`; false when the file cannot be opened. A stop ends the pass
// between two reads: a long replay must not hold up whoever drops the watcher (the rest is never
// delivered, since a stopped watcher is gone).
bool pass(const fs::path& path, std::uint64_t& offset, std::string& pending, const JsonlWatcher::Callback& on_line,
          const std::stop_token& stop) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    char buf[8192];
    while (!stop.stop_requested()) {
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log::warn("kestrune::jsonl", "read_line err", {{"error", common::errno_text(errno)}});
            return true;
        }
        if (n == 0) return true;
        offset += static_cast<std::uint64_t>(n);
        split_lines(pending, std::string_view(buf, static_cast<std::size_t>(n)), on_line);
    }
    return true;
}

// Where the line under way at the end of the file begins: just after its last line feed, 0 when
// it has none or is missing. A writer may be in the middle of a line; starting at the end would
// hand over the rest of that line as if it were one.
std::uint64_t after_last_line_feed(const fs::path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char buf[8192];
    for (std::uint64_t end = size; end > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof buf));
        const ssize_t n = ::pread(fd.get(), buf, want, static_cast<off_t>(end - want));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(want)) {
            log::warn("kestrune::jsonl", "start: end of file unreadable, following from its size",
                      {{"path", path.native()}, {"error", n < 0 ? common::errno_text(errno) : "short read"}});
            return size;
        }
        if (const auto nl = std::string_view(buf, want).rfind('\n'); nl != std::string_view::npos) return end - want + nl + 1;
        end -= want;
    }
    return 0;
}

} // namespace

std::expected<JsonlWatcher, std::string> JsonlWatcher::start(fs::path path, Callback on_line, From from,
                                                            std::chrono::milliseconds period, Wake wake) {
    std::uint64_t offset = 0;
    if (from == From::End) offset = after_last_line_feed(path);
    std::optional<common::watch::FolderWaiter> changes;
    if (wake == Wake::on_change) changes.emplace(path.parent_path(), period);
    auto thread = common::spawn_owned(
        "jsonl-watch", [path = std::move(path), on_line = std::move(on_line), offset, period,
                        changes = std::move(changes)](std::stop_token stop) mutable {
            log::debug("kestrune::jsonl", "watcher started", {{"path", path.native()}});
            std::string pending;
            while (!stop.stop_requested()) {
                common::run_guarded("jsonl-watch", [&] { pass(path, offset, pending, on_line, stop); });
                if (!(changes ? changes->wait(stop) : common::wait_unless_stopped(stop, period))) break;
            }
            log::debug("kestrune::jsonl", "watcher stopped", {{"path", path.native()}});
        });
    if (!thread) return std::unexpected("failed to spawn thread: " + thread.error());
    return JsonlWatcher(std::move(*thread));
}

JsonlWatcher::~JsonlWatcher() {
    if (!thread_.joinable()) return;
    log::debug("kestrune::jsonl", "watcher dropping");
    thread_.request_stop();
    thread_.join();
}

} // namespace app::jsonl_watcher
