/*
 * Lists and stops processes that belong to a project, and opens addresses and folders through
 * desktop programs. Listing runs `ps` and hands its raw text to a parser that starts nothing
 * itself, while stopping checks the pid before it runs `kill`. The openers check their input
 * first, then choose the program by platform, and treat a program that could not start and one
 * that exited with a non-zero status as separate errors. The command functions at the end feed
 * them from shell arguments; nothing is remembered between calls.
 */
#include "workspace/processes.hpp"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "common/error.hpp"
#include "base/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app::workspace::processes {

namespace {

constexpr std::string_view TARGET = "kestrune::commands";
// Applies to both `ps` and `kill`, the two programs started through `run` below.
constexpr std::chrono::seconds RUN_LIMIT{30};

// Claude Code sessions the app started, and the app itself run from a build tree.
constexpr std::string_view HIDDEN[] = {"claude --session-id", "claude --resume", "/app/kestrune-agent", "/app/appcore"};

using desktop::exit_text;

// The prefix is compared as written, lower case only, and must be at the very start, so callers
// trim the address first.
bool http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// An error here means the run itself failed. A program that ran and failed comes back as an Output
// with a non-zero status, so callers check both.
std::expected<common::process::Output, std::string> run(std::string program, std::vector<std::string> args) {
    common::process::Spec invocation{.program = std::move(program), .args = std::move(args)};
    return common::process::run(std::move(invocation), RUN_LIMIT);
}

} // namespace

// For the project "/work/shop", the line "  412 node /work/shop/server.js" gives pid 412 and the
// command "node /work/shop/server.js". A line that does not parse is skipped, so one odd row does
// not lose the rest.
std::vector<ProcessInfo> parse_ps(std::string_view out, std::string_view project_path) {
    std::vector<ProcessInfo> found;
    // The command goes through the same conversion below, so bytes that are not UTF-8 are compared
    // in the same form on both sides.
    const std::string project = common::text::utf8_lossy(project_path);
    for (std::string_view line : common::text::split(out, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // `ps` pads short pids with blanks on the left. Without this step the first space found
        // would stand before the pid and leave its text empty.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view pid_text = line.substr(0, space);
        // from_chars does not accept a leading plus sign.
        if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
        int pid = 0;
        const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // The whole text must be used up: "12a" would otherwise count as 12. A number too large
        // for an int sets `ec` and the line is dropped.
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid_text.empty()) continue;
        // Both searches below run on the full command; it is shortened only when stored, so a
        // project named after the 200th character still matches.
        const std::string command(common::text::trim(common::text::utf8_lossy(line.substr(space + 1))));
        if (command.find(project) == std::string::npos) continue;
        if (std::any_of(std::begin(HIDDEN), std::end(HIDDEN), [&](std::string_view h) { return command.find(h) != std::string::npos; }))
            continue;
        // The cut counts characters, not bytes, so it cannot split a multi-byte character and
        // leave invalid UTF-8.
        found.push_back({pid, std::string(common::text::take_scalars(command, 200))});
    }
    return found;
}

std::expected<std::vector<ProcessInfo>, common::Error> list(std::string_view project_path) {
    log::debug(TARGET, "list_processes", {{"project_path", std::string(project_path)}});
    // The empty titles after "pid=" and "command=" suppress the heading row, so the parser
    // receives process rows only.
    auto out = run("ps", {"-ax", "-o", "pid=,command="});
    if (!out) return std::unexpected(common::Error::io(std::move(out.error())));
    if (out->status != 0) return std::unexpected(common::Error::io("ps failed: " + common::text::utf8_lossy(out->err)));
    return parse_ps(out->out, project_path);
}

// Success means that the signal was sent, not that the process has ended: `kill` without a signal
// name sends SIGTERM, which a process may handle or ignore.
std::expected<void, common::Error> kill(long long pid) {
    log::info(TARGET, "kill_process", {{"pid", pid}});
    // 0, 1 and negative pids reach whole groups or init; the app must not stop itself either.
    if (pid < 2 || pid == ::getpid() || pid == ::getpgrp())
        return std::unexpected(common::Error::forbidden(fmt::format("kill {} refused: not a process the app may stop", pid)));
    auto out = run("kill", {"--", std::to_string(pid)});
    if (!out) return std::unexpected(common::Error::io(std::move(out.error())));
    if (out->status != 0) return std::unexpected(common::Error::io(fmt::format("kill {} failed", pid)));
    return {};
}

// The text "u:p@host:81/a?b" after "://" is first cut to "u:p@host:81" and then to "host:81"; the
// port stays, the credentials and path go.
std::string origin_of(std::string_view url) {
    url = common::text::trim(url);
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "invalide";
    const std::string_view scheme = url.substr(0, sep);
    // `unsigned char` matters: isalnum is undefined for the negative values a plain char may hold.
    for (unsigned char c : scheme)
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "invalide";
    std::string_view host = url.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    // The last "@" ends the credentials, even if they contain one themselves. The path is already
    // cut off, so an "@" in it cannot be mistaken for that separator.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty()) return "invalide";
    return fmt::format("{}://{}", scheme, host);
}

std::expected<void, common::Error> open_chrome(desktop::Programs& programs, std::string_view url, std::uint64_t width,
                                             std::uint64_t height, Platform platform) {
    log::info(TARGET, "open_chrome", {{"url", origin_of(url)}, {"width", width}, {"height", height}});
    const std::string trimmed(common::text::trim(url));
    if (trimmed.empty()) return std::unexpected(common::Error::invalid("open_chrome: url is empty"));
    // Chrome would run a javascript: or file: address as given.
    if (!http_url(trimmed)) return std::unexpected(common::Error::invalid(fmt::format("refusing to open non-http(s) url: {}", trimmed)));
    const std::string app_arg = fmt::format("--app={}", url), size_arg = fmt::format("--window-size={},{}", width, height);
    log::debug(TARGET, "open_chrome: spawning", {{"app_arg", app_arg}, {"size_arg", size_arg}});
    const bool mac = platform == Platform::MacOs;
    // On macOS "-n" asks for a new instance, and "--args" hands the rest to Chrome instead of to
    // `open`.
    auto status = mac ? programs.run("open", {"-na", "Google Chrome", "--args", app_arg, size_arg, "--new-window"})
                      : programs.launch("google-chrome", {app_arg, size_arg, "--new-window"});
    // The fallback covers only a launch that failed, not a non-zero exit. The default browser gets
    // the bare address, so the window size and app mode are lost.
    if (!mac && !status) {
        // No Google Chrome here: the default browser shows the page.
        log::debug(TARGET, "open_chrome: no google-chrome, default browser", {{"error", status.error()}});
        status = programs.launch("xdg-open", {trimmed});
    }
    if (!status) {
        log::error(TARGET, "open_chrome: spawn failed", {{"error", status.error()}});
        return std::unexpected(common::Error::io("Failed to launch Chrome: " + status.error()));
    }
    if (*status != 0) {
        log::warn(TARGET, "open_chrome: `open` exited with non-zero status (Chrome may not be installed)", {{"code", exit_text(*status)}});
        if (!mac) return std::unexpected(common::Error::io(fmt::format("the browser exited with status {}", exit_text(*status))));
        return std::unexpected(common::Error::io(fmt::format("`open` exited with status {} — is Google Chrome installed at /Applications/Google Chrome.app?",
                                           exit_text(*status))));
    }
    log::debug(TARGET, "open_chrome: success");
    return {};
}

std::expected<void, common::Error> reveal_in_finder(desktop::Programs& programs, std::string_view path, Platform platform) {
    // Trimming serves the emptiness test alone. The path goes on untouched, because blanks can be
    // part of a file name.
    if (common::text::trim(path).empty()) return std::unexpected(common::Error::invalid("reveal_in_finder: chemin vide"));
    log::info(TARGET, "reveal_in_finder", {{"path", std::string(path)}});
    if (platform == Platform::MacOs) {
        // "--": a path beginning with "-" is a file, not an option.
        auto status = programs.run("open", {"-R", "--", std::string(path)});
        if (!status) return std::unexpected(common::Error::io("open -R: " + status.error()));
        if (*status != 0) return std::unexpected(common::Error::io("open -R: statut " + exit_text(*status)));
        return {};
    }
    auto status = desktop::show_in_folder(programs, std::string(path));
    if (!status) return std::unexpected(common::Error::io("xdg-open: " + status.error()));
    if (*status != 0) return std::unexpected(common::Error::io("xdg-open: statut " + exit_text(*status)));
    return {};
}

std::expected<void, common::Error> open_external_url(desktop::Programs& programs, std::string_view url, Platform platform) {
    log::info(TARGET, "open_external_url", {{"origin", origin_of(url)}});
    const std::string trimmed(common::text::trim(url));
    // Without this test the system opener would pass other schemes, such as file:, to whatever
    // handles them.
    if (!http_url(trimmed)) return std::unexpected(common::Error::invalid(fmt::format("refusing to open non-http(s) url: {}", trimmed)));
    const bool mac = platform == Platform::MacOs;
    auto status = mac ? programs.run("open", {trimmed}) : programs.launch("xdg-open", {trimmed});
    if (!status) {
        log::error(TARGET, "open_external_url: spawn failed", {{"error", status.error()}});
        return std::unexpected(common::Error::io("Failed to open url: " + status.error()));
    }
    if (*status != 0) return std::unexpected(common::Error::io(fmt::format("`{}` exited with status {}", mac ? "open" : "xdg-open", exit_text(*status))));
    return {};
}

// Returns nothing when the value fits and the complaint otherwise. A number written with a
// fraction, such as 3.0, is refused by its type.
std::optional<std::string> is_i32(const nlohmann::ordered_json& v) {
    if (v.is_number_integer()) {
        // Unsigned values are compared as such: 18446744073709551615 read as a signed number would
        // become -1 and pass. The largest value accepted is 2147483647.
        const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT32_MAX
                                                 : v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
        if (fits) return std::nullopt;
        return std::string("invalid value: integer, expected i32");
    }
    return std::string("invalid type: expected i32");
}

shell::Outcome list_processes(shell::Ctx&, const shell::Args& args) {
    auto found = list(args.text("projectPath"));
    if (!found) return std::unexpected(found.error());
    shell::Value out = shell::Value::array();
    // `ps` was not asked for a working folder, so "cwd" is present but null.
    for (const auto& p : *found) out.push_back(shell::Value{{"pid", p.pid}, {"command", p.command}, {"cwd", nullptr}});
    return out;
}

shell::Outcome kill_process(shell::Ctx&, const shell::Args& args) {
    if (auto done = kill(args.value("pid").get<std::int64_t>()); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

// The platform argument is left out here and in the two openers below, so the host's own is used.
shell::Outcome open_chrome_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = open_chrome(desktop::system_programs(), args.text("url"), args.value("width").get<std::uint64_t>(),
                                args.value("height").get<std::uint64_t>());
        !done)
        return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome reveal_in_finder_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = reveal_in_finder(desktop::system_programs(), args.text("path")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome open_external_url_command(shell::Ctx&, const shell::Args& args) {
    if (auto done = open_external_url(desktop::system_programs(), args.text("url")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

} // namespace app::workspace::processes
