#include "chief/looks.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stop_token>

#include <fmt/format.h>

#include "chief/mail.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace dudove::chief::mail {

namespace {

namespace log = common::log;

// The child's whole environment: nothing of ours reaches it, and no PATH of ours picks its program.
constexpr std::string_view LOOK_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// Reads until the end of the stream or `cap` bytes; a read error keeps what came before. The
// pipe closes as soon as reading stops, so a command that keeps writing meets a closed pipe.
std::string read_capped(common::UniqueFd fd, std::size_t cap) {
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    return out;
}

} // namespace

std::vector<LookCommand> platform_looks() {
#ifdef __APPLE__
    return {{"disque", "df", {"-h"}},
            {"processus", "ps", {"-eo", "pid,pcpu,pmem,comm"}},
            {"memoire", "vm_stat", {}},
            {"services", "launchctl", {"list"}}};
#else
    return {{"disque", "df", {"-h"}},
            {"processus", "ps", {"-eo", "pid,pcpu,pmem,comm"}},
            {"memoire", "free", {"-h"}},
            {"services", "systemctl", {"list-units", "--type=service", "--state=running", "--no-pager"}}};
#endif
}

std::expected<std::string, common::Error> look(std::string_view kind, const Looks& looks) {
    const auto command = std::find_if(looks.commands.begin(), looks.commands.end(),
                                      [&](const LookCommand& c) { return c.kind == kind; });
    if (std::find(LOOK_KINDS.begin(), LOOK_KINDS.end(), kind) == LOOK_KINDS.end() || command == looks.commands.end())
        return std::unexpected(common::Error::invalid(look_refusal()));

    common::process::Spec launch;
    launch.program = command->program;
    launch.args = command->args;
    launch.clear_env = true;
    launch.env = {{"PATH", std::string(LOOK_PATH)}};
    launch.in = common::process::Stdio::Null;
    launch.out = common::process::Stdio::Pipe;
    launch.err = common::process::Stdio::Null;
    launch.new_process_group = true; // the limit ends whatever the command started too
    auto child = common::process::spawn(launch);
    if (!child) return std::unexpected(common::Error::io(fmt::format("regard non lancé : {}", child.error())));
    if (!child->stdout_pipe()) {
        child->end_group(std::chrono::milliseconds(0));
        return std::unexpected(common::Error::io("sortie absente"));
    }

    std::string bytes;
    auto reader = common::spawn_owned("dudove-look", [fd = std::move(child->stdout_pipe()), &bytes,
                                                      cap = looks.read_cap](std::stop_token) mutable {
        bytes = read_capped(std::move(fd), cap);
    });
    if (!reader) {
        child->end_group(std::chrono::milliseconds(0));
        return std::unexpected(common::Error::io(fmt::format("regard non lancé : {}", reader.error())));
    }
    // Waits on the child's pidfd; at the limit its whole group is killed, and reaped either way.
    if (child->end_group(looks.limit) == 128 + SIGKILL)
        log::warn("chief: regard trop long, arrêté", {{"what", kind}});
    reader->join();

    const std::string text = common::text::utf8_lossy(bytes);
    log::info("chief: regard en lecture seule", {{"what", kind}, {"bytes", bytes.size()}});
    return common::redact::redact(common::text::take_scalars(text, looks.answer_chars));
}

} // namespace dudove::chief::mail
