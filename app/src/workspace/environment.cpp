#include "workspace/environment.hpp"

#include <cstdlib>

#include "common/error.hpp"
#include "base/claude_bin.hpp"
#include "base/log.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app::workspace::environment {

namespace fs = std::filesystem;

namespace {

bool regular(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

std::optional<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (!h || !*h || !common::text::is_valid_utf8(h)) return std::nullopt;
    return fs::path(h);
}

// A bounded run in a group of its own, so what it started dies with it at the limit.
std::optional<common::process::Output> run(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit) {
    common::process::Spec invocation{.program = std::move(program), .args = std::move(args)};
    invocation.err = common::process::Stdio::Null;
    invocation.new_process_group = true;
    auto out = common::process::run(std::move(invocation), limit, {}, 1 << 20);
    if (!out || out->timed_out) return std::nullopt;
    return std::move(*out);
}

std::optional<std::string> shown(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    return common::text::utf8_lossy(p->native());
}

} // namespace

std::optional<fs::path> find_bin(std::string_view name, const std::vector<fs::path>& fallbacks, std::chrono::milliseconds limit) {
    if (const char* path = std::getenv("PATH"))
        for (std::string_view dir : common::text::split(path, ':'))
            if (fs::path candidate = fs::path(std::string(dir)) / std::string(name); regular(candidate)) return candidate;
    const char* shell_env = std::getenv("SHELL");
    const std::string shell = shell_env && common::text::is_valid_utf8(shell_env) ? shell_env : "/bin/zsh";
    if (auto out = run(shell, {"-ilc", "command -v " + std::string(name) + " 2>/dev/null"}, limit); out && out->status == 0) {
        const std::string found(common::text::trim(common::text::utf8_lossy(out->out)));
        if (regular(found)) return fs::path(found);
    }
    for (const auto& p : fallbacks)
        if (regular(p)) return p;
    return std::nullopt;
}

std::optional<std::string> version_of(const fs::path& program, std::chrono::milliseconds limit) {
    auto out = run(program.native(), {"--version"}, limit);
    if (!out) return std::nullopt;
    std::string text(common::text::trim(common::text::utf8_lossy(out->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

bool claude_authed(std::chrono::milliseconds limit) {
    if (auto out = run("security", {"find-generic-password", "-s", "Claude Code-credentials", "-w"}, limit)) {
        const bool stored = out->status == 0 && !common::text::trim(out->out).empty();
        // Only its presence counts: the password goes no further.
        std::fill(out->out.begin(), out->out.end(), '\0');
        if (stored) return true;
    }
    const auto h = home();
    if (!h) return false;
    std::error_code ec;
    (void)fs::status(*h / ".claude" / ".credentials.json", ec);
    return !ec;
}

shell::Value check(const Options& options) {
    const auto claude = claude_bin::resolve_opt();
    const auto claude_version = claude ? version_of(*claude, options.limit) : std::nullopt;
    std::vector<fs::path> node_fallbacks = options.node_fixed;
    if (const auto h = home()) {
        for (const char* rel : {".volta/bin/node", ".bun/bin/node", ".local/bin/node"}) node_fallbacks.push_back(*h / rel);
        std::error_code ec;
        for (fs::directory_iterator it(*h / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
            node_fallbacks.push_back(it->path() / "bin" / "node");
    }
    const auto node = find_bin("node", node_fallbacks, options.limit);
    const auto node_version = node ? version_of(*node, options.limit) : std::nullopt;
    const auto git = find_bin("git", options.git_fixed, options.limit);
    const bool authed = claude_authed(options.limit);
    log::info("kestrune::commands", "check_environment",
              {{"claude_cli", claude.has_value()}, {"claude_path", shown(claude).value_or("none")}, {"claude_authed", authed},
               {"node", node.has_value()}, {"git", git.has_value()}});
    shell::Value out = shell::Value::object();
    out["claude_cli"] = claude.has_value();
    out["claude_version"] = claude_version ? shell::Value(*claude_version) : shell::Value(nullptr);
    out["claude_authed"] = authed;
    out["node"] = node.has_value();
    out["node_version"] = node_version ? shell::Value(*node_version) : shell::Value(nullptr);
    out["git"] = git.has_value();
    return out;
}

shell::Value claude_login(const Options& options) {
    const auto claude = claude_bin::resolve_opt();
    shell::Value out = shell::Value::object();
    out["claude"] = shown(claude) ? shell::Value(*shown(claude)) : shell::Value(nullptr);
    out["logged_in"] = false;
    out["auth_method"] = nullptr;
    out["detail"] = nullptr;
    if (!claude) return out;
    // As a chat of the app's own login starts it: without a rotation account's token.
    common::process::Spec status{.program = claude->native(), .args = {"auth", "status", "--json"}};
    status.env["CLAUDE_CODE_OAUTH_TOKEN"] = std::nullopt;
    status.in = common::process::Stdio::Null;
    status.err = common::process::Stdio::Null;
    status.new_process_group = true;
    auto ran = common::process::run(std::move(status), options.login_limit, {}, 1 << 20);
    if (!ran || ran->timed_out) return out;
    auto doc = common::json::parse(common::text::utf8_lossy(ran->out));
    if (!doc || !doc->is_object()) return out;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = doc->find(key);
        return it != doc->end() && it->is_string() && !it->get<std::string>().empty() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto in = doc->find("loggedIn");
    out["logged_in"] = in != doc->end() && in->is_boolean() && in->get<bool>();
    if (auto method = text("authMethod")) out["auth_method"] = *method;
    if (auto detail = text("email").or_else([&] { return text("apiKeySource"); })) out["detail"] = *detail;
    return out;
}

shell::Outcome check_environment(shell::Ctx&, const shell::Args&) { return check(); }

shell::Outcome claude_login_status(shell::Ctx&, const shell::Args&) { return claude_login(); }

} // namespace app::workspace::environment
