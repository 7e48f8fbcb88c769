/*
 * Answers the front end's file requests: each handler takes its named arguments from Args, works
 * on the file system or through storage, and returns JSON or an error text in a Result. A
 * cancelled picker and a write conflict are ordinary JSON values, not errors. The extension
 * helpers feed both classifiers, chosen_path turns picker entries into real paths, and
 * project_folder is the step every layout and open-files handler passes before touching a file.
 * content_hash ties reading to writing: write_file compares the caller's hash with the disk under
 * tasks::WRITE_LOCK before it replaces anything.
 */
#include "shell/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "base/tasks.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"

namespace app::shell::files {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view TARGET = "kestrune::commands";

// The text after the last "." of the file name; none for ".name" alone.
std::optional<std::string> extension_of(std::string_view path) {
    const std::string name = fs::path(path).filename().string();
    // "a.tar.gz" gives "gz". ".env" has its dot at 0 and gives nothing, while "name." gives an
    // empty string, which still counts as an extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// An extension that is not valid UTF-8 is treated like a missing one, so to_lower is handed valid
// text.
std::optional<std::string> lower_extension(std::string_view path) {
    auto ext = extension_of(path);
    if (!ext || !common::text::is_valid_utf8(*ext)) return std::nullopt;
    return common::text::to_lower(*ext);
}

// Entries are lower case and without the dot, because in() compares exactly and kind_of
// lower-cases first. The "env" entry serves names such as "prod.env"; plain ".env" has no
// extension and is settled before the tables are searched.
constexpr std::array TEXT{"c", "h", "md", "ts", "js", "rs", "py", "go", "kt", "sh", "rb", "txt", "tsx", "jsx",
                          "cpp", "hpp", "css", "yml", "xml", "zsh", "php", "lua", "vue", "mdx", "ini", "log",
                          "sql", "gql", "env", "csv", "tsv", "json", "java", "scss", "html", "yaml", "toml",
                          "bash", "fish", "conf", "lock", "swift", "astro", "svelte", "graphql", "gitignore"};
constexpr std::array IMAGE{"png", "jpg", "gif", "svg", "ico", "bmp", "jpeg", "webp"};
constexpr std::array VIDEO{"mp4", "mov", "avi", "webm"};
// Matched against the whole folder name, case included, so "Dist" is still listed. A plain file
// with one of these names is listed too, since list_dir tests for a folder first.
constexpr std::array SKIPPED_DIRS{".git", "dist", "target", ".turbo", ".cache", "node_modules", ".next", ".kestrune"};

// N is deduced, so one helper serves tables of different lengths. The comparison is by content,
// not by pointer, because one side is a string_view.
template <std::size_t N>
bool in(const std::array<const char*, N>& list, std::string_view ext) {
    return std::ranges::any_of(list, [&](const char* e) { return ext == e; });
}

std::string system_text(int err) { return common::errno_text(err); }

// The project's own folder under the data root; the storage text on failure.
std::expected<fs::path, std::string> project_folder(std::string_view project_id) {
    auto dir = storage::project_dir(project_id);
    if (!dir) return std::unexpected(dir.error().text);
    return *dir;
}

// Eight characters of a fresh UUID make a clash unlikely between two pastes stamped in the same
// second.
std::string short_id() { return common::uuid::v4().substr(0, 8); }

std::expected<fs::path, std::string> dropped_dir() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("no home dir"));
    fs::path dir = *home / ".kestrune" / "dropped";
    std::error_code ec;
    // A folder that already exists is no error here, so this can run before every paste.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("create dropped dir: " + ec.message());
    return dir;
}

// A chosen entry as a canonical path: a plain path, or a local file URL.
std::optional<fs::path> chosen_path(const std::string& entry) {
    fs::path path;
    if (entry.starts_with("file://")) {
        std::string_view rest = std::string_view(entry).substr(7);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        // Another host would name a file on a different machine. The npos test has to come before
        // rest.substr(slash), which throws when the position lies past the end.
        if (!(host.empty() || host == "localhost") || slash == std::string_view::npos) return std::nullopt;
        path = common::url::percent_decode(rest.substr(slash));
    } else if (entry.find("://") != std::string::npos) {
        return std::nullopt;
    } else {
        path = entry;
    }
    std::error_code ec;
    // Resolves symlinks and "..", and needs the target to exist, so an entry that has vanished
    // since it was picked becomes nullopt instead of an exception.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Shared by the two single pickers. A picker failure is an error; a cancelled dialog, an empty
// selection or an entry that does not resolve is JSON null; otherwise the first entry's canonical
// path is returned.
Result one_path(Ctx& ctx, Pick kind, std::string_view invoked) {
    log::debug(TARGET, invoked);
    auto picked = ctx.shell.pick(kind);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked || (*picked)->empty()) return Json(nullptr);
    auto path = chosen_path((*picked)->front());
    if (!path) return Json(nullptr);
    // JSON strings have to be UTF-8, and a lossy copy of the path would no longer name the same
    // file, so such a path is refused rather than altered.
    if (!common::text::is_valid_utf8(path->native()))
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return Json(path->native());
}

} // namespace

// A name without an extension counts as text, so "Makefile" and ".gitignore" both give "text". An
// extension found in none of the tables gives "unknown".
std::string_view kind_of(std::string_view path) {
    const auto ext = extension_of(path);
    if (!ext || !common::text::is_valid_utf8(*ext)) return "text";
    const std::string lower = common::text::to_lower(*ext);
    if (in(TEXT, lower)) return "text";
    if (in(IMAGE, lower)) return "image";
    if (in(VIDEO, lower)) return "video";
    if (lower == "pdf") return "pdf";
    return "unknown";
}

// Knows images and PDF only: "clip.mp4" is "video" to kind_of but gets the generic type here.
std::string_view mime_of(std::string_view path) {
    const auto ext = lower_extension(path);
    if (!ext) return "application/octet-stream";
    if (*ext == "png") return "image/png";
    if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
    if (*ext == "gif") return "image/gif";
    if (*ext == "webp") return "image/webp";
    if (*ext == "svg") return "image/svg+xml";
    if (*ext == "ico") return "image/x-icon";
    if (*ext == "bmp") return "image/bmp";
    if (*ext == "pdf") return "application/pdf";
    return "application/octet-stream";
}

std::string content_hash(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // unsigned char matters: a signed char above 0x7f would be sign-extended and disturb the upper
    // bits of h. The xor comes before the multiplication, as FNV-1a demands, and the product wraps
    // modulo 2^64, which is defined for unsigned types.
    for (unsigned char c : common::text::utf8_lossy(bytes)) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Zero padding keeps the length at 16, so two hashes can be compared as plain text.
    return fmt::format("{:016x}", h);
}

std::string stash_name(std::string_view src, std::string_view short_id) { return storage::stash_name(src, short_id); }

// Returns the complaint about the first bad item, or nullopt when the list is good. Extra keys in
// an item are accepted, and an empty array passes.
std::optional<std::string> is_open_files(const Json& v) {
    if (!v.is_array()) return arg::is_texts(v);
    for (const auto& item : v) {
        if (!item.is_object()) return arg::is_object(item);
        auto path = item.find("path");
        if (path == item.end()) return std::string("missing field `path`");
        if (auto wrong = arg::is_text(*path)) return wrong;
    }
    return std::nullopt;
}

Result list_dir(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    log::debug(TARGET, "list_dir", {{"path", path}});
    std::error_code ec;
    // The error_code overloads keep exceptions out. A folder that cannot be opened fails the
    // request; an error while advancing ends the loop, and the entries read so far are returned.
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(ec.message());
    struct Entry {
        std::string name, path, lower;
        bool is_dir, is_hidden;
    };
    std::vector<Entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // Looks at the link itself and not its target, so a symlink to a folder has is_dir false
        // and sorts among the files.
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        const bool is_dir = fs::is_directory(status);
        std::string name = common::text::utf8_lossy(it->path().filename().native());
        if (is_dir && in(SKIPPED_DIRS, name)) continue;
        // The path is built on the folder as the caller wrote it, so a relative request yields
        // relative paths. Name and path are made valid UTF-8 because both go into JSON.
        Entry e{name, common::text::utf8_lossy((fs::path(path) / it->path().filename()).native()), common::text::to_lower(name),
                is_dir, name.starts_with('.')};
        entries.push_back(std::move(e));
    }
    // Folders come first, then names without regard to case. "README" and "Readme" compare equal,
    // and the stable sort keeps them in the order the folder gave them.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.lower < b.lower;
    });
    Json out = Json::array();
    for (const auto& e : entries) {
        Json item = Json::object();
        item["name"] = e.name;
        item["path"] = e.path;
        item["is_dir"] = e.is_dir;
        item["is_hidden"] = e.is_hidden;
        out.push_back(std::move(item));
    }
    return out;
}

Result read_file(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    log::debug(TARGET, "read_file", {{"path", path}});
    auto bytes = common::file::read(path);
    // Stays empty on success, so an unreadable file and one that is not UTF-8 share a single log
    // line and return.
    std::string error;
    if (!bytes) error = system_text(bytes.error());
    else if (!common::text::is_valid_utf8(*bytes)) error = "stream did not contain valid UTF-8";
    if (!error.empty()) {
        log::warn(TARGET, "read_file failed", {{"path", path}, {"error", error}});
        return std::unexpected(std::move(error));
    }
    return Json(std::move(*bytes));
}

Result read_file_bytes_base64(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    log::debug(TARGET, "read_file_bytes_base64", {{"path", path}});
    auto bytes = common::file::read(path);
    if (!bytes) {
        const std::string error = system_text(bytes.error());
        log::warn(TARGET, "read_file_bytes_base64 failed", {{"path", path}, {"error", error}});
        return std::unexpected(error);
    }
    // The reply is a pair, the encoded content and then its MIME type. The type comes from the
    // name; the bytes are not inspected.
    return Json::array({common::crypto::base64(*bytes), mime_of(path)});
}

Result file_kind(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    const auto kind = kind_of(path);
    log::debug(TARGET, "file_kind", {{"path", path}, {"kind", kind}});
    return Json(kind);
}

Result file_size(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    log::debug(TARGET, "file_size", {{"path", path}});
    struct stat st {};
    // stat follows symlinks, so the size is that of the target.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_text(errno));
    return Json(static_cast<std::uint64_t>(st.st_size));
}

// Replies with status "written", or with status "conflict" and a deleted flag when the disk no
// longer matches expectedHash. Without expectedHash the content is written whatever is there now.
Result write_file(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    const std::string& content = args.text("content");
    const auto expected = args.opt_text("expectedHash");
    log::info(TARGET, "write_file", {{"path", path}, {"bytes", content.size()}, {"cas", expected.has_value()}});
    // The lambda gathers all the exits in one Result, so a failure is logged in one place, after
    // the lock has been released. Conflicts are successful Results and do not trigger that
    // warning.
    auto outcome = [&]() -> Result {
        // Held from reading the current content until the replacement is done. Otherwise two
        // writers using this lock could both match the same old hash, and the second would
        // silently undo the first.
        std::lock_guard lock(tasks::WRITE_LOCK);
        if (!expected) {
            log::warn(TARGET, "write_file: no expected hash (explicit overwrite)", {{"path", path}});
        } else {
            auto current = common::file::read(path);
            // An expected hash means the caller once saw the file, so a missing one was removed
            // since, and writing would bring it back. Without an expected hash a missing file is
            // simply created.
            if (!current && current.error() == ENOENT) {
                log::info(TARGET, "write_file: conflict, file deleted — nothing written", {{"path", path}});
                return Json{{"status", "conflict"}, {"deleted", true}};
            }
            if (!current) return std::unexpected(system_text(current.error()));
            // Hashes the bytes on disk now. The comparison is textual, so the caller's hash must
            // use the same 16 lower-case digits.
            const std::string actual = content_hash(*current);
            if (actual != *expected) {
                log::info(TARGET, "write_file: conflict, file changed — nothing written",
                          {{"path", path}, {"expected", *expected}, {"actual", actual}});
                return Json{{"status", "conflict"}, {"deleted", false}};
            }
        }
        // Refused here rather than by the rename, which would replace a file we may not write.
        common::UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        // ENOENT passes because a new file has nothing to probe. The open neither creates nor
        // truncates, so the content is untouched if the write is refused. With O_NONBLOCK a FIFO
        // without a reader fails at once instead of hanging while the lock is held.
        if (!probe && errno != ENOENT) {
            const std::string error = system_text(errno);
            log::warn(TARGET, "write_file: not writable", {{"path", path}, {"error", error}});
            return std::unexpected(error);
        }
        probe.reset();
        if (auto written = tasks::atomic_write_mode(path, content); !written) return std::unexpected(written.error());
        return Json{{"status", "written"}};
    }();
    if (!outcome) log::warn(TARGET, "write_file failed", {{"path", path}, {"error", outcome.error()}});
    return outcome;
}

Result stash_dropped_file(Ctx&, const Args& args) {
    const std::string& src = args.text("src");
    log::debug(TARGET, "stash_dropped_file", {{"src", src}});
    auto dst = storage::stash_dropped_file(src);
    if (!dst) {
        log::warn(TARGET, "stash_dropped_file copy failed", {{"src", src}, {"error", dst.error()}});
        return std::unexpected(dst.error());
    }
    log::info(TARGET, "stash_dropped_file ok", {{"src", src}, {"dst", dst->native()}});
    return Json(common::text::utf8_lossy(dst->native()));
}

Result stash_paste_as_attachment(Ctx&, const Args& args) {
    const std::string& content = args.text("content");
    log::debug(TARGET, "stash_paste_as_attachment", {{"chars", content.size()}});
    // Checked before dropped_dir, so an empty paste does not even create the folder.
    if (content.empty()) return std::unexpected(std::string("paste content is empty"));
    auto dir = dropped_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // With a four-digit year the stamp takes 19 characters and a terminator, which fits in 32.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    const fs::path dst = *dir / fmt::format("paste_{}_{}.txt", stamp, short_id());
    // Whole or not at all: a paste cut short would be attached as if it were the user's text.
    if (auto written = common::file::write_atomic(dst, content, {.mode = 0600}); !written) {
        const std::string error = system_text(written.error().err);
        log::warn(TARGET, "stash_paste write failed", {{"dst", dst.native()}, {"error", error}});
        return std::unexpected("write: " + error);
    }
    log::info(TARGET, "stash_paste_as_attachment ok", {{"dst", dst.native()}, {"chars", content.size()}});
    return Json(common::text::utf8_lossy(dst.native()));
}

Result load_layout(Ctx&, const Args& args) {
    const std::string& id = args.text("projectId");
    log::debug(TARGET, "load_layout", {{"project_id", id}});
    auto dir = project_folder(id);
    if (!dir) return std::unexpected(dir.error());
    // A failed read is an error, while a layout that is not there comes back as JSON null.
    auto value = storage::read_json_or_set_aside(*dir / "layout.json");
    if (!value) return std::unexpected(value.error().text);
    return value->value_or(Json(nullptr));
}

Result save_layout(Ctx&, const Args& args) {
    const std::string& id = args.text("projectId");
    log::info(TARGET, "save_layout", {{"project_id", id}});
    auto dir = project_folder(id);
    if (!dir) return std::unexpected(dir.error());
    // The layout is stored as received; its shape is not examined here.
    if (auto written = storage::write_json(*dir / "layout.json", args.value("layout")); !written)
        return std::unexpected(written.error().text);
    return Json(nullptr);
}

Result load_open_files(Ctx&, const Args& args) {
    const std::string& id = args.text("projectId");
    log::debug(TARGET, "load_open_files", {{"project_id", id}});
    auto dir = project_folder(id);
    if (!dir) return std::unexpected(dir.error());
    auto value = storage::read_json_or_set_aside(*dir / "open_files.json");
    if (!value) return std::unexpected(value.error().text);
    // Nothing stored reads as an empty list, where load_layout would answer null.
    if (!*value) return Json::array();
    // Well-formed JSON of the wrong shape is set aside and reported. The check has to precede the
    // loop below, where at("path") throws if the key is absent.
    if (auto wrong = is_open_files(**value)) return std::unexpected(storage::set_aside_invalid(*dir / "open_files.json", *wrong).text);
    Json out = Json::array();
    // Only the path is passed on; other keys in a stored item are dropped.
    for (const auto& item : **value) out.push_back(Json{{"path", item.at("path")}});
    return out;
}

Result save_open_files(Ctx&, const Args& args) {
    const std::string& id = args.text("projectId");
    const Json& files = args.value("files");
    log::debug(TARGET, "save_open_files", {{"project_id", id}, {"count", files.size()}});
    auto dir = project_folder(id);
    if (!dir) return std::unexpected(dir.error());
    Json list = Json::array();
    // Needs items that already satisfy is_open_files, since at("path") throws on an item without
    // the key. Again only the path is kept.
    for (const auto& item : files) list.push_back(Json{{"path", item.at("path")}});
    if (auto written = storage::write_json(*dir / "open_files.json", list); !written)
        return std::unexpected(written.error().text);
    return Json(nullptr);
}

Result open_folder(Ctx& ctx, const Args&) { return one_path(ctx, Pick::Folder, "open_folder invoked"); }

Result open_file(Ctx& ctx, const Args&) { return one_path(ctx, Pick::File, "open_file invoked"); }

// Cancelling gives an empty array, not the null of the single pickers. Entries that do not resolve
// are skipped, but one resolved path that is not UTF-8 fails the whole request.
Result open_files_multi(Ctx& ctx, const Args&) {
    log::debug(TARGET, "open_files_multi invoked");
    auto picked = ctx.shell.pick(Pick::Files);
    if (!picked) return std::unexpected(picked.error());
    Json out = Json::array();
    if (*picked)
        for (const auto& entry : **picked)
            if (auto path = chosen_path(entry)) {
                if (!common::text::is_valid_utf8(path->native()))
                    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
                out.push_back(path->native());
            }
    log::info(TARGET, "open_files_multi picked", {{"count", out.size()}});
    return out;
}

} // namespace app::shell::files
