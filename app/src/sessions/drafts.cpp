/*
 * Keeps unsaved editor text on disk and hands it back later. A draft's file name is a hash of its
 * source path, so the name cannot be turned back into the path; the JSON inside carries the path,
 * and save and list_in compare it before they rely on a stored draft. save encodes a draft and
 * replaces its file, list_in decodes the whole folder and drops drafts that equal their source,
 * and delete_in finds the file again by hashing the path. No state is held in memory: the folder
 * itself is the only record.
 */
#include "sessions/drafts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "base/tasks.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::sessions::drafts {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view T = "kestrune::drafts";

// Gives the text as a JSON string, so quotes and control characters such as a newline are escaped
// and a bad name cannot break up a log line or an error message.
std::string quoted(std::string_view s) { return common::json::compact(nlohmann::json(std::string(s))); }
} // namespace

// The keys must stay the ones decode looks up, since a draft missing one of them is refused there.
// The ordered object writes them in the order of these assignments.
std::string encode(const FileDraft& d) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["path"] = d.path;
    o["text"] = d.text;
    o["base"] = d.base;
    o["savedAt"] = d.saved_at;
    return common::json::compact(o);
}

std::expected<FileDraft, common::Error> decode(std::string_view text) {
    auto value = common::json::parse(text);
    if (!value) return std::unexpected(common::Error::invalid(std::move(value.error())));
    FileDraft d;
    // The first missing or mistyped string ends the decoding with an error. The fields fill a
    // local draft, so a caller never receives a half-read one.
    for (auto [key, out] : {std::pair{"path", &d.path}, {"text", &d.text}, {"base", &d.base}}) {
        auto s = common::json::get_string(*value, key);
        if (!s) return std::unexpected(common::Error::invalid(std::move(s.error())));
        *out = std::move(*s);
    }
    auto it = value->find("savedAt");
    if (it == value->end()) return std::unexpected(common::Error::invalid("missing field `savedAt`"));
    // The parser marks only non-negative whole numbers as unsigned, so -5, 1.5 and "12" are all
    // refused here, before the conversion below could change their value.
    if (!it->is_number_unsigned()) return std::unexpected(common::Error::invalid("invalid type for field `savedAt`: expected a non-negative integer"));
    d.saved_at = it->get<std::uint64_t>();
    return d;
}

// The bytes are taken as unsigned char because a signed byte of 0x80 or more would be
// sign-extended and flip the upper bits of h, giving another name. The multiplication wraps modulo
// 2^64 as intended. An empty path leaves the start value untouched: "cbf29ce484222325.json".
std::string draft_name(std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}.json", h);
}

// The length is 16 digits plus the 5 characters of ".json"; checking it first keeps begin() + 16
// inside the name. Upper-case digits pass here, but list_in later compares with draft_name, which
// writes lower case only.
bool valid_name(std::string_view name) {
    if (name.size() != 21 || !name.ends_with(".json")) return false;
    return std::all_of(name.begin(), name.begin() + 16, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

namespace {
// Turns a name into a path only if it has the shape above. Such a name holds no slash and no "..",
// so the result stays directly inside dir.
std::expected<fs::path, common::Error> draft_file(const fs::path& dir, std::string_view name) {
    if (!valid_name(name)) {
        log::warn(T, "drafts: invalid name refused", {{"name", quoted(name)}});
        return std::unexpected(common::Error::invalid("invalid draft name: " + quoted(name)));
    }
    return dir / std::string(name);
}
} // namespace

// Looks at the text of the path only and never at the disk. ".." is compared part by part:
// "/a/../b" is refused while "/a/..b" passes. A NUL byte is refused because the system calls would
// see the path end there.
std::expected<void, common::Error> valid_source(std::string_view path) {
    const fs::path p{std::string(path)};
    bool ok = p.is_absolute() && path.find('\0') == std::string_view::npos;
    for (const auto& part : p)
        if (part == "..") ok = false;
    if (ok) return {};
    log::warn(T, "drafts: invalid source path refused", {{"path", quoted(path)}});
    return std::unexpected(common::Error::invalid("invalid draft path: " + quoted(path)));
}

std::expected<fs::path, common::Error> drafts_dir() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    return *root / "drafts";
}

// A caller that passes no base continues an existing draft: the base stored with it is carried
// over. With neither a base nor a stored draft, the answer is the conflict "draft_no_base" and
// nothing is written.
std::expected<void, common::Error> save(std::string_view path, std::string_view text, std::optional<std::string> base,
                                      const common::Clock& clock) {
    auto dir = drafts_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto now = clock.now_ms();
    // A clock before 1970 counts as 0; a plain cast would make it a huge number and sort the draft
    // as the newest.
    const std::uint64_t saved_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    if (!base) {
        auto file = draft_file(*dir, draft_name(path));
        auto bytes = file ? common::file::read(*file) : std::expected<std::string, int>(std::unexpected(ENOENT));
        auto stored = bytes ? decode(*bytes) : std::unexpected(common::Error::invalid(""));
        // Two paths can share a hash, so the stored path must match before its base is taken over.
        // A file that is absent, unreadable or undecodable ends in the same conflict.
        if (!stored || stored->path != path) return std::unexpected(common::Error::conflict("draft_no_base"));
        base = stored->base;
    }
    if (auto ok = valid_source(path); !ok) return ok;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(common::Error::io("drafts mkdir failed: " + storage::io_error(ec).text));
    struct stat st {};
    // lstat, because create_directories is also content with a link that leads to a directory.
    // Here such a link shows up as a link and is refused below.
    if (::lstat(dir->c_str(), &st) != 0) return std::unexpected(common::Error::io("drafts stat failed: " + common::errno_text(errno)));
    if (!S_ISDIR(st.st_mode)) {
        log::error(T, "drafts: not a real directory, refused", {{"dir", dir->native()}});
        return std::unexpected(common::Error::conflict("drafts path is not a directory"));
    }
    // chmod follows links, so it has to come after the check above. It also narrows a directory
    // that already existed with wider permissions.
    if (::chmod(dir->c_str(), 0700) != 0) return std::unexpected(common::Error::io("drafts chmod failed: " + common::errno_text(errno)));
    auto file = draft_file(*dir, draft_name(path));
    if (!file) return std::unexpected(file.error());
    // A failing lstat is no error here: on the first save of a path there is no file yet.
    if (::lstat(file->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        log::error(T, "drafts: symlink refused", {{"path", file->native()}});
        return std::unexpected(common::Error::forbidden("draft file is a symlink"));
    }
    // The values follow the field order of FileDraft: path, text, base, saved_at. base is set by
    // now, because the branch without one has either filled it or returned.
    const std::string body = encode({std::string(path), std::string(text), *base, saved_at});
    if (auto written = tasks::atomic_write_mode(*file, body, 0600); !written) return std::unexpected(common::Error::io(std::move(written.error())));
    log::debug(T, "drafts: saved", {{"path", file->native()}});
    return {};
}

// One bad entry never fails the listing: it is logged or passed over and the scan goes on. A
// folder that does not exist yet gives an empty list without a warning.
std::vector<FileDraft> list_in(const fs::path& dir, const common::Clock& clock) {
    std::vector<FileDraft> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            log::warn(T, "drafts: directory unreadable", {{"dir", dir.native()}, {"error", ec.message()}});
        return {};
    }
    const auto now_s = clock.now_ms() / 1000;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto entry_path = it->path();
        const std::string name = entry_path.filename().native();
        if (!common::text::is_valid_utf8(name)) continue;
        if (valid_name(name)) {
            struct stat st {};
            // The type is checked before the read: a link would lead to another file, and opening
            // a FIFO could block the listing.
            if (::lstat(entry_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                log::warn(T, "drafts: not a regular file, ignored", {{"path", entry_path.native()}});
                continue;
            }
            auto bytes = common::file::read(entry_path);
            if (!bytes) {
                log::warn(T, "drafts: unreadable, ignored", {{"path", entry_path.native()}, {"error", common::errno_text(bytes.error())}});
                continue;
            }
            auto draft = decode(*bytes);
            if (!draft) {
                // The next save of that file's draft would write over it.
                (void)storage::set_aside_invalid(entry_path, draft.error().text);
                continue;
            }
            // delete_in finds a file by hashing the path, so a draft copied or renamed to another
            // name could not be removed through it. Such a file is left where it is and not
            // listed.
            if (draft_name(draft->path) != name || !valid_source(draft->path)) {
                log::warn(T, "drafts: path does not match its file, ignored", {{"path", entry_path.native()}});
                continue;
            }
            found.push_back(std::move(*draft));
            continue;
        }
        if (name.starts_with(".") && name.find(".json.tmp-") != std::string::npos) {
            struct stat st {};
            // A temporary file is removed once it is more than a day old, since a younger one may
            // still be in use by a writer. With an age of 86400 seconds it stays, with 86401 it
            // goes.
            if (::lstat(entry_path.c_str(), &st) == 0 && now_s - st.st_mtim.tv_sec > 86'400) {
                log::info(T, "drafts: stale temp removed", {{"name", name}});
                std::error_code rm;
                fs::remove(entry_path, rm);
                if (rm) log::warn(T, "drafts: stale temp not removed", {{"name", name}, {"error", rm.message()}});
            }
        }
        log::debug(T, "drafts: not a draft, skipped", {{"name", name}});
    }
    std::vector<FileDraft> kept;
    for (auto& d : found) {
        struct stat st {};
        // stat follows links here, as the source may be one. Comparing sizes first avoids reading
        // files that cannot be equal. If the source is gone, stat fails and the draft is kept.
        if (::stat(d.path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == d.text.size()) {
            auto bytes = common::file::read(d.path);
            if (bytes && *bytes == d.text) {
                log::debug(T, "drafts: equals the file, dropped", {{"path", d.path}});
                // The draft is left out of the result even when its file cannot be removed; the
                // next listing tries again.
                if (auto gone = delete_in(dir, d.path); !gone)
                    log::warn(T, "drafts: not removed", {{"path", d.path}, {"error", gone.error()}});
                continue;
            }
        }
        kept.push_back(std::move(d));
    }
    // Oldest first; drafts with the same time keep the order in which the folder gave them.
    std::stable_sort(kept.begin(), kept.end(), [](const FileDraft& a, const FileDraft& b) { return a.saved_at < b.saved_at; });
    log::debug(T, "drafts: listed", {{"count", kept.size()}});
    return kept;
}

// A draft that is already gone counts as deleted, so the call can be repeated.
std::expected<void, common::Error> delete_in(const fs::path& dir, std::string_view path) {
    auto file = draft_file(dir, draft_name(path));
    if (!file) return std::unexpected(file.error());
    if (::unlink(file->c_str()) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(common::Error::io("draft delete failed: " + common::errno_text(errno)));
    }
    log::debug(T, "drafts: removed", {{"path", file->native()}});
    return {};
}

} // namespace app::sessions::drafts
