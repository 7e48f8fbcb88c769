#include "link/tunnel.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "link/remote_info.hpp"

namespace app::link {

namespace {

constexpr std::string_view TUNNEL_LOG = "kestrune::agents";
constexpr std::size_t STDERR_KEPT = 8192;
constexpr int ATTEMPTS = 3;

struct StderrBuffer {
    std::mutex mu;
    std::string text;
};

// Keeps the last 8 KiB, starting on a character boundary.
void keep_tail(std::string& text) {
    if (text.size() <= STDERR_KEPT) return;
    std::size_t cut = text.size() - STDERR_KEPT;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

class SshForward final : public Forward {
public:
    SshForward(common::process::Child child, std::shared_ptr<StderrBuffer> buffer, std::chrono::milliseconds pause)
        : child_(std::move(child)), buffer_(std::move(buffer)), pause_(pause) {}
    ~SshForward() override { stop(); }

    void set_drain(std::jthread drain) { drain_ = std::move(drain); }

    bool alive() override {
        if (reaped_) return false;
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == 0) return true;
        const pid_t pid = child_.pid();
        kill_group_and_reap();
        log::debug(TUNNEL_LOG, "processus du tunnel SSH terminé, groupe nettoyé", {{"pid", pid}});
        return false;
    }

    void stop() override {
        if (reaped_) return;
        const pid_t pid = child_.pid();
        kill_group_and_reap();
        log::debug(TUNNEL_LOG, "processus du tunnel SSH arrêté", {{"pid", pid}});
    }

    std::string stderr_text() override {
        std::this_thread::sleep_for(pause_);
        std::lock_guard lock(buffer_->mu);
        return std::string(common::text::trim(buffer_->text));
    }

private:
    // The whole group: a ProxyCommand child outlives a kill of ssh alone.
    void kill_group_and_reap() {
        if (reaped_) return;
        child_.kill_group(SIGKILL);
        child_.kill(SIGKILL);
        child_.wait();
        reaped_ = true;
    }

    common::process::Child child_;
    std::shared_ptr<StderrBuffer> buffer_;
    std::chrono::milliseconds pause_;
    bool reaped_ = false;
    std::jthread drain_; // last: joined before the rest goes
};

void drain(common::UniqueFd fd, std::shared_ptr<StderrBuffer> buffer, std::stop_token stop) {
    char chunk[4096];
    while (!stop.stop_requested()) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(buffer->mu);
        buffer->text += common::text::utf8_lossy(std::string_view(chunk, static_cast<std::size_t>(n)));
        keep_tail(buffer->text);
    }
}

std::expected<std::uint16_t, std::string> free_local_port() {
    common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return std::unexpected(fmt::format("port local : {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(fmt::format("port local : {}", std::strerror(errno)));
    return ntohs(addr.sin_port);
}

} // namespace

bool local_port_taken(std::string_view text) {
    return text.find("Address already in use") != std::string_view::npos ||
           text.find("cannot listen to port") != std::string_view::npos ||
           text.find("Could not request local forwarding") != std::string_view::npos;
}

std::vector<std::string> SshForwarder::args(const machines::Machine& machine, std::uint16_t local_port,
                                            std::uint16_t remote_port) {
    std::vector<std::string> args{"-N", "-o", "ExitOnForwardFailure=yes", "-o", "ControlMaster=no",
                                  "-o", "ControlPath=none", "-o", "PermitLocalCommand=no"};
    for (std::string& o : ssh::common_opts(machine)) args.push_back(std::move(o));
    args.push_back("-L");
    args.push_back(fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, remote_port));
    args.push_back("--");
    args.push_back(machine.ssh_host);
    return args;
}

std::expected<std::unique_ptr<Forward>, common::Error> SshForwarder::open(const machines::Machine& machine,
                                                                          std::uint16_t local_port,
                                                                          std::uint16_t remote_port) {
    common::process::Spec invocation;
    invocation.program = "ssh";
    invocation.args = args(machine, local_port, remote_port);
    invocation.in = common::process::Stdio::Null;
    invocation.out = common::process::Stdio::Null;
    invocation.err = common::process::Stdio::Pipe;
    invocation.new_process_group = true;
    auto child = common::process::spawn(invocation);
    if (!child) return std::unexpected(common::Error::io(fmt::format("ssh : {}", child.error())));
    const pid_t pid = child->pid();
    common::UniqueFd err = std::move(child->stderr_pipe());
    auto buffer = std::make_shared<StderrBuffer>();
    auto forward = std::make_unique<SshForward>(std::move(*child), buffer, stderr_pause_);
    auto thread = common::spawn_owned("kestrune-tunnel-stderr",
                                      [fd = std::move(err), buffer](std::stop_token st) mutable {
                                          drain(std::move(fd), std::move(buffer), st);
                                      });
    if (thread) forward->set_drain(std::move(*thread));
    log::info(TUNNEL_LOG, "tunnel SSH lancé",
              {{"machine", machine.id}, {"local", local_port}, {"remote", remote_port}, {"pid", pid}});
    return forward;
}

Tunnels::Tunnels(std::shared_ptr<ssh::Runner> runner, std::shared_ptr<Forwarder> forwarder, Timing timing,
                 const common::Clock& clock)
    : runner_(std::move(runner)), forwarder_(std::move(forwarder)), timing_(timing), clock_(clock) {}

Tunnels::~Tunnels() { close_all(); }

std::shared_ptr<std::mutex> Tunnels::machine_lock(const std::string& id) {
    std::lock_guard lock(locks_mu_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

Tunnels::Ready Tunnels::ready(const std::string& id) {
    std::unique_ptr<Forward> dead;
    {
        std::lock_guard lock(state_mu_);
        if (auto it = state_.open.find(id); it != state_.open.end()) {
            if (it->second.forward->alive()) return {it->second.link, std::nullopt};
            dead = std::move(it->second.forward);
            state_.open.erase(it);
        }
    }
    if (dead) {
        log::warn(TUNNEL_LOG, "tunnel SSH coupé — sera rouvert", {{"machine", id}});
        dead->stop();
        dead.reset();
    }
    std::lock_guard lock(state_mu_);
    if (auto it = state_.failures.find(id); it != state_.failures.end()) {
        if (clock_.steady_now() - it->second.first < timing_.failure_memory) {
            log::debug(TUNNEL_LOG, "ouverture du tunnel : échec récent réutilisé", {{"machine", id}});
            return {std::nullopt, it->second.second};
        }
        state_.failures.erase(it);
    }
    return {};
}

bool Tunnels::cancelled(const std::string& id, std::uint64_t generation) {
    std::lock_guard lock(state_mu_);
    const auto it = state_.generations.find(id);
    return state_.closing || (it == state_.generations.end() ? 0 : it->second) != generation;
}

std::expected<LinkInfo, LinkError> Tunnels::link(const machines::Machine& machine) {
    const std::string& id = machine.id;
    auto first = ready(id);
    if (first.link) return *first.link;
    if (first.failure) return std::unexpected(*first.failure);
    const auto lock = machine_lock(id);
    std::lock_guard opening(*lock);
    auto again = ready(id);
    if (again.link) return *again.link;
    if (again.failure) return std::unexpected(*again.failure);
    std::uint64_t generation;
    {
        std::lock_guard guard(state_mu_);
        if (state_.closing) return std::unexpected(LinkError::down("tunnels fermés (l'app quitte)"));
        const auto it = state_.generations.find(id);
        generation = it == state_.generations.end() ? 0 : it->second;
    }
    auto opened = open_tunnel(machine, generation);
    if (!opened) {
        std::lock_guard guard(state_mu_);
        const auto it = state_.generations.find(id);
        if ((it == state_.generations.end() ? 0 : it->second) == generation)
            state_.failures[id] = {clock_.steady_now(), opened.error()};
    }
    return opened;
}

std::expected<LinkInfo, LinkError> Tunnels::open_tunnel(const machines::Machine& machine, std::uint64_t generation) {
    const std::string& id = machine.id;
    auto info = remote_info::read_info(*runner_, machine, timing_.info_limit_s);
    if (!info) return std::unexpected(info.error());

    std::string failure;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        auto local = free_local_port();
        if (!local) return std::unexpected(LinkError::down(local.error()));
        auto forward = forwarder_->open(machine, *local, info->port);
        if (!forward) return std::unexpected(LinkError::down(std::move(forward.error().text)));
        bool retry = false;
        std::optional<std::string> version;
        const auto deadline = std::chrono::steady_clock::now() + timing_.identity_wait;
        for (;;) {
            if (cancelled(id, generation)) {
                (*forward)->stop();
                return std::unexpected(LinkError::down("tunnel fermé pendant son ouverture"));
            }
            if ((*forward)->alive()) {
                auto proved = verify_hello(*local, info->port, info->token, timing_.hello_limit);
                if (proved) {
                    version = std::move(*proved);
                    break;
                }
                if (proved.error().kind == common::ErrorKind::forbidden) {
                    (*forward)->stop();
                    return std::unexpected(LinkError::down(proved.error().text));
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    (*forward)->stop();
                    return std::unexpected(LinkError::down(fmt::format("dudove du VPS injoignable par le tunnel : {}", proved.error())));
                }
                std::this_thread::sleep_for(timing_.identity_pause);
                continue;
            }
            const std::string err = (*forward)->stderr_text();
            (*forward)->stop();
            const bool taken = local_port_taken(err);
            log::warn(TUNNEL_LOG, "tunnel SSH fermé aussitôt", {{"machine", id}, {"local", *local}, {"port_taken", taken}});
            if (taken) {
                failure = fmt::format("tunnel SSH vers {} fermé aussitôt : port local {} déjà pris", machine.ssh_host, *local);
                retry = true;
            } else {
                const std::string detail =
                    err.empty() ? std::string("port pris, hôte injoignable ou clé refusée")
                                : ssh::failure_message("ssh", machine.ssh_host, ssh::Output{"", err, 255});
                return std::unexpected(LinkError::down(fmt::format("tunnel SSH vers {} fermé aussitôt ({})", machine.ssh_host, detail)));
            }
            break;
        }
        if (retry) {
            if (attempt < ATTEMPTS)
                log::warn(TUNNEL_LOG, "port local pris sous ssh — nouvel essai sur un port neuf",
                          {{"machine", id}, {"local", *local}, {"attempt", attempt}});
            continue;
        }
        LinkInfo link = LinkInfo::verified_tunnel(*local, info->port, info->token,
                                                  version->empty() ? info->version : *version);
        std::unique_ptr<Forward> replaced;
        {
            std::lock_guard guard(state_mu_);
            const auto it = state_.generations.find(id);
            if (state_.closing || (it == state_.generations.end() ? 0 : it->second) != generation) {
                (*forward)->stop();
                log::info(TUNNEL_LOG, "tunnel fermé pendant son ouverture : arrêté aussitôt", {{"machine", id}});
                return std::unexpected(LinkError::down("tunnel fermé pendant son ouverture"));
            }
            state_.failures.erase(id);
            if (auto old = state_.open.find(id); old != state_.open.end()) replaced = std::move(old->second.forward);
            state_.open[id] = Open{link, std::move(*forward)};
            log::info(TUNNEL_LOG, "tunnel SSH ouvert, identité d'dudove prouvée",
                      {{"machine", id}, {"local", link.port}, {"remote", link.host_port}, {"version", link.version}});
        }
        return link;
    }
    return std::unexpected(LinkError::down(failure));
}

bool Tunnels::invalidate(const std::string& id, std::uint64_t serial) {
    {
        std::lock_guard lock(state_mu_);
        const auto it = state_.open.find(id);
        if (it == state_.open.end() || it->second.link.serial != serial) {
            log::debug(TUNNEL_LOG, "perte signalée sur un ancien tunnel — tunnel actuel gardé", {{"machine", id}});
            return false;
        }
    }
    std::unique_ptr<Forward> removed;
    {
        std::lock_guard lock(state_mu_);
        const auto it = state_.open.find(id);
        if (it == state_.open.end() || it->second.link.serial != serial) return false;
        ++state_.generations[id];
        state_.failures.erase(id);
        removed = std::move(it->second.forward);
        state_.open.erase(it);
    }
    removed->stop();
    log::info(TUNNEL_LOG, "tunnel SSH fermé", {{"machine", id}, {"why", "invalidé (erreur de transport ou 401)"}});
    return true;
}

bool Tunnels::close(const std::string& id) {
    std::unique_ptr<Forward> removed;
    {
        std::lock_guard lock(state_mu_);
        ++state_.generations[id];
        state_.failures.erase(id);
        if (auto it = state_.open.find(id); it != state_.open.end()) {
            removed = std::move(it->second.forward);
            state_.open.erase(it);
        }
    }
    if (!removed) return false;
    removed->stop();
    log::info(TUNNEL_LOG, "tunnel SSH fermé", {{"machine", id}, {"why", "fermeture"}});
    return true;
}

void Tunnels::close_all() {
    std::map<std::string, Open> taken;
    {
        std::lock_guard lock(state_mu_);
        state_.closing = true;
        for (auto& [id, open] : state_.open) ++state_.generations[id];
        taken.swap(state_.open);
    }
    for (auto& [id, open] : taken) {
        open.forward->stop();
        log::info(TUNNEL_LOG, "tunnel SSH fermé (sortie)", {{"machine", id}});
    }
}

} // namespace app::link
