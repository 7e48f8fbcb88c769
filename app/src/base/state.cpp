/*
 * Reads projects.json into a ProjectsFile, writes it back, and carries out the changes to the
 * list. Each change takes the lock, edits list_ in place and sends the whole list through
 * write_locked before the lock is released, so the file is written in the order the changes were
 * made. Folders are matched component by component, but an id is hashed from the path exactly as
 * spelled: "/a/b" and "/a/b/" are one folder to same_path, yet feed project_hash different bytes.
 */
#include "base/state.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::state {

using Json = nlohmann::ordered_json;

namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined for
// a 64-bit value.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of hash state, changed only by round and block and by the final step in
// siphash13. The order of the statements is part of the result: ids already stored in
// projects.json were derived this way, and another order would give the same folder another id.
struct Sip {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the mixing and into v0 after it; both halves are needed for the
    // standard result.
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3 (one compression round, three finalisation rounds) under the key (0, 0).
std::uint64_t siphash13(std::string_view bytes) {
    Sip s;
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Builds the word from its highest byte down, so the first byte ends lowest whatever the
        // machine's byte order. The unsigned cast keeps a byte such as 0xff from being
        // sign-extended over the bits above it.
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + j]);
        s.block(m);
    }
    // The closing word carries the length's low byte on top and the 0 to 7 leftover bytes below
    // it. For 11 bytes, whole is 8, the last three bytes fill bits 0 to 23 and the top byte is
    // 0x0b. A length that divides by 8 still gets this word.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t j = 0; whole + j < bytes.size(); ++j)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + j])) << (8 * j);
    s.block(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The pieces are views into p, whose text must outlive them. "/a//b/./c/" gives "/", "a", "b",
// "c"; the leading "/" stays as a piece so that "/a" and "a" differ. ".." is kept and not
// resolved.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    const bool absolute = p.starts_with('/');
    if (absolute) out.emplace_back("/");
    for (std::string_view piece : common::text::split(p, '/'))
        if (!piece.empty() && piece != ".") out.push_back(piece);
    return out;
}

std::expected<Project, common::Error> parse_project(const common::json::Json& obj) {
    Project p;
    auto id = common::json::get_string(obj, "id");
    if (!id) return std::unexpected(common::Error::invalid(id.error()));
    auto path = common::json::get_string(obj, "path");
    if (!path) return std::unexpected(common::Error::invalid(path.error()));
    auto name = common::json::get_string(obj, "name");
    if (!name) return std::unexpected(common::Error::invalid(name.error()));
    auto at = common::json::get_int(obj, "last_opened_unix_ms", 0);
    if (!at) return std::unexpected(common::Error::invalid(at.error()));
    return Project{std::move(*id), std::move(*path), std::move(*name), static_cast<std::uint64_t>(*at)};
}

} // namespace

Json to_json(const Project& p) {
    Json out = Json::object();
    out["id"] = p.id;
    out["path"] = p.path;
    out["name"] = p.name;
    out["last_opened_unix_ms"] = p.last_opened_unix_ms;
    return out;
}

Json to_json(const ProjectsFile& f) {
    Json list = Json::array();
    for (const auto& p : f.projects) list.push_back(to_json(p));
    Json out = Json::object();
    out["projects"] = std::move(list);
    // Written as null when no project is active, so the key is present either way.
    out["active_project_id"] = f.active_project_id ? Json(*f.active_project_id) : Json(nullptr);
    return out;
}

// All or nothing: one bad project refuses the whole file. Every refusal is of the kind `invalid`,
// which load_or_set_aside relies on to tell bad content from a file that could not be read.
std::expected<ProjectsFile, common::Error> parse_projects(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(common::Error::invalid(doc.error()));
    if (!doc->is_object()) return std::unexpected(common::Error::invalid("invalid type: expected struct ProjectsFile"));
    auto it = doc->find("projects");
    if (it == doc->end()) return std::unexpected(common::Error::invalid("missing field `projects`"));
    if (!it->is_array()) return std::unexpected(common::Error::invalid("invalid type for field `projects`: expected a sequence"));
    ProjectsFile file;
    for (const auto& item : *it) {
        if (!item.is_object()) return std::unexpected(common::Error::invalid("invalid type: expected struct Project"));
        auto p = parse_project(item);
        if (!p) return std::unexpected(p.error());
        file.projects.push_back(std::move(*p));
    }
    auto active = common::json::get_opt_string(*doc, "active_project_id");
    if (!active) return std::unexpected(common::Error::invalid(active.error()));
    file.active_project_id = std::move(*active);
    return file;
}

std::uint64_t project_hash(const fs::path& path) {
    std::string bytes = common::text::utf8_lossy(path.native());
    // 0xff cannot occur in UTF-8 text, so it marks the end of the path unmistakably.
    bytes.push_back(static_cast<char>(0xff));
    return siphash13(bytes);
}

std::string project_id_for_path(const fs::path& path) { return fmt::format("{:x}", project_hash(path)); }

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::expected<AppState, common::Error> AppState::load(fs::path file, const common::Clock& clock) {
    auto bytes = common::file::read_if_exists(file);
    if (!bytes) return std::unexpected(common::Error::unreadable(common::errno_text(bytes.error())));
    // A file that does not exist is an empty list, not an error; nothing is written until the
    // first change.
    if (!*bytes) return AppState(std::move(file), ProjectsFile{}, clock);
    auto list = parse_projects(**bytes);
    if (!list) return std::unexpected(list.error());
    return AppState(std::move(file), std::move(*list), clock);
}

std::expected<AppState, common::Error> AppState::load_or_set_aside(fs::path file, std::optional<std::string>& told) {
    auto loaded = load(file);
    // Only content that does not parse leads to the file being moved. One that could not be read
    // at all stays where it is, and its error goes to the caller.
    if (loaded || loaded.error().kind != common::ErrorKind::invalid) return loaded;
    const common::Error aside = storage::set_aside_invalid(file, loaded.error().text);
    // Set aside or not, the error says which: only a file gone from its place lets the list start empty.
    if (std::error_code ec; fs::symlink_status(file, ec).type() != fs::file_type::not_found)
        return std::unexpected(aside);
    told = aside.text + "; the window starts with no projects";
    return load(std::move(file));
}

// A mutex cannot be moved, so the new object starts with one of its own. The source is not locked
// here: move an AppState only before other threads use it.
AppState::AppState(AppState&& o) noexcept : file_(std::move(o.file_)), list_(std::move(o.list_)), clock_(o.clock_) {}

std::uint64_t AppState::now_ms() const {
    const auto ms = clock_->now_ms();
    // A clock set before 1970 gives a negative time, which the cast would turn into a huge one.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ProjectsFile AppState::snapshot() const {
    std::lock_guard lock(mu_);
    return list_;
}

// The caller holds mu_, which is not recursive, so this must not lock it again. One path with
// invalid UTF-8 refuses the write of the whole list.
std::expected<void, common::Error> AppState::write_locked(const fs::path& path, const ProjectsFile& list) const {
    for (const auto& p : list.projects)
        if (!common::text::is_valid_utf8(p.path))
            return std::unexpected(common::Error::invalid("path contains invalid UTF-8 characters"));
    return storage::write_json(path, to_json(list));
}

std::expected<Project, common::Error> AppState::add(const fs::path& folder) {
    std::lock_guard lock(mu_);
    const std::string given = folder.native();
    for (auto& p : list_.projects) {
        // A folder already listed is made active again instead of being added twice. It keeps its
        // id, name and first spelling, even when given now with a trailing slash.
        if (!same_path(p.path, given)) continue;
        p.last_opened_unix_ms = now_ms();
        list_.active_project_id = p.id;
        Project copy = p;
        if (auto saved = write_locked(file_, list_); !saved) return std::unexpected(saved.error());
        return copy;
    }
    Project p;
    p.id = project_id_for_path(folder);
    const auto components_of = components(given);
    // "/srv/app/" is named "app"; "/", "." and a path ending in ".." offer no usable name and
    // become "project".
    const bool has_last = !components_of.empty() && components_of.back() != "/" && components_of.back() != "..";
    const std::string_view tail = has_last ? components_of.back() : std::string_view{};
    p.name = has_last && common::text::is_valid_utf8(tail) ? std::string(tail) : "project";
    p.path = given;
    p.last_opened_unix_ms = now_ms();
    list_.projects.push_back(p);
    list_.active_project_id = p.id;
    if (auto saved = write_locked(file_, list_); !saved) return std::unexpected(saved.error());
    return p;
}

std::expected<bool, common::Error> AppState::remove(std::string_view id) {
    std::lock_guard lock(mu_);
    const auto before = list_.projects.size();
    std::erase_if(list_.projects, [&](const Project& p) { return p.id == id; });
    if (list_.projects.size() == before) return false;
    // No other project takes the place of a removed active one; the list is then left without any.
    if (list_.active_project_id == id) list_.active_project_id.reset();
    if (auto saved = write_locked(file_, list_); !saved) return std::unexpected(saved.error());
    return true;
}

std::expected<bool, common::Error> AppState::rename(std::string_view id, std::string_view name) {
    std::lock_guard lock(mu_);
    for (auto& p : list_.projects) {
        if (p.id != id) continue;
        log::info("kestrune::state", "rename", {{"id", id}, {"old", p.name}, {"new", name}});
        p.name = std::string(name);
        if (auto saved = write_locked(file_, list_); !saved) return std::unexpected(saved.error());
        return true;
    }
    log::warn("kestrune::state", "rename: id not found", {{"id", id}});
    return false;
}

std::expected<bool, common::Error> AppState::switch_to(std::string_view id) {
    std::lock_guard lock(mu_);
    for (auto& p : list_.projects) {
        if (p.id != id) continue;
        list_.active_project_id = std::string(id);
        p.last_opened_unix_ms = now_ms();
        if (auto saved = write_locked(file_, list_); !saved) return std::unexpected(saved.error());
        return true;
    }
    return false;
}

} // namespace app::state
