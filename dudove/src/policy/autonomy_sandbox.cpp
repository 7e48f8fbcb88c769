// Work folders in Claude settings: the sandbox grants and refusals, and the free-write decision of
// the permission policy. A folder is opened only after a complete search for its secrets; the
// folders whose last search was cut short stay closed for the whole process.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "policy/autonomy.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::autonomy {

namespace {

constexpr std::size_t kMaxEntries = 200000;
constexpr std::size_t kMaxDepth = 16;

constexpr std::array<std::string_view, 7> kSecretPatterns = {".env*",       "*.pem",     "*.key",   "id_rsa*",
                                                             "id_ed25519*", "id_ecdsa*", "id_dsa*"};
constexpr std::array<std::string_view, 8> kProtectedNames = {".git/hooks", ".git/config", ".claude",  ".mcp.json",
                                                             ".husky",     ".npmrc",      ".yarnrc",  ".yarnrc.yml"};

struct Closed {
    std::mutex mu;
    std::set<std::string> folders;
};

Closed& closed() {
    static Closed c;
    return c;
}

bool is_closed(const std::string& folder) {
    std::lock_guard lock(closed().mu);
    return closed().folders.contains(folder);
}

void set_closed(const std::string& folder, bool is) {
    std::lock_guard lock(closed().mu);
    if (is) closed().folders.insert(folder);
    else closed().folders.erase(folder);
}

bool path_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const fs::path& f : folder) {
        if (f.empty()) continue;
        if (p == path.end() || *p != f) return false;
        ++p;
    }
    return true;
}

// Appends each string not already in the array at `ptr` (created as needed, replaced when it is
// not an array).
void merge_strings(Json& settings, std::initializer_list<const char*> keys, const std::vector<std::string>& items) {
    Json* node = &settings;
    for (const char* key : keys) {
        if (!node->is_object()) *node = Json::object();
        node = &(*node)[key];
    }
    if (!node->is_array()) *node = Json::array();
    for (const std::string& s : items) {
        if (std::ranges::find(*node, Json(s)) == node->end()) node->push_back(s);
    }
}

struct Frame {
    fs::path dir;
    std::size_t depth;
    bool in_git;
};

enum class Kind { Dir, Link, Other, Unknown };

Kind kind_of(const fs::path& dir, const dirent* e) {
    switch (e->d_type) {
    case DT_DIR: return Kind::Dir;
    case DT_LNK: return Kind::Link;
    case DT_UNKNOWN: break;
    default: return Kind::Other;
    }
    struct stat st{};
    if (::lstat((dir / e->d_name).c_str(), &st) != 0) return Kind::Unknown;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return Kind::Other;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

bool secret_name(std::string_view name) {
    if (name.size() <= 3) return false;
    std::string n = common::text::ascii_lower(name);
    if (n.starts_with(".env") || n.ends_with(".pem") || n.ends_with(".key")) return true;
    return std::ranges::any_of(std::array<std::string_view, 4>{"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"},
                               [&](std::string_view p) { return n.starts_with(p); });
}

SecretSearch find_secrets(const fs::path& folder) {
    SecretSearch result;
    std::vector<Frame> stack{{folder, 0, false}};
    std::size_t count = 0;
    auto finish = [&](bool complete) {
        result.complete = complete;
        std::ranges::sort(result.found);
        return result;
    };
    while (!stack.empty()) {
        Frame cur = std::move(stack.back());
        stack.pop_back();
        std::unique_ptr<DIR, DirCloser> dir(::opendir(cur.dir.c_str()));
        if (!dir) {
            int err = errno;
            bool refused_sub = cur.depth > 0 && (err == EACCES || err == EPERM);
            if (refused_sub) {
                common::log::info("autonomie : sous-dossier fermé par ACL, refusé au bac à sable",
                                  {{"dir", cur.dir.native()}});
                result.found.push_back(cur.dir);
            } else {
                common::log::warn("autonomie : dossier illisible pendant la recherche des secrets",
                                  {{"dir", cur.dir.native()}, {"error", common::errno_text(err)}});
                result.complete = false;
            }
            continue;
        }
        while (const dirent* e = ::readdir(dir.get())) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (++count > kMaxEntries) {
                common::log::warn("autonomie : recherche des secrets incomplète (trop d'entrées) — dossier fermé",
                                  {{"dir", folder.native()}, {"max", kMaxEntries}});
                return finish(false);
            }
            Kind kind = kind_of(cur.dir, e);
            if (kind == Kind::Unknown) continue;
            if (secret_name(name)) {
                result.found.push_back(cur.dir / name);
                continue;
            }
            if (kind != Kind::Dir || name == "node_modules") continue;
            if (cur.in_git && (name == "lfs" || name == "objects")) continue;
            if (cur.depth >= kMaxDepth) {
                common::log::warn("autonomie : recherche des secrets incomplète (trop profond) — dossier fermé",
                                  {{"dir", folder.native()}, {"max_depth", kMaxDepth}});
                return finish(false);
            }
            stack.push_back({cur.dir / name, cur.depth + 1, cur.in_git || name == ".git"});
        }
    }
    return finish(result.complete);
}

std::vector<std::string> apply_settings(Json& settings, const std::vector<std::string>& folders) {
    std::vector<std::string> opened, deny_read, deny_write, deny_perm;
    for (const std::string& d : folders) {
        SecretSearch search = find_secrets(fs::path(d));
        for (const fs::path& p : search.found) {
            deny_read.push_back(common::text::utf8_lossy(p.native()));
            deny_write.push_back(common::text::utf8_lossy(p.native()));
        }
        set_closed(d, !search.complete);
        if (search.complete) {
            common::log::info("autonomie : dossier de travail ouvert, secrets refusés",
                              {{"dir", d}, {"secrets", search.found.size()}});
            opened.push_back(d);
        } else {
            common::log::warn("autonomie : secrets pas tous trouvés — dossier de travail NON ouvert (écriture refusée)",
                              {{"dir", d}, {"secrets", search.found.size()}});
            deny_write.push_back(d);
            deny_perm.push_back(fmt::format("Edit(/{}/**)", d));
        }
        deny_read.push_back(fmt::format("{}/.git/config", d));
        for (std::string_view pat : kSecretPatterns) deny_read.push_back(fmt::format("{}/**/{}", d, pat));
        for (std::string_view name : kProtectedNames) deny_write.push_back(fmt::format("{}/{}", d, name));
        for (std::string_view pat : kSecretPatterns) {
            deny_perm.push_back(fmt::format("Read(/{}/**/{})", d, pat));
            deny_perm.push_back(fmt::format("Edit(/{}/**/{})", d, pat));
        }
        deny_perm.push_back(fmt::format("Read(/{}/.git/config)", d));
        for (std::string_view name : kProtectedNames) {
            deny_perm.push_back(fmt::format("Edit(/{}/{})", d, name));
            deny_perm.push_back(fmt::format("Edit(/{}/{}/**)", d, name));
        }
    }
    if (folders.empty()) return opened;
    if (!opened.empty()) merge_strings(settings, {"sandbox", "filesystem", "allowWrite"}, opened);
    merge_strings(settings, {"sandbox", "filesystem", "denyRead"}, deny_read);
    merge_strings(settings, {"sandbox", "filesystem", "denyWrite"}, deny_write);
    merge_strings(settings, {"permissions", "deny"}, deny_perm);
    return opened;
}

std::optional<std::string> write_target(std::string_view tool, const Json& input) {
    const char* expected = nullptr;
    if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") expected = "file_path";
    else if (tool == "NotebookEdit") expected = "notebook_path";
    else return std::nullopt;
    if (!input.is_object()) return std::nullopt;
    for (const char* key : {"path", "paths", "file_path", "notebook_path"}) {
        if (std::string_view(key) != expected && input.contains(key)) {
            common::log::info("autonomie : clé de chemin inattendue — pas d'accord automatique", {{"tool", tool}});
            return std::nullopt;
        }
    }
    auto it = input.find(expected);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<fs::path> real_path(const fs::path& path) {
    fs::path current = path;
    std::vector<fs::path> rest; // last component first
    for (;;) {
        std::error_code ec;
        fs::path canon = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) canon /= *it;
            return canon;
        }
        if (fs::is_symlink(fs::symlink_status(current, ec)) && !ec) return std::nullopt;
        fs::path name = current.filename();
        fs::path parent = current.parent_path();
        if (name.empty() || parent.empty() || parent == current) return std::nullopt;
        rest.push_back(std::move(name));
        current = std::move(parent);
    }
}

bool write_free(std::string_view path, const std::vector<std::string>& folders) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    const fs::path target(path);
    auto folder_it = std::ranges::find_if(folders, [&](const std::string& f) { return path_inside(target, fs::path(f)); });
    if (folder_it == folders.end()) return false;
    const std::string& folder = *folder_it;
    const fs::path base(folder);
    if (is_closed(folder)) {
        common::log::info("autonomie : dossier fermé (recherche des secrets incomplète) — carte", {{"dir", folder}});
        return false;
    }
    std::error_code ec;
    fs::path canon = fs::canonical(base, ec);
    if (ec || canon != base || !fs::is_directory(fs::symlink_status(base, ec))) {
        common::log::info("autonomie : dossier de travail déplacé ou lien — carte", {{"dir", folder}});
        return false;
    }
    fs::path rest = target.lexically_relative(base);
    if (rest.empty() || rest == ".") return false;
    for (const fs::path& c : rest) {
        std::string n = common::text::ascii_lower(c.native());
        if (secret_name(n) || n.starts_with(".yarnrc")) return false;
        for (std::string_view bad : {".mcp.json", ".claude", ".husky", ".npmrc", ".netrc", ".git", ".ssh"}) {
            if (n == bad) return false;
        }
    }
    fs::path walk = base;
    std::size_t left = std::distance(rest.begin(), rest.end());
    for (const fs::path& c : rest) {
        walk /= c;
        --left;
        struct stat st{};
        if (::lstat(walk.c_str(), &st) != 0) {
            if (errno == ENOENT) break; // the write creates the rest
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            common::log::info("autonomie : lien symbolique sur le chemin d'écriture — carte", {{"dir", folder}});
            return false;
        }
        if (left > 0 ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    }
    auto real = real_path(target);
    return real && *real == target && path_inside(*real, base);
}

std::vector<std::string> add_dir_args(const std::vector<std::string>& folders) {
    std::vector<std::string> args;
    for (const std::string& f : folders) {
        args.push_back("--add-dir");
        args.push_back(f);
    }
    return args;
}

} // namespace dudove::autonomy
