#include "repos/repos.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/settings_files.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

#ifndef KESTRUNE_GITHUB_ORIGIN
#define KESTRUNE_GITHUB_ORIGIN "https://github.com"
#endif
#ifndef KESTRUNE_GITHUB_API
#define KESTRUNE_GITHUB_API "https://api.github.com"
#endif

namespace dudove::repos {

namespace log = common::log;
namespace text = common::text;

std::mutex MIRROR_LOCK;

namespace {

constexpr const char* OVERRIDES[] = {
    "core.hooksPath=/dev/null",       "core.fsmonitor=false",     "core.sshCommand=/bin/false",
    "credential.helper=",             "core.pager=cat",           "core.askPass=/bin/false",
    "protocol.allow=never",           "protocol.file.allow=always", "protocol.https.allow=always",
    "safe.directory=*",               "advice.detachedHead=false", "uploadpack.packObjectsHook=",
    "uploadpack.allowAnySHA1InWant=false",
};

// The last six lines of git's error output, empty ones included, joined by " | ".
std::string last_lines(std::string_view err) {
    if (err.ends_with('\n')) err.remove_suffix(1);
    std::vector<std::string> lines;
    if (!err.empty())
        for (std::string_view line : text::split(err, '\n')) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.emplace_back(text::utf8_lossy(line));
        }
    if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
    return text::join(lines, " | ");
}

enum class Kind { missing, link, dir, file, other, unreadable };

// The entry itself, links never followed.
Kind kind_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unreadable;
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISDIR(st.st_mode)) return Kind::dir;
    if (S_ISREG(st.st_mode)) return Kind::file;
    return Kind::other;
}

std::string error_kind(const std::error_code& ec) { return ec.message(); }

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

Endpoints Endpoints::build() { return {KESTRUNE_GITHUB_ORIGIN, KESTRUNE_GITHUB_API}; }

std::string search_path(const char* daemon_path) {
    return daemon_path ? std::string(daemon_path) : std::string(DEFAULT_PATH);
}

std::expected<std::string, std::string> git(const fs::path& dir, const std::optional<std::string>& token,
                                            const std::vector<std::string>& args, const Endpoints& ep) {
    common::process::Spec command;
    command.program = "git";
    for (const char* setting : OVERRIDES) {
        command.args.emplace_back("-c");
        command.args.emplace_back(setting);
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.cwd = dir;
    command.clear_env = true;
    command.env = {
        {"PATH", search_path(std::getenv("PATH"))},
        {"HOME", dir.string()},
        {"LANG", "C"},
        {"LC_ALL", "C"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_HTTP_LOW_SPEED_LIMIT", "1000"},
        {"GIT_HTTP_LOW_SPEED_TIME", "600"},
    };
    if (token) {
        // Through the environment only: never in argv (ps), a URL or a file.
        command.env["GIT_CONFIG_COUNT"] = "1";
        command.env["GIT_CONFIG_KEY_0"] = fmt::format("http.{}/.extraheader", ep.origin);
        command.env["GIT_CONFIG_VALUE_0"] =
            fmt::format("AUTHORIZATION: basic {}", common::crypto::base64("x-access-token:" + *token));
    }
    command.in = common::process::Stdio::Null;
    // git's own low-speed abort is the only time limit.
    auto out = common::process::run(std::move(command), std::chrono::milliseconds::max());
    const std::string sub = args.empty() ? std::string() : args.front();
    if (!out) return std::unexpected(fmt::format("git introuvable ou illançable : {}", out.error()));
    if (out->status != 0) return std::unexpected(fmt::format("git {} : {}", sub, scrub(last_lines(out->err))));
    return std::string(text::trim(text::utf8_lossy(out->out)));
}

Result<std::string> token(const home::Home& home) {
    auto secrets = telegram::config::read_secrets_obj(home);
    if (!secrets) return std::unexpected(Failure{secrets.error(), 500});
    if (auto gh = secrets->find("github"); gh != secrets->end() && gh->is_object())
        if (auto t = gh->find("token"); t != gh->end() && t->is_string()) {
            std::string value(text::trim(t->get<std::string>()));
            if (!value.empty()) return value;
        }
    return std::unexpected(Failure{
        "jeton GitHub absent : le propriétaire le pose dans le coffre d'dudove (secrets.json, github.token)", 409});
}

std::string scrub(std::string_view s) {
    static constexpr std::string_view PREFIXES[] = {"github_pat_", "ghp_"};
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        bool masked = false;
        for (std::string_view prefix : PREFIXES)
            if (s.substr(i).starts_with(prefix)) {
                i += prefix.size();
                while (i < s.size() && token_char(s[i])) ++i;
                out += "***";
                masked = true;
                break;
            }
        if (!masked) out += s[i++];
    }
    return out;
}

fs::path repo_dir(const home::Home& home, std::string_view agent, std::string_view site) {
    return store::workspace(home, agent) / "repos" / std::string(site);
}

fs::path mirror_dir(const home::Home& home, std::string_view site) {
    return home.root / "repos" / fmt::format("{}.git", site);
}

std::string remote_url(const Endpoints& ep, std::string_view github) {
    return fmt::format("{}/{}.git", ep.origin, github);
}

Result<std::string> refresh_mirror(const fs::path& mirror, std::string_view url, const Repo& grant,
                                   std::string_view token, const Endpoints& ep) {
    if (kind_of(mirror) == Kind::link) return std::unexpected(Failure{"miroir : lien symbolique refusé", 500});
    if (kind_of(mirror / "HEAD") != Kind::file) {
        std::error_code ec;
        fs::create_directories(mirror, ec);
        if (ec) return std::unexpected(Failure{fmt::format("miroir : {}", error_kind(ec)), 500});
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"init", "--bare", "--quiet"},
              std::vector<std::string>{"config", "uploadpack.allowAnySHA1InWant", "false"}})
            if (auto r = git(mirror, std::nullopt, args, ep); !r) return std::unexpected(Failure{r.error(), 500});
    }
    const std::string ref = fmt::format("refs/heads/{}", grant.base);
    if (auto r = git(mirror, std::string(token),
                     {"fetch", "--quiet", "--no-tags", "--", std::string(url), fmt::format("+{}:{}", ref, ref)}, ep);
        !r)
        return std::unexpected(Failure{r.error(), 502});
    auto head = git(mirror, std::nullopt, {"rev-parse", "--short", ref}, ep);
    if (!head) return std::unexpected(Failure{head.error(), 502});
    log::info("dépôt : miroir rafraîchi", {{"site", grant.site}, {"base", grant.base}, {"head", *head}});
    return *head;
}

Result<Json> clone_from_mirror(const fs::path& mirror, const fs::path& clone, const Repo& grant,
                               std::string_view display_name, const Endpoints& ep) {
    if (kind_of(clone) == Kind::link)
        return std::unexpected(Failure{"repos/<site> est un lien symbolique : refusé", 409});
    std::error_code ec;
    if (fs::exists(clone, ec)) {
        if (fs::is_directory(clone / ".git", ec))
            return Json{{"state", "present"}, {"dir", clone.string()}, {"base", grant.base}};
        return std::unexpected(
            Failure{"repos/<site> existe mais n'est pas un clone git : déplace-le d'abord", 409});
    }
    const fs::path parent = clone.parent_path();
    if (parent.empty()) return std::unexpected(Failure{"dossier repos illisible", 500});
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Failure{fmt::format("dossier repos : {}", error_kind(ec)), 500});

    if (auto r = git(parent, std::nullopt,
                     {"clone", "--quiet", "--branch", grant.base, "--", mirror.string(), clone.string()}, ep);
        !r)
        return std::unexpected(Failure{r.error(), 500});
    const std::vector<std::vector<std::string>> settings = {
        {"config", "user.name", fmt::format("{} (agent Kestrune)", display_name)},
        {"config", "user.email", std::string(COMMIT_EMAIL)},
        {"config", "push.default", "nothing"},
    };
    for (const auto& args : settings)
        if (auto r = git(clone, std::nullopt, args, ep); !r) return std::unexpected(Failure{r.error(), 500});
    const std::string head = git(clone, std::nullopt, {"rev-parse", "--short", "HEAD"}, ep).value_or("");
    log::info("dépôt : cloné pour l'agent depuis le miroir", {{"site", grant.site}, {"base", grant.base}, {"head", head}});
    return Json{{"state", "cloned"}, {"dir", clone.string()}, {"base", grant.base}, {"head", head}};
}

Result<Json> clone(const home::Home& home, std::string_view agent, std::string_view display_name, const Repo& grant,
                   const Endpoints& ep) {
    auto tok = token(home);
    if (!tok) return std::unexpected(tok.error());
    std::lock_guard lock(MIRROR_LOCK);
    const fs::path mirror = mirror_dir(home, grant.site);
    auto base_head = refresh_mirror(mirror, remote_url(ep, grant.github), grant, *tok, ep);
    if (!base_head) return std::unexpected(base_head.error());
    auto out = clone_from_mirror(mirror, repo_dir(home, agent, grant.site), grant, display_name, ep);
    if (!out) return out;
    (*out)["base_head"] = *base_head;
    return out;
}

Result<void> clone_safe(const fs::path& clone) {
    auto refuse = [](std::string message) { return std::unexpected(Failure{std::move(message), 409}); };
    const fs::path dot_git = clone / ".git";
    if (kind_of(clone) == Kind::link || kind_of(dot_git) != Kind::dir)
        return refuse("dépôt non cloné : repo_clone d'abord");
    if (kind_of(dot_git / "objects") != Kind::dir)
        return refuse("clone refusé : .git/objects n'est pas un dossier ordinaire");

    static constexpr std::string_view REDIRECTIONS[] = {".git/objects/info/alternates",
                                                        ".git/objects/info/http-alternates", ".git/commondir",
                                                        ".git/gitdir"};
    for (std::string_view what : REDIRECTIONS) {
        const fs::path file = clone / what;
        const Kind k = kind_of(file);
        if (k == Kind::missing) continue;
        if (k == Kind::file) {
            auto bytes = common::file::read(file, {.regular_nofollow = true, .max_bytes = 4096});
            if (bytes && std::ranges::all_of(*bytes, [](char c) {
                    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
                })) {
                log::info("dépôt : fichier de redirection vide, ignoré", {{"clone", clone.string()}, {"what", what}});
                continue;
            }
        }
        log::warn("dépôt : redirection dans le clone de l'agent, push refusé", {{"clone", clone.string()}, {"what", what}});
        return refuse(fmt::format("clone refusé : {} présent (retire-le)", what));
    }

    // Depth first with an explicit stack: a link anywhere could make the mirror's fetch read
    // outside the clone.
    constexpr std::size_t MAX_ENTRIES = 300'000;
    std::vector<fs::path> stack{dot_git};
    std::size_t visited = 0;
    std::optional<fs::path> bad;
    while (!stack.empty() && !bad) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        if (ec) {
            bad = folder;
            break;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) {
                bad = folder;
                break;
            }
            if (++visited > MAX_ENTRIES) {
                bad = dot_git;
                break;
            }
            const fs::file_status st = it->symlink_status(ec);
            if (ec || fs::is_symlink(st)) {
                bad = it->path();
                break;
            }
            if (fs::is_directory(st)) stack.push_back(it->path());
        }
        if (ec && !bad) bad = folder;
    }
    if (bad) {
        const std::string rel = bad->lexically_relative(clone).string();
        log::warn("dépôt : lien symbolique sous .git du clone de l'agent, push refusé", {{"clone", clone.string()}, {"link", rel}});
        return refuse(fmt::format("clone refusé : lien symbolique sous .git ({})", rel));
    }
    return {};
}

std::expected<void, std::string> valid_branch(std::string_view agent, std::string_view branch,
                                              std::string_view base) {
    const std::string prefix = fmt::format("{}/", agent);
    if (branch.size() > BRANCH_MAX || branch.size() <= prefix.size() || !branch.starts_with(prefix))
        return std::unexpected(fmt::format("branche refusée : elle doit s'appeler {}<sujet> ({} caractères au plus)",
                                           prefix, BRANCH_MAX));
    if (branch.find("..") != std::string_view::npos || branch.ends_with('/') || branch.ends_with(".lock") ||
        branch.find("//") != std::string_view::npos || branch.find("/.") != std::string_view::npos)
        return std::unexpected("branche refusée : « .. », « // », « /. », « / » final ou « .lock » interdits");
    if (!std::ranges::all_of(branch, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                   c == '-' || c == '_' || c == '.';
        }))
        return std::unexpected("branche refusée : lettres, chiffres, « / », « - », « _ », « . » seulement");
    const std::string_view last = branch.substr(branch.rfind('/') + 1);
    if (branch == base || last == "main" || last == "master" || last == "production" || last.starts_with("prod"))
        return std::unexpected(fmt::format("branche refusée : ni la base ({}), ni main/master/prod*", base));
    return {};
}

} // namespace dudove::repos
