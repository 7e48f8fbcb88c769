#include "accounts/cli_update.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "accounts/usage.hpp"
#include "base/ai_oneshot.hpp"
#include "base/claude_bin.hpp"
#include "base/config.hpp"
#include "base/engine_bins.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "shell/notifications.hpp"

namespace app::cli_update {

namespace {

constexpr std::string_view UPDATE_LOG = "kestrune::cli_update";
constexpr auto VERSION_LIMIT = std::chrono::seconds(8);
constexpr auto REGISTRY_LIMIT = std::chrono::seconds(5);
constexpr auto UPDATE_LIMIT = std::chrono::seconds(180);

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool digits_only(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    const auto xs = common::text::split(a, '.'), ys = common::text::split(b, '.');
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const bool xn = digits_only(xs[i]), yn = digits_only(ys[i]);
        if (xn && yn) {
            // Numerically, without overflow: fewer significant digits is smaller.
            auto strip = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
            const auto x = strip(xs[i]), y = strip(ys[i]);
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x.compare(y); c != 0) return c <=> 0;
            continue;
        }
        if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto c = xs[i].compare(ys[i]); c != 0) return c <=> 0;
    }
    return xs.size() <=> ys.size();
}

struct GrokVersionFile {
    std::optional<std::string> version, stable_version;
};

std::optional<GrokVersionFile> read_grok_version_file() {
    auto home = storage::home_dir();
    if (!home) return std::nullopt;
    auto text = common::file::read(*home / ".grok" / "version.json", {.max_bytes = 1 << 20});
    if (!text) return std::nullopt;
    auto doc = common::json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto v = common::json::get_opt_string(*doc, "version");
    auto s = common::json::get_opt_string(*doc, "stable_version");
    if (!v || !s) return std::nullopt;
    return GrokVersionFile{*v, *s};
}

struct DiskVersion {
    std::optional<std::string> version, package;
};

DiskVersion npm_package_json(const fs::path& resolved) {
    fs::path dir = resolved.parent_path();
    for (int i = 0; i < 4 && !dir.empty(); ++i, dir = dir.parent_path()) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / "package.json", ec)) {
            if (dir == dir.parent_path()) break;
            continue;
        }
        auto text = common::file::read(dir / "package.json", {.max_bytes = 1 << 20});
        if (!text) return {};
        auto doc = common::json::parse(*text);
        if (!doc || !doc->is_object()) return {};
        auto name = doc->find("name");
        auto version = doc->find("version");
        if (name == doc->end() || version == doc->end() || !name->is_string() || !version->is_string()) return {};
        return {version->get<std::string>(), name->get<std::string>()};
    }
    return {};
}

// The component after `marker` (`skip` further ones on).
std::optional<std::string> component_after(const fs::path& path, std::string_view marker, int skip = 0) {
    for (auto it = path.begin(); it != path.end(); ++it) {
        if (it->native() != marker) continue;
        auto next = it;
        for (int i = 0; i <= skip; ++i)
            if (++next == path.end()) return std::nullopt;
        return next->native();
    }
    return std::nullopt;
}

DiskVersion read_disk_version(Engine engine, InstallMethod method, const fs::path& program, const fs::path& resolved) {
    if (engine == Engine::grok) {
        auto file = read_grok_version_file();
        return {file ? file->version : std::nullopt, std::nullopt};
    }
    if (method == InstallMethod::npm) return npm_package_json(resolved);
    std::error_code ec;
    if (engine == Engine::claude && method == InstallMethod::native && fs::is_symlink(program, ec)) {
        auto target = fs::read_symlink(program, ec);
        if (!ec) return {component_after(target, "versions"), std::nullopt};
    }
    if (method == InstallMethod::homebrew) return {component_after(resolved, "Cellar", 1), std::nullopt};
    return {};
}

} // namespace

std::optional<std::string> version_word(std::string_view out) {
    std::optional<std::string> first;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto start = out.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(out.find_first_of(" \t\r\n", start), out.size());
        const std::string_view word = out.substr(start, end - start);
        const std::string_view digits = word.starts_with('v') ? word.substr(1) : word;
        if (!digits.empty() && digits[0] >= '0' && digits[0] <= '9') return std::string(word);
        if (!first) first = std::string(word);
        at = end;
    }
    return first;
}

namespace {

std::optional<std::string> fallback_version_via_cli(CommandRunner& runner, const fs::path& program) {
    auto out = runner.run(program.native(), {"--version"}, VERSION_LIMIT);
    if (!out) return std::nullopt;
    return version_word(*out);
}

std::optional<std::string> installed_text(Engine engine, InstallMethod method, const fs::path& program, const fs::path& resolved,
                                          CommandRunner& runner, std::optional<std::string>* package = nullptr) {
    auto disk = read_disk_version(engine, method, program, resolved);
    if (package) *package = disk.package;
    if (disk.version) return disk.version;
    return fallback_version_via_cli(runner, program);
}

struct Action {
    enum class Kind { none, run, manual } kind = Kind::none;
    std::string program;
    std::vector<std::string> args;
    std::string text;
    bool self_updating = false;

    std::string command_line() const {
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        return line;
    }
};

Action run_action(std::string program, std::vector<std::string> args, bool self = false) {
    return {Action::Kind::run, std::move(program), std::move(args), {}, self};
}
Action manual_action(std::string text) { return {Action::Kind::manual, {}, {}, std::move(text), false}; }

Action update_action(Engine engine, InstallMethod method, const fs::path& program, const std::optional<std::string>& package,
                     const std::optional<fs::path>& npm, const std::optional<fs::path>& brew) {
    const std::string path = text_of(program);
    switch (engine) {
    case Engine::claude:
        if (method == InstallMethod::homebrew)
            return brew ? run_action(text_of(*brew), {"upgrade", "claude-code"}) : manual_action("brew upgrade claude-code");
        return run_action(path, {"update"}, true);
    case Engine::grok: return run_action(path, {"update"}, true);
    case Engine::codex:
        if (method == InstallMethod::homebrew)
            return brew ? run_action(text_of(*brew), {"upgrade", "--cask", "codex"}) : manual_action("brew upgrade --cask codex");
        if (method == InstallMethod::npm && package)
            return npm ? run_action(text_of(*npm), {"i", "-g", *package + "@latest"}) : manual_action("npm i -g " + *package + "@latest");
        return {};
    }
    return {};
}

// A self-updating program one patch behind is left alone: its own updater catches up.
bool update_due(const Version& installed, const Version& latest, bool self_updating) {
    if (!(installed < latest)) return false;
    if (!self_updating) return true;
    return installed.major != latest.major || installed.minor != latest.minor ||
           (latest.patch > installed.patch && latest.patch - installed.patch > 1);
}

std::uint64_t now_of(const Context& ctx) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.clock->now_ms())); }

void publish(const Context& ctx, const EngineStatusDto& dto) {
    if (ctx.state) ctx.state->publish(dto);
}

void emit_update_event(const Context& ctx, Engine engine, const std::optional<std::string>& from, std::string_view status,
                       const std::optional<std::string>& to) {
    if (!ctx.shell) return;
    nlohmann::ordered_json payload{{"engine", id(engine)}, {"from", common::json::or_null(from)}, {"status", status},
                                   {"to", common::json::or_null(to)}};
    if (auto sent = ctx.shell->emit("cli-update", shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
        log::warn(UPDATE_LOG, "emit cli-update failed", {{"error", sent.error()}});
}

void toast_update_result(const Context& ctx, Engine engine, const std::optional<std::string>& from, const std::string& to, bool ok) {
    if (!ctx.shell) return;
    const std::string d(display_name(engine)), f = from.value_or("?");
    shell::notifications::Notification n;
    n.source = "cli_update";
    n.ts_ms = now_of(ctx);
    if (ok) {
        n.kind = shell::notifications::NotifKind::Success;
        n.title = d + " updated";
        n.body = d + ": " + f + " → " + to + " (updated) / " + d + " : " + f + " → " + to + " (mis à jour)";
    } else {
        n.kind = shell::notifications::NotifKind::Warn;
        n.title = d + " update failed";
        n.body = d + ": update from " + f + " failed, try manually / " + d + " : la mise à jour depuis " + f + " a échoué, essayez manuellement";
    }
    shell::notifications::dispatch(*ctx.shell, n);
}

} // namespace

std::string_view id(Engine e) { return e == Engine::claude ? "claude" : e == Engine::grok ? "grok" : "codex"; }
std::string_view display_name(Engine e) { return e == Engine::claude ? "Claude Code" : e == Engine::grok ? "Grok Build" : "Codex CLI"; }
std::optional<Engine> engine_named(std::string_view name) {
    for (Engine e : ENGINES)
        if (id(e) == name) return e;
    return std::nullopt;
}

std::string_view name(InstallMethod m) {
    switch (m) {
    case InstallMethod::native: return "native";
    case InstallMethod::npm: return "npm";
    case InstallMethod::homebrew: return "homebrew";
    case InstallMethod::unknown: return "unknown";
    }
    return "unknown";
}

InstallMethod install_method(const fs::path& resolved) {
    const std::string text = text_of(resolved);
    if (text.find("node_modules") != std::string::npos) return InstallMethod::npm;
    if (text.find("/Cellar/") != std::string::npos) return InstallMethod::homebrew;
    for (const auto& part : resolved)
        if (part == "versions") return InstallMethod::native;
    if (text.find("/.grok/") != std::string::npos) return InstallMethod::native;
    return InstallMethod::unknown;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    if (!pre || !o.pre) return pre.has_value() == o.pre.has_value() ? std::strong_ordering::equal
                                : pre ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_pre(*pre, *o.pre);
}

std::optional<Version> parse_version(std::string_view text) {
    text = common::text::trim(text);
    text = text.substr(0, text.find_first_of(" \t\r\n"));
    if (text.empty()) return std::nullopt;
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos && dash + 1 < text.size()) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    const auto parts = common::text::split(text, '.');
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
        auto n = number(parts[i]);
        if (!n) return std::nullopt;
        *fields[i] = *n;
    }
    return v;
}

nlohmann::ordered_json to_json(const EngineStatusDto& d) {
    using common::json::or_null;
    return {{"engine", d.engine},
            {"installed", d.installed},
            {"installedVersion", or_null(d.installed_version)},
            {"latestVersion", or_null(d.latest_version)},
            {"installMethod", d.install_method},
            {"status", d.status},
            {"manualCommand", or_null(d.manual_command)},
            {"installHint", or_null(d.install_hint)},
            {"checkedAtMs", d.checked_at_ms}};
}

void CliUpdateState::publish(EngineStatusDto dto) {
    std::lock_guard lock(mu_);
    const std::string key = dto.engine;
    records_[key] = std::move(dto);
}

std::vector<EngineStatusDto> CliUpdateState::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<EngineStatusDto> out;
    for (Engine e : ENGINES)
        if (auto it = records_.find(id(e)); it != records_.end()) out.push_back(it->second);
    return out;
}

bool RealSessionRegistry::is_busy(Engine engine) {
    if (engine == Engine::claude && chat_busy_ && chat_busy_()) return true;
    if (engine == Engine::grok && grok_busy_ && grok_busy_()) return true;
    common::process::Spec cmd{.program = "pgrep", .args = {"-x", std::string(id(engine))}};
    cmd.out = cmd.err = common::process::Stdio::Null;
    auto out = common::process::run(std::move(cmd), std::chrono::seconds(5));
    return out && out->status == 0;
}

std::expected<std::string, std::string> RealCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) {
    common::process::Spec cmd{.program = program, .args = args};
    auto out = ai_oneshot::run_command(std::move(cmd), {}, limit, stop_);
    if (out) return std::move(*out);
    if (out.error().kind == ai_oneshot::RunError::Kind::Timeout) return std::unexpected(std::string("Timeout"));
    return std::unexpected("Unavailable(\"" + out.error().text + "\")");
}

Settings Settings::from_env() {
    return {env_or("KESTRUNE_NPM_REGISTRY", "https://registry.npmjs.org"), env_or("KESTRUNE_CLAUDE_INSTALL_HOST", "https://claude.ai"),
            env_or("KESTRUNE_GROK_INSTALL_HOST", "https://x.ai")};
}

std::string install_hint(Engine engine, const Settings& s) {
    switch (engine) {
    case Engine::claude: return "curl -fsSL " + s.claude_install_host + "/install.sh | bash";
    case Engine::grok: return "curl -fsSL " + s.grok_install_host + "/cli/install.sh | bash";
    case Engine::codex: return "npm install -g @openai/codex  (ou : brew install --cask codex)";
    }
    return {};
}

std::optional<fs::path> resolve_tool_bin(std::string_view tool) {
    if (const char* path = std::getenv("PATH"))
        for (auto dir : common::text::split(path, ':')) {
            if (dir.empty()) continue;
            const fs::path candidate = fs::path(std::string(dir)) / std::string(tool);
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    common::process::Spec which{.program = "which", .args = {std::string(tool)}};
    which.err = common::process::Stdio::Null;
    auto out = common::process::run(std::move(which), std::chrono::seconds(5));
    if (!out || out->status != 0) return std::nullopt;
    const std::string found(common::text::trim(out->out));
    std::error_code ec;
    if (found.empty() || !fs::is_regular_file(found, ec)) return std::nullopt;
    return fs::path(found);
}

std::optional<std::string> npm_latest(const Settings& settings, std::string_view package) {
    auto base = usage::checked_base("KESTRUNE_NPM_REGISTRY", settings.npm_registry);
    if (!base) {
        log::warn(UPDATE_LOG, "npm registry address refused", {{"error", base.error()}});
        return std::nullopt;
    }
    const std::string url = *base + "/" + common::text::replace_all(package, "/", "%2f") + "/latest";
    common::process::Spec cmd{.program = "curl", .args = {"--silent", "--max-time", "5", "--write-out", "\n%{http_code}", url}};
    cmd.err = common::process::Stdio::Null;
    auto out = common::process::run(std::move(cmd), std::chrono::seconds(10), {}, 4 << 20);
    if (!out) return std::nullopt;
    const auto reply = usage::split_status(out->out);
    if (reply.status < 200 || reply.status > 299) return std::nullopt;
    auto doc = common::json::parse(reply.body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto v = doc->find("version");
    if (v == doc->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

EngineStatusDto check_engine(const Context& ctx, Engine engine, SessionRegistry& sessions, CommandRunner& runner, bool auto_apply) {
    EngineStatusDto dto;
    dto.engine = std::string(id(engine));
    const auto program = engine == Engine::claude ? claude_bin::resolve_opt()
                       : engine == Engine::grok   ? grok_bin::resolve_opt()
                                                  : codex_bin::resolve_opt();
    if (!program) {
        dto.status = "not_installed";
        dto.install_hint = install_hint(engine, ctx.settings);
        dto.checked_at_ms = now_of(ctx);
        publish(ctx, dto);
        return dto;
    }
    fs::path resolved = *program;
    std::error_code ec;
    if (fs::is_symlink(*program, ec)) {
        auto target = fs::read_symlink(*program, ec);
        if (!ec) resolved = target.is_relative() ? program->parent_path() / target : target;
    }
    const InstallMethod method = install_method(resolved);
    std::optional<std::string> package;
    dto.installed = true;
    dto.install_method = std::string(name(method));
    dto.installed_version = installed_text(engine, method, *program, resolved, runner, &package);
    if (engine == Engine::claude) dto.latest_version = npm_latest(ctx.settings, "@anthropic-ai/claude-code");
    else if (engine == Engine::codex && method == InstallMethod::npm && package) dto.latest_version = npm_latest(ctx.settings, *package);
    else if (engine == Engine::grok)
        if (auto file = read_grok_version_file()) dto.latest_version = file->stable_version;
    const auto npm = method == InstallMethod::npm ? resolve_tool_bin("npm") : std::nullopt;
    const auto brew = resolve_tool_bin("brew");
    const Action action = update_action(engine, method, *program, package, npm, brew);
    const auto installed = dto.installed_version ? parse_version(*dto.installed_version) : std::nullopt;
    const auto latest = dto.latest_version ? parse_version(*dto.latest_version) : std::nullopt;
    auto finish = [&](std::string status, std::optional<std::string> manual = std::nullopt) {
        dto.status = std::move(status);
        dto.manual_command = dto.status == "manual" ? std::move(manual) : std::nullopt;
        dto.checked_at_ms = now_of(ctx);
        publish(ctx, dto);
        return dto;
    };
    if (!installed || !latest) return finish("unknown");
    if (!update_due(*installed, *latest, action.self_updating)) return finish("up_to_date");
    const bool busy = sessions.is_busy(engine);
    if (action.kind == Action::Kind::none) return finish("unknown");
    if (action.kind == Action::Kind::manual) return finish("manual", action.text);
    if (!auto_apply || busy) return finish("manual", action.command_line());

    EngineStatusDto launched = dto;
    launched.status = "update_launched";
    launched.checked_at_ms = now_of(ctx);
    publish(ctx, launched);
    emit_update_event(ctx, engine, dto.installed_version, "launched", dto.latest_version);
    auto ran = runner.run(action.program, action.args, UPDATE_LIMIT);
    const auto after = installed_text(engine, method, *program, resolved, runner);
    if (!ran) {
        log::warn(UPDATE_LOG, "update failed", {{"engine", id(engine)}, {"error", ran.error()}});
        emit_update_event(ctx, engine, dto.installed_version, "failed", std::nullopt);
        toast_update_result(ctx, engine, dto.installed_version, after.value_or(dto.latest_version.value_or("?")), false);
        if (after) dto.installed_version = after;
        return finish("manual", action.command_line());
    }
    const std::string to = after.value_or(*dto.latest_version);
    emit_update_event(ctx, engine, dto.installed_version, "success", to);
    toast_update_result(ctx, engine, dto.installed_version, to, true);
    if (after) dto.installed_version = after;
    return finish("up_to_date");
}

void launch_check(const Context& ctx, SessionRegistry& sessions, CommandRunner& runner) {
    auto config = config::read_global_config();
    const bool enabled = !config || config->cli_auto_update_enabled.value_or(true);
    log::info(UPDATE_LOG, "launch check starting", {{"enabled", enabled}});
    for (Engine e : ENGINES) {
        const auto r = check_engine(ctx, e, sessions, runner, enabled);
        log::info(UPDATE_LOG, "launch check result",
                  {{"engine", id(e)}, {"status", r.status}, {"installed", r.installed_version.value_or("")},
                   {"latest", r.latest_version.value_or("")}});
    }
}

} // namespace app::cli_update
