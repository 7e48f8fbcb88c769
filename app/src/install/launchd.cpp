/*
 * Runs launchctl and the daemon's own executable as child processes to install, load, restart and
 * query the per-user service on a Mac. ServiceEnv gathers the paths, and the launchctl commands go
 * through run_inner, which applies a time limit and turns a failed start, a timeout or a bad exit
 * into an io error with readable text. bootstrap and kickstart share bootstrap_once, but only the
 * former retries.
 */
#include "install/launchd.hpp"

#include <signal.h>
#include <unistd.h>
#include <string.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"
#include "link/agents_home.hpp"
#include "install/bundle.hpp"

namespace app::link::service {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::size_t STDOUT_KEPT = 65'536;
constexpr std::size_t STDERR_KEPT = 4'096;

// A variable set to an empty text counts as unset, so the callers' defaults apply.
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
    // Advances by the lead byte so that no character is cut in half: for "éa" and n = 1, 0xC3
    // moves i by 2 and the result is "é". The text should be valid UTF-8; the min covers a last
    // sequence that is cut short.
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

} // namespace

ServiceEnv ServiceEnv::from_system_with(const std::optional<fs::path>& resources) {
    const fs::path user = common::user_home::home_dir().value_or(fs::path("/tmp"));
    ServiceEnv env;
    env.home = agents_home();
    // Needs env.home, set just above, for the last folder it passes.
    env.app_executable = bundle::find(bundle::MAC_TRIPLE, env_path("KESTRUNE_DUDOVE_DIR"), resources, env.home / "bin");
    env.plist = user / "Library/LaunchAgents" / fmt::format("{}.plist", LABEL);
    env.bin_override = env_path("KESTRUNE_DUDOVE_BIN");
    env.crash_reports = user / "Library/Logs/DiagnosticReports";
    return env;
}

// bootstrap takes the domain alone, gui/501 for user 501, and learns the label from the plist; the
// other launchctl commands here use target(), which includes the label.
std::vector<std::string> bootstrap_argv(uid_t uid, const fs::path& plist) {
    return {"bootstrap", fmt::format("gui/{}", uid), common::text::utf8_lossy(plist.native())};
}

// A nonzero signal wins over the status: status 3 without a signal gives "exit status: 3", signal
// 9 gives "signal: 9 (SIGKILL)".
std::string exit_text(int status, int signal) {
    if (signal == 0) return fmt::format("exit status: {}", status);
    const char* name = ::sigabbrev_np(signal);
    return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

// Replaces whatever streams the caller set. Without capture a success returns an empty text, which
// says nothing about what the command printed.
std::expected<std::string, common::Error> run_inner(common::process::Spec command, std::string_view what,
                                                  std::chrono::milliseconds limit, bool capture) {
    command.new_process_group = true;
    command.in = common::process::Stdio::Null;
    command.out = capture ? common::process::Stdio::Pipe : common::process::Stdio::Null;
    command.err = common::process::Stdio::Pipe;
    // Both streams are drained whole; only their beginnings are kept.
    auto done = common::process::run(std::move(command), limit, {}, STDOUT_KEPT);
    if (!done) return std::unexpected(common::Error::io(fmt::format("{} : {}", what, done.error())));
    // Tested before the exit, because a killed command would also look like a failed one and hide
    // the real cause.
    if (done->timed_out) {
        log::warn(TARGET, "commande tuée : délai dépassé", {{"what", what}});
        return std::unexpected(common::Error::io(fmt::format("{} ne répond pas (délai dépassé)", what)));
    }
    if (done->status != 0 || done->signal != 0) {
        // The cut at 4096 bytes can split a character; converting afterwards replaces the broken
        // end, which gives first_chars valid text to count.
        std::string err = common::text::utf8_lossy(std::string_view(done->err).substr(0, STDERR_KEPT));
        const std::string trimmed = first_chars(common::text::trim(err), 300);
        return std::unexpected(common::Error::io(fmt::format("{} a échoué ({}) : {}", what, exit_text(done->status, done->signal), trimmed)));
    }
    if (!capture) return std::string();
    return common::text::utf8_lossy(done->out);
}

Launchctl Launchctl::system() { return Launchctl(env_path("KESTRUNE_LAUNCHCTL").value_or(fs::path(LAUNCHCTL))); }

bool Launchctl::available() const { return ::access(program_.c_str(), X_OK) == 0; }

std::string Launchctl::target() const { return fmt::format("gui/{}/{}", uid_, LABEL); }

// launchctl ends with an error when the service is not loaded, and that comes back as a failure
// here.
std::expected<void, common::Error> Launchctl::bootout() {
    log::info(TARGET, fmt::format("launchctl bootout gui/{}/{}", uid_, LABEL));
    auto done = run_inner({.program = program_.native(), .args = {"bootout", target()}}, "launchctl bootout",
                          timing_.launchctl_limit, false);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::string, common::Error> Launchctl::inspect() {
    return run_inner({.program = program_.native(), .args = {"print", target()}}, "launchctl print", timing_.launchctl_limit,
                     true);
}

std::expected<void, common::Error> Launchctl::install(const fs::path& executable, const fs::path& home) {
    common::process::Spec invocation{.program = executable.native(), .args = {"install-service"}};
    invocation.env["KESTRUNE_AGENTS_HOME"] = home.native();
    auto done = run_inner(std::move(invocation), "kestrune-dudove install-service", timing_.install_limit, false);
    if (!done) return std::unexpected(done.error());
    log::info(TARGET, "service dudove installé");
    return {};
}

std::expected<void, common::Error> Launchctl::bootstrap_once(const fs::path& plist) {
    auto done = run_inner({.program = program_.native(), .args = bootstrap_argv(uid_, plist)}, "launchctl bootstrap",
                          timing_.launchctl_limit, false);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, common::Error> Launchctl::bootstrap(const fs::path& plist) {
    log::info(TARGET, fmt::format("launchctl bootstrap gui/{}", uid_), {{"plist", common::text::utf8_lossy(plist.native())}});
    common::Error last;
    // bootstrap_tries must be at least 1: with 0 the loop is skipped and a default Error comes
    // back. With 3, a launchd that keeps refusing costs three runs and two pauses, none after the
    // last.
    for (int attempt = 1; attempt <= timing_.bootstrap_tries; ++attempt) {
        auto tried = bootstrap_once(plist);
        if (tried) return {};
        last = tried.error();
        log::warn(TARGET, "launchctl bootstrap refusé — nouvel essai",
                  {{"attempt", attempt}, {"tries", timing_.bootstrap_tries}, {"error", last}});
        if (attempt < timing_.bootstrap_tries) std::this_thread::sleep_for(timing_.bootstrap_pause);
    }
    return std::unexpected(last);
}

// -k stops a running instance before starting it again. An unloaded service makes kickstart fail,
// so loading the plist once is the fallback; if that fails too, both messages are kept, because
// either alone would hide half of the cause.
std::expected<void, common::Error> Launchctl::kickstart(const fs::path& plist) {
    auto kicked = run_inner({.program = program_.native(), .args = {"kickstart", "-k", target()}}, "launchctl kickstart",
                            timing_.launchctl_limit, false);
    if (kicked) {
        log::info(TARGET, "launchctl kickstart -k : service relancé");
        return {};
    }
    log::warn(TARGET, "kickstart refusé — bootstrap du plist", {{"error", kicked.error()}});
    auto loaded = bootstrap_once(plist);
    if (loaded) return {};
    return std::unexpected(common::Error::io(fmt::format("kickstart : {} ; bootstrap : {}", kicked.error(), loaded.error())));
}

// Bypasses run_inner: stderr is discarded instead of quoted in the error, and the output is
// limited to 4096 bytes.
std::expected<std::string, common::Error> Launchctl::version(const fs::path& executable, const fs::path& home) {
    const std::string shown = common::text::utf8_lossy(executable.native());
    common::process::Spec invocation{.program = executable.native(), .args = {"version"}};
    invocation.env["KESTRUNE_AGENTS_HOME"] = home.native();
    invocation.in = common::process::Stdio::Null;
    invocation.out = common::process::Stdio::Pipe;
    invocation.err = common::process::Stdio::Null;
    auto done = common::process::run(std::move(invocation), timing_.version_limit, {}, 4096);
    if (!done) return std::unexpected(common::Error::io(fmt::format("{} version : {}", shown, done.error())));
    if (done->timed_out) return std::unexpected(common::Error::io(fmt::format("{} version ne répond pas (délai dépassé)", shown)));
    const bool ok = done->status == 0 && done->signal == 0;
    log::info(TARGET, "kestrune-dudove version lancé", {{"ok", ok}});
    if (!ok) return std::unexpected(common::Error::io(fmt::format("{} version a échoué ({})", shown, exit_text(done->status, done->signal))));
    // Output that is not UTF-8 still counts as success, with an empty text, so a caller must read
    // empty as an unknown version. Valid output is returned untrimmed, line break included.
    if (!common::text::is_valid_utf8(done->out)) return std::string();
    return done->out;
}

} // namespace app::link::service
