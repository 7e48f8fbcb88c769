/*
 * Finds the claude executable, probes its version and builds the argument lists for its processes.
 * check_claude runs the resolved path and gives a verdict; knows_system_prompt_snapshot reads that
 * verdict to tell whether fresh_system_prompt may be set, which build_args does not check itself.
 * Conversation and one-shot lists share one head, so a change to common_head reaches both. Nothing
 * is kept between calls, and the environment is read again each time.
 */
#include "claude/claude_cli.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "common/claude_paths.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "base/home.hpp"

namespace dudove::claude_cli {

namespace {

// build_args and each PassTools case deny these tools, which put a question or a plan to a user in
// the middle of a turn.
constexpr std::string_view NO_ASK_TOOLS = "AskUserQuestion,EnterPlanMode,ExitPlanMode";

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// stat follows symbolic links, so a link to a regular file counts; a stat that fails for whatever
// reason reads as no file.
bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/a::/b" gives "/a", an empty path and "/b". A PATH that is set but empty gives one empty entry,
// an unset one gives none.
std::vector<fs::path> path_entries() {
    std::vector<fs::path> out;
    const char* env = std::getenv("PATH");
    if (!env) return out;
    std::string_view rest(env);
    // An empty entry is the current folder, as the shell reads it.
    for (;;) {
        const std::size_t colon = rest.find(':');
        out.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// The triple as one text, each number in plain decimal.
std::string version_text(const Version& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

// Accepts exactly three dotted numbers after an optional "v": "v2.1.270" gives {2, 1, 270}, while
// "2.1", "2..1" and "2.1.270-beta" give nothing.
std::optional<Version> parse_token(std::string_view token) {
    if (token.starts_with('v')) token.remove_prefix(1);
    Version v{};
    std::size_t part = 0;
    for (;;) {
        const std::size_t dot = token.find('.');
        const std::string_view piece = token.substr(0, dot);
        // The test on part keeps a fourth number from being written past the array; nine digits at
        // most keep n far from overflowing.
        if (part >= 3 || piece.empty() || piece.size() > 9) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        v[part++] = n;
        if (dot == std::string_view::npos) break;
        token.remove_prefix(dot + 1);
    }
    if (part != 3) return std::nullopt;
    return v;
}

// The shared head of the conversation and one-shot lists.
std::vector<std::string> common_head() {
    // Messages go both ways as JSON lines, and permission requests come over the same streams.
    // "project,local" leaves the user's own settings out. The value must stay right after
    // "--setting-sources", because blank_setting_sources replaces the argument that follows that
    // flag.
    return {"-p",
            "--input-format", "stream-json",
            "--output-format", "stream-json",
            "--verbose",
            "--permission-mode", "default",
            "--permission-prompt-tool", "stdio",
            "--setting-sources", "project,local"};
}

// Keeps the flag and empties its value, so that no settings source is named. Removing the pair
// would hand the choice back to claude's default.
void blank_setting_sources(std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--setting-sources") args[i + 1].clear();
}

} // namespace

std::expected<fs::path, std::string> resolve_claude() {
    const char* env = std::getenv("KESTRUNE_CLAUDE_BIN");
    // A variable that is set but empty still counts as an override: stat fails on the empty path
    // and the caller gets an error, not a search.
    return resolve_claude_from(env ? std::optional<fs::path>(env) : std::nullopt);
}

std::expected<fs::path, std::string> resolve_claude_from(const std::optional<fs::path>& override_path) {
    if (override_path) {
        const fs::path& bin = *override_path;
        struct stat st {};
        if (::stat(bin.c_str(), &st) != 0)
            return std::unexpected(fmt::format("KESTRUNE_CLAUDE_BIN={} inaccessible: {}", text_of(bin), common::errno_text(errno)));
        // One execute bit is enough, be it the owner's, the group's or the others'; it does not
        // prove that this process may run the file.
        if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
            common::log::info("claude fixé par KESTRUNE_CLAUDE_BIN", {{"bin", text_of(bin)}});
            return bin;
        }
        return std::unexpected(fmt::format("KESTRUNE_CLAUDE_BIN={} n'est pas un fichier exécutable", text_of(bin)));
    }

    // The first match in PATH order wins, and the fixed folders are tried only once PATH has given
    // nothing.
    for (const fs::path& dir : path_entries()) {
        fs::path candidate = dir / "claude";
        if (regular_file_at(candidate)) return candidate;
    }
    const fs::path user_home = home::user_home().value_or(fs::path());
    const fs::path fallbacks[] = {user_home / ".local/bin/claude", user_home / ".claude/local/claude",
                                  "/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
    for (const fs::path& candidate : fallbacks)
        if (regular_file_at(candidate)) return candidate;
    return std::unexpected(
        std::string("claude introuvable (PATH, ~/.local/bin, ~/.claude/local, /opt/homebrew/bin, /usr/local/bin)"));
}

fs::path default_config_dir() {
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return fs::path(dir);
    return home::user_home().value_or(fs::path()) / ".claude";
}

std::optional<std::string> read_version(const fs::path& bin, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    common::process::Spec cmd;
    cmd.program = bin.native();
    cmd.args = {"--version"};
    cmd.in = common::process::Stdio::Null;
    cmd.out = common::process::Stdio::Pipe;
    cmd.err = common::process::Stdio::Null;
    // Its own group lets the timeout below kill whatever claude started as well, without touching
    // the daemon's group.
    cmd.new_process_group = true;

    auto started = common::process::spawn(cmd);
    if (!started) {
        common::log::warn("claude --version : lancement impossible", {{"bin", text_of(bin)}, {"error", started.error()}});
        return std::nullopt;
    }
    common::process::Child child = std::move(*started);
    if (!child.stdout_pipe()) return std::nullopt;

    // The reader owns the pipe; a stray grandchild keeping it open does not keep this call, whose
    // end stops the reader and joins it.
    std::promise<std::string> sent;
    std::future<std::string> received = sent.get_future();
    auto reader = common::spawn_owned("claude-version", [fd = std::move(child.stdout_pipe()),
                                                         sent = std::move(sent)](std::stop_token stop) mutable {
        common::StoppableRead read(std::move(stop));
        std::string bytes;
        char buf[4096];
        // At most 4096 bytes are kept: each read asks only for the room left, and the loop ends
        // when it is used up.
        while (bytes.size() < sizeof buf) {
            const ssize_t n = read(fd.get(), buf, sizeof buf - bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        // Output that is not valid UTF-8 is sent as empty text, which judge takes for an
        // unreadable version and so lets pass.
        if (!common::text::is_valid_utf8(bytes)) bytes.clear();
        sent.set_value(std::move(bytes));
    });
    if (!reader) {
        common::log::warn("claude --version : lancement impossible", {{"bin", text_of(bin)}, {"error", reader.error()}});
        // The child is already running when the thread fails to start, so it is killed and waited
        // for here; otherwise it would outlive the call or remain a zombie.
        child.kill_group(SIGKILL);
        child.wait();
        return std::nullopt;
    }

    if (const std::optional<int> status = child.wait_for(limit)) {
        std::string text;
        // The child may exit before the reader has delivered, or a grandchild may hold the pipe
        // open. After half a second the text stays empty, and a zero exit status still counts as
        // success.
        if (received.wait_for(500ms) == std::future_status::ready) text = received.get();
        common::log::info("claude --version", {{"code", *status}});
        if (*status != 0) return std::nullopt;
        return text;
    }

    if (child.pid() > 0) child.kill_group(SIGKILL);
    child.kill(SIGKILL);
    // SIGKILL cannot be ignored, so this wait collects the child soon after rather than running on
    // past the limit.
    child.wait();
    common::log::warn("claude --version : délai dépassé — arrêté", {{"bin", text_of(bin)}});
    return std::nullopt;
}

// Splits on white space, parentheses and commas and returns the first token that is a full
// version. "2.1.270 (Claude Code)" gives {2, 1, 270} at the first space. Words that are no version
// are passed over, and text ending without a separator is handled by the last try.
std::optional<Version> parse_claude_version(std::string_view text) {
    std::size_t pos = 0, start = 0;
    auto try_token = [&](std::size_t end) -> std::optional<Version> {
        if (end <= start) return std::nullopt;
        return parse_token(text.substr(start, end - start));
    };
    while (pos < text.size()) {
        // The token ends before the separator and the next one starts after it; the two positions
        // differ by more than one byte when the separator is a multi-byte space.
        const std::size_t at = pos;
        const char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c) || c == U'(' || c == U')' || c == U',') {
            if (auto v = try_token(at)) return v;
            start = pos;
        }
    }
    return try_token(text.size());
}

ClaudeCheck ClaudeCheck::judge(const std::optional<std::string>& found) {
    // The constant is dereferenced unchecked, so it must remain a text that parse_claude_version
    // accepts.
    const Version min = *parse_claude_version(MIN_CLAUDE_VERSION);
    if (!found) return {};
    const std::optional<Version> v = parse_claude_version(*found);
    if (!v) return {};
    // Arrays compare number by number from the left: 2.1.99 is below 2.1.270 because 99 < 270,
    // where a comparison of the texts would say the reverse.
    return {.version = version_text(*v), .ok = *v >= min};
}

ClaudeCheck check_claude(const fs::path& bin, std::chrono::milliseconds limit) {
    const ClaudeCheck check = ClaudeCheck::judge(read_version(bin, limit));
    const std::string b = text_of(bin);
    // ok is false only when a version was read, so an unreadable one falls through to the next
    // branch.
    if (!check.ok) {
        common::log::warn("Claude Code trop ancien : connexions et tours refusés jusqu'à la réparation",
                          {{"bin", b}, {"version", check.version.value_or("")}, {"min", MIN_CLAUDE_VERSION}});
    } else if (!check.version) {
        common::log::warn("version de claude illisible : rien n'est bloqué", {{"bin", b}});
    } else {
        common::log::info("version de claude", {{"bin", b}, {"version", *check.version}, {"min", MIN_CLAUDE_VERSION}});
    }
    return check;
}

std::vector<std::string> build_args(const SpawnSpec& cmd) {
    std::vector<std::string> args = common_head();
    args.insert(args.end(), {"--disallowedTools", std::string(NO_ASK_TOOLS), "--strict-mcp-config", "--model", cmd.model});
    if (cmd.effort) args.insert(args.end(), {"--effort", *cmd.effort});
    args.insert(args.end(), {"--append-system-prompt-file", text_of(cmd.system_file),
                             "--mcp-config", text_of(cmd.mcp_config),
                             "--settings", text_of(cmd.settings)});
    if (cmd.fresh_system_prompt) args.insert(args.end(), {"--system-prompt-snapshot", "off"});
    if (cmd.resume) args.insert(args.end(), {"--resume", *cmd.resume});
    return args;
}

// An unread version gives false here although judge lets it pass: the flag needs a known version.
// 2.1.256 gives false, 2.1.257 true.
bool knows_system_prompt_snapshot(const ClaudeCheck& check) {
    if (!check.version) return false;
    auto version = parse_claude_version(*check.version);
    auto since = parse_claude_version(SYSTEM_PROMPT_SNAPSHOT_SINCE);
    return version && since && *version >= *since;
}

std::vector<std::string> build_oneshot_args(const OneShotSpec& cmd) {
    std::vector<std::string> args = common_head();
    // Only the servers of the given "--mcp-config" are loaded, and the pass leaves no session on
    // disk to resume.
    args.insert(args.end(), {"--strict-mcp-config", "--no-session-persistence"});
    const std::string no_ask(NO_ASK_TOOLS);
    switch (cmd.tools) {
    case PassTools::Task:
        args.insert(args.end(), {"--disallowedTools", no_ask});
        break;
    case PassTools::Review:
        args.insert(args.end(), {"--tools", "", "--disallowedTools", no_ask});
        break;
    case PassTools::Bare:
        // "mcp__*" matches the names of MCP tools, which is what separates Bare from Review:
        // Review leaves the agent's server usable.
        args.insert(args.end(), {"--tools", "", "--disallowedTools", no_ask + ",mcp__*"});
        break;
    // Job passes no "--tools", so the built-in tools outside this list stay available. Its setting
    // sources are blanked here, whereas a Bare list gets that only through build_bare_args.
    case PassTools::Job:
        args.insert(args.end(), {"--disallowedTools", no_ask + ",mcp__*,WebFetch,WebSearch,Task,Agent"});
        blank_setting_sources(args);
        break;
    }
    args.insert(args.end(), {"--model", cmd.model});
    if (cmd.effort) args.insert(args.end(), {"--effort", *cmd.effort});
    args.insert(args.end(), {"--append-system-prompt-file", text_of(cmd.system_file),
                             "--mcp-config", text_of(cmd.mcp_config),
                             "--settings", text_of(cmd.settings)});
    return args;
}

std::vector<std::string> build_bare_args(std::string_view model, const fs::path& system_file,
                                         const fs::path& mcp_config, const fs::path& settings) {
    std::vector<std::string> args = build_oneshot_args({.model = std::string(model),
                                                        .effort = std::nullopt,
                                                        .system_file = system_file,
                                                        .mcp_config = mcp_config,
                                                        .settings = settings,
                                                        .tools = PassTools::Bare});
    blank_setting_sources(args);
    return args;
}

// The file looked for is "projects/<folder name>/<session>.jsonl" under the configuration folder.
// A given config_dir is used as it stands, and the environment is then not consulted.
bool transcript_exists(const fs::path& workspace, std::string_view session, const std::optional<fs::path>& config_dir) {
    const fs::path base = config_dir ? *config_dir : default_config_dir();
    return regular_file_at(base / "projects" / common::claude_paths::project_dir_name(workspace) / fmt::format("{}.jsonl", session));
}

} // namespace dudove::claude_cli
