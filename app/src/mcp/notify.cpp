/*
 * Checks a notification's fields, fills in defaults and appends the record as one JSON line to
 * notifications.jsonl under the kestrune directory. The title is checked before anything touches
 * the disk, so a refused call creates neither the directory nor the file. The answer echoes the
 * trimmed title and the kind.
 */
#include "mcp/notify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::mcp {

namespace {

// A value of the wrong type counts as absent: kind 5 gives "info". An empty string is a string, so
// it is kept and does not give the fallback.
std::string string_or(const Json& args, const char* key, std::string fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

} // namespace

Result<Json> tool_notify_user(const Json& args) {
    auto title_it = args.is_object() ? args.find("title") : args.end();
    if (!args.is_object() || title_it == args.end() || !title_it->is_string()) return std::unexpected("missing title");
    const std::string title(common::text::trim(title_it->get_ref<const std::string&>()));
    if (title.empty()) return std::unexpected("title cannot be empty");
    const std::string kind = string_or(args, "kind", "info");
    const Json record = {{"title", title},
                         {"body", string_or(args, "body", "")},
                         {"kind", kind},
                         {"source", string_or(args, "source", "mcp")},
                         {"ts_ms", now_ms()}};
    auto root = kestrune_dir();
    if (!root) return std::unexpected("no home dir");
    if (auto made = common::file::make_dirs(*root, 0700); !made) return std::unexpected(common::errno_text(made.error()));
    common::UniqueFd fd(::open((*root / "notifications.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(common::errno_text(errno));
    // One write for the record and its line feed: O_APPEND places it whole at the end, so the
    // lines of sessions appending at once never interleave.
    const std::string line = common::json::compact(record) + "\n";
    ssize_t n;
    do n = ::write(fd.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(common::errno_text(errno));
    // A short write is reported as EIO rather than continued, because a second write could land
    // after a line another session appended in between.
    if (static_cast<std::size_t>(n) != line.size()) return std::unexpected(common::errno_text(EIO));
    return Json{{"ok", true}, {"title", title}, {"kind", kind}};
}

} // namespace app::mcp
