#include "link/ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app::link::ssh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::size_t CHUNK = 8192;

class Tracked {
public:
    Tracked(Children& children, pid_t pid, std::string program) : children_(children), pid_(pid) {
        std::lock_guard lock(children_.mu);
        children_.running.emplace(pid, std::move(program));
    }
    ~Tracked() { release(); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    void release() {
        if (pid_ <= 0) return;
        std::lock_guard lock(children_.mu);
        children_.running.erase(pid_);
        pid_ = -1;
    }

private:
    Children& children_;
    pid_t pid_;
};

// Ended, without reaping it: the pid stays ours until Child reaps it.
bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

struct Capture {
    common::UniqueFd fd;
    std::string bytes;
    bool open() const { return fd.get() >= 0; }
};

// Reads what is there; the bytes past the cap are read and dropped so the child never blocks.
void drain(Capture& c) {
    char buf[CHUNK];
    for (;;) {
        const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = MAX_CAPTURE - std::min(MAX_CAPTURE, c.bytes.size());
            c.bytes.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.fd.reset(); // end of stream or a read error
        return;
    }
}

// Waits up to `wait` for output on the open captures and reads it.
void pump(Capture& out, Capture& err, std::chrono::milliseconds wait) {
    pollfd fds[2];
    Capture* caps[2];
    nfds_t n = 0;
    for (Capture* c : {&out, &err})
        if (c->open()) {
            fds[n] = {c->fd.get(), POLLIN, 0};
            caps[n++] = c;
        }
    if (n == 0) {
        if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
        return;
    }
    if (::poll(fds, n, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) return;
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents) drain(*caps[i]);
}

void nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

std::string system_text(int err) { return std::strerror(err); }

} // namespace

std::expected<Output, common::Error> RealRunner::run(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    common::process::Spec invocation;
    invocation.program = program;
    invocation.args = args;
    invocation.in = common::process::Stdio::Null;
    invocation.new_process_group = true;
    auto child = common::process::spawn(invocation);
    if (!child) return std::unexpected(common::Error::io(fmt::format("{} : {}", program, child.error())));
    Tracked tracked(*children_, child->pid(), program);
    Capture out{std::move(child->stdout_pipe()), {}}, err{std::move(child->stderr_pipe()), {}};
    for (Capture* c : {&out, &err})
        if (c->open()) nonblocking(c->fd.get());

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        if (ended(child->pid())) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            {
                // Under the table's lock: the exit cleanup cannot signal the pid once it is reaped.
                std::lock_guard lock(children_->mu);
                child->kill_group(SIGKILL);
                child->kill(SIGKILL);
            }
            log::warn(TARGET, "commande tuée : délai dépassé", {{"program", program}});
            timed_out = true;
            break;
        }
        pump(out, err, std::min<std::chrono::milliseconds>(
                           50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms));
    }
    tracked.release();
    child->wait();

    // What a grandchild still holding a pipe open has not closed within 2 s is left unread.
    const auto collect_until = std::chrono::steady_clock::now() + 2s;
    while ((out.open() || err.open()) && std::chrono::steady_clock::now() < collect_until)
        pump(out, err, std::chrono::duration_cast<std::chrono::milliseconds>(collect_until - std::chrono::steady_clock::now()) + 1ms);

    if (timed_out)
        return std::unexpected(common::Error::upstream(fmt::format(
            "{} : délai dépassé ({} s)", program, std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    Output result;
    result.stdout_text = common::text::utf8_lossy(out.bytes);
    result.stderr_text = common::text::utf8_lossy(err.bytes);
    if (!child->signalled()) result.code = child->wait();
    return result;
}

std::vector<std::string> common_opts(const machines::Machine& machine) {
    std::vector<std::string> opts{"-o", "BatchMode=yes",        "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10",
                                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
    if (machine.identity_file) {
        opts.insert(opts.end(), {"-i", *machine.identity_file, "-o", "IdentitiesOnly=yes"});
    }
    return opts;
}

std::string sh_quote(std::string_view word) {
    bool plain = !word.empty() && word[0] != '=';
    for (char c : word) plain = plain && safe_char(c);
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> ssh_args(const machines::Machine& machine, const RemoteCmd& cmd) {
    std::vector<std::string> args = common_opts(machine);
    args.push_back("--");
    args.push_back(machine.ssh_host);
    if (const auto* script = std::get_if<RemoteCmd::Script>(&cmd.form)) {
        args.push_back("sh -c " + sh_quote(script->text));
    } else {
        std::string line;
        for (const std::string& w : std::get<RemoteCmd::Argv>(cmd.form).words) {
            if (!line.empty()) line += ' ';
            line += sh_quote(w);
        }
        args.push_back(std::move(line));
    }
    return args;
}

RemoteCmd as_root(RemoteCmd cmd, bool login_is_root) {
    if (login_is_root) return cmd;
    if (auto* script = std::get_if<RemoteCmd::Script>(&cmd.form))
        return RemoteCmd::argv({"sudo", "-n", "sh", "-c", std::move(script->text)});
    auto words = std::move(std::get<RemoteCmd::Argv>(cmd.form).words);
    words.insert(words.begin(), {"sudo", "-n"});
    return RemoteCmd::argv(std::move(words));
}

std::string failure_message(std::string_view program, std::string_view ssh_host, const Output& output) {
    const std::string_view trimmed = common::text::trim(output.stderr_text);
    const std::string tail(common::text::last_scalars(trimmed, 400));
    const auto has = [&](std::string_view s) { return trimmed.find(s) != std::string_view::npos; };
    if (has("REMOTE HOST IDENTIFICATION HAS CHANGED") || (has("Host key for ") && has(" has changed"))) {
        log::warn(TARGET, "clé d'hôte CHANGÉE : refusée par OpenSSH", {{"program", program}});
        std::string hint;
        for (std::string_view line : common::text::split(trimmed, '\n')) {
            line = common::text::trim(line);
            if (!line.starts_with("ssh-keygen ") || line.find(" -R ") == std::string_view::npos) continue;
            std::string printable;
            for (char c : line)
                if (c >= ' ' && c <= '~') printable += c;
            hint = fmt::format(" : « {} »", printable.substr(0, 300));
            break;
        }
        return fmt::format("la clé du serveur a changé — vérifie l'empreinte auprès de ton hébergeur avant toute chose ; "
                           "seulement si ce changement est attendu, retire l'ancienne clé avec la commande ssh-keygen "
                           "donnée par OpenSSH dans son message{}, puis connecte-toi une fois avec « ssh {} » — {}",
                           hint, ssh_host, tail);
    }
    if (has("Host key verification failed") || has("host key is known for"))
        return fmt::format("clé d'hôte de {} inconnue ou changée : connecte-toi une fois dans un terminal avec « ssh {} » "
                           "pour vérifier et accepter sa clé, puis réessaie — {}",
                           ssh_host, ssh_host, tail);
    if (program == "ssh" && output.code == 255)
        return fmt::format("ssh n'a pas pu joindre {} (connexion ou authentification, code 255) — {}", ssh_host, tail);
    return fmt::format("{} {} : la commande a échoué (code {}) — {}", program, ssh_host,
                       output.code ? std::to_string(*output.code) : std::string("signal"), tail);
}

std::expected<Output, common::Error> run_remote_raw(Runner& runner, const machines::Machine& machine,
                                                    const RemoteCmd& cmd, std::uint64_t limit_s) {
    const auto args = ssh_args(machine, cmd);
    log::info(TARGET, "ssh : commande distante", {{"machine", machine.id}});
    return runner.run("ssh", args, std::chrono::seconds(limit_s));
}

std::size_t Children::kill_all() {
    std::size_t count = 0;
    {
        std::lock_guard lock(mu);
        for (const auto& [pid, name] : running) {
            ::kill(-pid, SIGKILL);
            ++count;
        }
    }
    if (count > 0) log::info(TARGET, "sortie de l'app : commandes ssh en cours tuées", {{"count", std::to_string(count)}});
    return count;
}

std::size_t Children::size() {
    std::lock_guard lock(mu);
    return running.size();
}

fs::path unique_tmp(const fs::path& target) {
    static std::atomic<std::uint64_t> NEXT{0};
    const std::uint64_t n = NEXT.fetch_add(1);
    const std::string name = common::text::utf8_lossy(target.filename().native());
    return target.parent_path() / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), n);
}

std::expected<void, common::Error> install_local_file(const fs::path& source, const fs::path& destination,
                                                      std::uint32_t mode) {
    const fs::path parent = destination.parent_path();
    if (parent.empty()) return std::unexpected(common::Error::invalid("destination sans dossier"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("{} : {}", common::text::utf8_lossy(parent.native()), ec.message())));

    const std::string shown = common::text::utf8_lossy(destination.native());
    auto bytes = common::file::read(source);
    if (!bytes) return std::unexpected(common::Error::io(fmt::format("copie vers {} : {}", shown, system_text(bytes.error()))));
    // The one atomic writer creates its temporary exclusively with the mode, so a leftover of an
    // earlier process is stepped over, never written into.
    auto written = common::file::write_atomic(destination, *bytes, {.mode = static_cast<mode_t>(mode & 07777)});
    if (!written)
        return std::unexpected(common::Error::io(fmt::format("copie vers {} : {}", shown, system_text(written.error().err))));
    return {};
}

std::expected<std::string, common::Error> sha256_file(const fs::path& path) {
    const std::string shown = common::text::utf8_lossy(path.native());
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(common::Error::unreadable(fmt::format("{} : {}", shown, system_text(errno))));
    common::crypto::Sha256 hash;
    std::string buf(65536, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::Error::unreadable(fmt::format("{} : {}", shown, system_text(errno))));
        }
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return common::crypto::hex(hash.finish());
}

} // namespace app::link::ssh
