/*
 * Finds the data root below the home folder, keeps it private, and writes and reads the JSON
 * stores in it. A store that does not parse is renamed beside itself so that its bytes survive,
 * and the words saying so go to memory, to told.json and to one listener. Two mutexes are
 * involved: one makes reading and moving a store a single step, the other guards the told words
 * and their file. read_json_or_set_aside releases the first before it takes the second.
 */
#include "base/storage.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::storage {

std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset, and the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when it knows no limit; the fixed size then stands in.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{}, *found = nullptr;
    // getpwuid_r returns 0 even when there is no such user, so `found` is checked too. The strings
    // of pw lie in buf, which is why the result is copied into a path before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// Compares whole elements, so "/a/bc" is not under "/a/b", while a path is under itself. The check
// is purely textual: links and ".." are not resolved.
bool under(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

common::Error io_error(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return common::Error::not_found(common::errno_text(ec.value()));
    return common::Error::io(common::errno_text(ec.value()));
}

std::expected<void, common::Error> make_private_dirs(const fs::path& dir) {
    if (auto made = common::file::make_dirs(dir, 0700); !made)
        return std::unexpected(io_error(std::error_code(made.error(), std::generic_category())));
    return {};
}

// The root is created on each call if needed, so a caller that gets a path can use it at once.
std::expected<fs::path, common::Error> kestrune_dir() {
    auto home = home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    fs::path root = *home / ".kestrune";
    if (auto made = make_private_dirs(root); !made) return std::unexpected(made.error());
    return root;
}

// Takes the group's and others' bits away and leaves the owner's: 0644 becomes 0600, 0755 becomes
// 0700. Returns how many entries were changed; a missing root gives 0, and an entry that could not
// be changed is logged and not counted.
std::size_t tighten(const fs::path& root) {
    std::size_t changed = 0;
    auto close_up = [&](const fs::path& p, const fs::file_status& st) {
        const auto bits = st.permissions();
        const auto open = fs::perms::group_all | fs::perms::others_all;
        if ((bits & open) == fs::perms::none) return;
        std::error_code ec;
        fs::permissions(p, open, fs::perm_options::remove, ec);
        if (ec) log::warn("kestrune::storage", "permissions not tightened", {{"path", p.native()}, {"error", ec.message()}});
        else ++changed;
    };
    std::error_code ec;
    const auto root_status = fs::status(root, ec);
    if (ec || !fs::is_directory(root_status)) return 0;
    close_up(root, root_status);
    // Links are passed over, and files with another name elsewhere: what they stand for is not
    // the root's to change.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code st_ec;
        const auto st = it->symlink_status(st_ec);
        if (st_ec || fs::is_symlink(st)) continue;
        // Folders are exempt from the link count because on many file systems each subfolder adds
        // a link to its parent.
        if (!fs::is_directory(st) && it->hard_link_count(st_ec) > 1) continue;
        close_up(it->path(), st);
    }
    return changed;
}

// Returns the fault, or nothing when the id may serve as a folder name. An empty id would name
// "projects" itself, ".." would climb out of it, and a NUL would cut the path short at the system
// call.
std::optional<std::string> bad_project_id(std::string_view id) {
    if (id.empty()) return "invalid project id: empty";
    if (id == "." || id == "..") return "invalid project id: " + std::string(id);
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
        return "invalid project id: not one path element";
    return std::nullopt;
}

std::expected<fs::path, common::Error> project_dir(std::string_view project_id) {
    // Checked before any folder is created, so a refused id leaves nothing on disk.
    if (auto bad = bad_project_id(project_id)) return std::unexpected(common::Error::invalid(*bad));
    auto root = kestrune_dir();
    if (!root) return std::unexpected(root.error());
    fs::path dir = *root / "projects" / std::string(project_id);
    if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
    return dir;
}

std::expected<void, common::Error> write_json(const fs::path& target, const nlohmann::ordered_json& value) {
    if (target.has_parent_path())
        if (auto made = make_private_dirs(target.parent_path()); !made) return std::unexpected(made.error());
    const std::string text = common::json::pretty(value);
    auto written = common::file::write_atomic(target, text, {.mode = 0600});
    if (!written) {
        const int err = written.error().err;
        // A full disk and a used-up quota share a kind of their own, so that callers can tell them
        // from other write errors.
        const auto kind = err == ENOSPC || err == EDQUOT ? common::ErrorKind::no_space : common::ErrorKind::io;
        return std::unexpected(common::Error{kind, common::file::message(written.error())});
    }
    log::debug("kestrune::storage", "wrote json", {{"path", target.native()}, {"bytes", text.size()}});
    return {};
}

namespace {

// The reader's refusal in the app's English, with its line and column (never the text): the
// reader's own words are the daemon's French.
std::string parse_fault(const common::json::ParseError& e) {
    const char* what = e.kind == common::json::ParseError::Kind::eof    ? "the text ends too early"
                       : e.kind == common::json::ParseError::Kind::data ? "a key given twice, or a value too deep or too large"
                                                                        : "not valid JSON";
    return fmt::format("{} at line {}, column {}", what, e.line, e.column);
}

} // namespace

// Three outcomes: an empty optional when there is no file, `unreadable` when its bytes could not
// be read, `invalid` when they do not parse. read_json_or_set_aside moves a file only for the
// last.
std::expected<std::optional<nlohmann::ordered_json>, common::Error> read_json(const fs::path& path) {
    auto bytes = common::file::read_if_exists(path);
    if (!bytes) return std::unexpected(common::Error::unreadable(common::errno_text(bytes.error())));
    if (!*bytes) return std::optional<nlohmann::ordered_json>{};
    auto value = common::json::parse_ordered_detailed(**bytes);
    if (!value) return std::unexpected(common::Error::invalid(parse_fault(value.error())));
    return std::optional<nlohmann::ordered_json>(std::move(*value));
}

// Renames within the same folder, so the bytes are never copied. "tabs.json" at millisecond 1000
// becomes "tabs.json.unreadable-1000", or "-1001" if that name is taken. The path needs a parent
// part, since the folder is opened first.
std::expected<fs::path, std::string> set_aside(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::int64_t ms = std::max<std::int64_t>(common::SystemClock::instance().now_ms(), 0);
    common::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected("set aside " + name + ": " + common::errno_text(errno));
    // Never over an earlier copy: one set aside in the same millisecond takes the next number.
    std::string aside;
    for (std::int64_t n = 0;; ++n) {
        aside = name + ".unreadable-" + std::to_string(ms + n);
        auto moved = common::file::rename_noreplace(dir.get(), name, dir.get(), aside);
        if (moved) break;
        // Only a taken name is worth another try; any other error ends the loop at once, and so
        // does the hundredth taken name.
        if (moved.error() != EEXIST || n == 99) return std::unexpected("set aside " + name + ": " + common::errno_text(moved.error()));
    }
    const auto target = path.parent_path() / aside;
    // The move has already happened, so a failed chmod is only logged and the new place is still
    // returned.
    if (::chmod(target.c_str(), 0600) != 0)
        log::warn("kestrune::storage", "chmod 600 failed", {{"path", target.native()}, {"error", common::errno_text(errno)}});
    return target;
}

namespace {

// `words` holds what was told in this run, while told.json carries words from one run to the next.
// `mu` guards both of these and the listener.
struct Told {
    std::mutex mu;
    std::vector<std::string> words;
    std::function<void(const std::string&)> listener;
};
Told& told() {
    static auto* kept = new Told; // never destroyed: a late set-aside still finds it
    return *kept;
}

} // namespace

namespace {

std::optional<fs::path> told_file() {
    auto root = kestrune_dir();
    if (!root) return std::nullopt;
    return *root / "told.json";
}

// The kept words, or none when the file cannot be read: then nothing is written over it.
std::optional<std::vector<std::string>> read_told(const fs::path& file) {
    // Plain read_json on purpose: setting told.json aside from here would end in tell_set_aside,
    // which takes the told mutex the caller already holds.
    auto value = read_json(file);
    if (!value) {
        log::warn("kestrune::storage", "told.json unreadable: left as it is", {{"error", value.error()}});
        return std::nullopt;
    }
    std::vector<std::string> out;
    // No file yet is an empty list, unlike the nullopt of an unreadable one, so the first words
    // kept can create it.
    if (!*value) return out;
    if (!(*value)->is_array()) {
        log::warn("kestrune::storage", "told.json unreadable: left as it is", {{"error", "not an array of texts"}});
        return std::nullopt;
    }
    for (const auto& v : **value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Under the told lock: one writer of the file at a time.
void change_told(std::string_view words, bool keep) {
    auto file = told_file();
    if (!file) return;
    auto list = read_told(*file);
    if (!list) return;
    const auto at = std::ranges::find(*list, words);
    // Nothing to do when the words are already as wanted: keeping ones that are listed, or
    // dropping ones that are not. This avoids both repeats and needless writes.
    if (keep == (at != list->end())) return;
    if (keep) list->emplace_back(words);
    else list->erase(at);
    if (auto written = write_json(*file, nlohmann::ordered_json(*list)); !written)
        log::warn("kestrune::storage", "told.json not written", {{"error", written.error()}});
}

} // namespace

// Goes to the file alone: the listener is not called and set_asides_told does not return these
// words.
void keep_told(std::string_view words) {
    std::lock_guard lock(told().mu);
    change_told(words, true);
}

std::vector<std::string> kept_told() {
    auto file = told_file();
    if (!file) return {};
    std::lock_guard lock(told().mu);
    return read_told(*file).value_or(std::vector<std::string>{});
}

void dismiss_told(std::string_view words) {
    std::lock_guard lock(told().mu);
    // Gone from memory as well, so the same words told later count as new and reach the listener
    // again.
    std::erase(told().words, words);
    change_told(words, false);
}

void tell_set_aside(std::string words) {
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(told().mu);
        // Looks only at this run's words. Those still in told.json from an earlier run are not
        // written twice, but the listener does hear them again.
        if (std::ranges::find(told().words, words) != told().words.end()) return;
        told().words.push_back(words);
        change_told(words, true);
        listener = told().listener;
    }
    // Called on a copy after the lock is released, so the listener may itself call dismiss_told or
    // set_asides_told without deadlock.
    if (listener) listener(words);
}

std::vector<std::string> set_asides_told() {
    std::lock_guard lock(told().mu);
    return told().words;
}

// There is one listener, and a new one replaces it. Words told earlier are not replayed to it;
// set_asides_told has them. Registering first and reading afterwards misses none, though one may
// then be seen twice.
void on_set_aside(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(told().mu);
    told().listener = std::move(listener);
}

namespace {

// The error naming the kept copy, and whether the file was set aside at all (only then is it told).
std::pair<common::Error, bool> set_aside_said(const fs::path& path, std::string_view fault) {
    const std::string name = path.filename().native();
    auto aside = set_aside(path);
    if (!aside) {
        log::warn("kestrune::storage", "unreadable store file not set aside", {{"path", path.native()}, {"error", aside.error()}});
        return {common::Error::invalid(fmt::format("{} cannot be read ({}); it could not be set aside: {}", name, fault, aside.error())), false};
    }
    log::warn("kestrune::storage", "unreadable store file set aside", {{"path", aside->native()}, {"error", fault}});
    return {common::Error::invalid(fmt::format("{} cannot be read ({}); its bytes are kept in {}", name, fault, aside->native())), true};
}

// Two readers of one store (a reloaded page asks for the tabs from more than one place) must not
// both meet the bad bytes: the second would find them already moved and say they could not be.
std::mutex& reading() {
    static std::mutex mu;
    return mu;
}

} // namespace

// For callers that parse a store themselves, as AppState does. The error comes back whether or not
// the move worked, but words are told only when it did.
common::Error set_aside_invalid(const fs::path& path, std::string_view fault, bool tell) {
    auto [error, aside] = set_aside_said(path, fault);
    if (tell && aside) tell_set_aside(error.text);
    return error;
}

std::expected<std::optional<nlohmann::ordered_json>, common::Error> read_json_or_set_aside(const fs::path& path, bool tell) {
    std::pair<common::Error, bool> said{common::Error::invalid(""), false};
    {
        // Reading and moving happen under one lock, so a second reader waits, finds the file gone
        // and gets an empty optional.
        std::lock_guard lock(reading());
        auto value = read_json(path);
        if (value || value.error().kind != common::ErrorKind::invalid) return value;
        said = set_aside_said(path, value.error().text);
    }
    // Told outside the reading lock, so a listener that reads a store in turn does not block on
    // it.
    if (tell && said.second) tell_set_aside(said.first.text);
    return std::unexpected(std::move(said.first));
}

// The order of the candidates is the order of preference. Empty entries are skipped, and so are
// dangling links, because status follows them.
std::optional<fs::path> first_existing(std::span<const std::optional<fs::path>> candidates) {
    for (const auto& c : candidates) {
        if (!c) continue;
        std::error_code ec;
        if (fs::exists(fs::status(*c, ec)) && !ec) return *c;
    }
    return std::nullopt;
}

// "my notes.tar.gz" with id "1a2b3c4d" becomes "1a2b3c4d_my_notes.tar.gz": only the last dot
// splits off the extension. ".bashrc" is all stem, so it ends as "1a2b3c4d_.bashrc.bin".
std::string stash_name(std::string_view src, std::string_view short_id) {
    const fs::path p(src);
    std::string stem = p.stem().native();
    if (stem.empty() || !common::text::is_valid_utf8(stem)) stem = "file";
    std::ranges::replace(stem, ' ', '_');
    std::string ext = p.extension().native();
    // extension() includes its dot. A name ending in a bare dot is left with nothing here and
    // falls to "bin".
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !common::text::is_valid_utf8(ext)) ext = "bin";
    return fmt::format("{}_{}.{}", short_id, stem, ext);
}

std::expected<fs::path, std::string> stash_dropped_file(std::string_view src) {
    auto home = home_dir();
    if (!home) return std::unexpected(std::string("no home dir"));
    const fs::path dir = *home / ".kestrune" / "dropped";
    if (auto made = common::file::make_dirs(dir, 0700); !made)
        return std::unexpected("create dropped dir: " + std::generic_category().message(made.error()));
    std::error_code ec;
    // The random prefix keeps two dropped files of the same name apart.
    const fs::path dst = dir / stash_name(src, common::uuid::v4().substr(0, 8));
    fs::copy_file(fs::path(src), dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("copy: " + ec.message());
    // The copy took the source's bits; what lies in the data root is the user's alone.
    fs::permissions(dst, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return dst;
}

} // namespace app::storage
