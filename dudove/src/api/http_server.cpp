#include "api/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "api/http_io.hpp"

namespace dudove::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True when the bytes waiting on the socket already end a request head: such a connection waits
// on its thread, not on its client, and keeps its place.
bool holds_whole_head(int fd) {
    std::array<char, 16 * 1024> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    return std::string_view(buf.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// One thread's wait on the listeners: its own epoll set, holding the listeners with
// EPOLLEXCLUSIVE so that a new connection wakes one waiting thread rather than every one, and the
// stop eventfd, which wakes them all. Among the threads waiting, the one whose set was made first
// is woken: the oldest connection threads take the load and the youngest idle ones end.
class Waiter {
public:
    static constexpr std::uint32_t WAKE = UINT32_MAX;

    // Nothing when the system refuses an epoll set.
    static std::optional<Waiter> make(const std::vector<common::UniqueFd>& listeners, int wake) {
        Waiter w;
        w.epoll_ = common::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!w.epoll_) return std::nullopt;
        for (std::uint32_t i = 0; i < listeners.size(); ++i)
            if (!w.hold(listeners[i].get(), i)) return std::nullopt;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = WAKE;
        if (::epoll_ctl(w.epoll_.get(), EPOLL_CTL_ADD, wake, &ev) != 0) return std::nullopt;
        return w;
    }

    // The listeners found ready within `wait` (by index), or the system's error number: ETIMEDOUT
    // when none was, ECANCELED once the server stops.
    struct Ready {
        std::array<std::uint32_t, 2> at{};
        std::size_t n = 0;
    };
    std::expected<Ready, int> wait(milliseconds wait) const {
        std::array<epoll_event, 3> evs{};
        const int n = ::epoll_wait(epoll_.get(), evs.data(), static_cast<int>(evs.size()), static_cast<int>(wait.count()));
        if (n < 0) return std::unexpected(errno);
        Ready ready;
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u32 == WAKE) return std::unexpected(ECANCELED);
            if (ready.n < ready.at.size()) ready.at[ready.n++] = evs[i].data.u32;
        }
        if (ready.n == 0) return std::unexpected(ETIMEDOUT);
        return ready;
    }

    // Moves this set to the back of the wake order (EPOLLEXCLUSIVE cannot be modified, only
    // added again). Another thread may do it while the owner waits on the set. False when the
    // system refused: the set then misses a listener.
    bool requeue(const std::vector<common::UniqueFd>& listeners) const {
        bool ok = true;
        for (std::uint32_t i = 0; i < listeners.size(); ++i) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listeners[i].get(), nullptr);
            ok &= hold(listeners[i].get(), i);
        }
        return ok;
    }

private:
    Waiter() = default;

    bool hold(int listener, std::uint32_t index) const {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u32 = index;
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener, &ev) == 0;
    }

    common::UniqueFd epoll_;
};

// The listening sockets, the live connections and the connection threads. Each connection has a
// thread of its own for its whole life. A thread that has finished its connection takes the next
// one from the listeners itself for a second before it ends, so that under load connections are
// not handed from thread to thread. Every thread belongs to one group: finished ones are joined
// as new ones start, all of them when the server stops.
class Server {
public:
    Server(std::shared_ptr<const Endpoint> ep, std::shared_ptr<const Auth> auth, std::vector<common::UniqueFd> listeners,
           common::UniqueFd wake)
        : ep_(std::move(ep)), auth_(std::move(auth)), listeners_(std::move(listeners)), wake_(std::move(wake)) {}

    // The accept thread: its loop until stop(); then, whatever ended the loop, every connection is
    // cut and its thread joined.
    void run() {
        common::run_guarded("api-accept", [this] { accept_loop(); });
        close_all();
        std::lock_guard lock(done_mu_);
        done_ = true;
        done_cv_.notify_all();
    }

    // The accept thread's epoll set, made before its thread starts so that it is held from the
    // moment the server answers.
    void prepare() { first_waiter_ = Waiter::make(listeners_, wake_.get()); }

    bool wait_stopped(milliseconds limit) {
        std::unique_lock lock(done_mu_);
        return done_cv_.wait_for(lock, limit, [&] { return done_; });
    }

    void stop() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one); // stays readable: every waiter sees it
    }

private:
    static constexpr milliseconds LINGER{1'000};
    static constexpr milliseconds GRACE{2};
    // Connections a thread takes in a row before it gives its turn to a rested one.
    static constexpr std::size_t IN_A_ROW = 16;

    // Threads that take connections from the listeners: every connection thread but those held by
    // an event stream, which wait on the bus rather than compete for the cores.
    std::size_t in_rotation() const {
        const std::size_t streams = ep_->slots->event_streams.load(std::memory_order_relaxed);
        const std::size_t alive = alive_.load(std::memory_order_relaxed);
        return alive > streams ? alive - streams : 0;
    }
    // A quarter of the cores' threads in rotation: a thread that finds no connection waiting
    // sleeps, and waking it costs as much as the request it then serves, so few threads that find
    // the next connection waiting serve at an event loop's cost. Slow requests still get threads of
    // their own: one more starts whenever none took a connection for GRACE.
    bool saturated() const { return in_rotation() >= rotation_; }

    // The accept thread's set, replaced by that thread alone; others requeue it under the lock.
    void set_accept_waiter(std::optional<Waiter> waiter) {
        std::lock_guard lock(accept_mu_);
        accept_waiter_ = std::move(waiter);
    }

    void accept_loop() {
        std::optional<Clock::time_point> last_logged;
        set_accept_waiter(std::move(first_waiter_));
        const std::optional<Waiter>& waiter = accept_waiter_;
        for (;;) {
            if (!waiter || accept_set_lost_.exchange(false, std::memory_order_relaxed)) {
                // Without an epoll set of its own the accept thread tries again a little later.
                if (!waiter && pause(milliseconds(100))) break;
                set_accept_waiter(Waiter::make(listeners_, wake_.get()));
                continue;
            }
            auto ready = waiter->wait(LINGER);
            if (ready && saturated()) {
                // Every thread is at work: the queued connections go to the first of them that
                // finishes, which then takes them without sleeping, as a worker of an event loop
                // would. A new thread only when none of them took a connection for GRACE: they
                // are held by slow requests.
                const std::uint64_t before = accepted_.load(std::memory_order_relaxed);
                set_accept_waiter(std::nullopt); // out of the wake order while it waits
                if (pause(GRACE)) break;
                set_accept_waiter(Waiter::make(listeners_, wake_.get()));
                if (!waiter || accepted_.load(std::memory_order_relaxed) != before) continue;
                ready = waiter->wait(milliseconds(0));
            }
            auto conn = ready ? accept_from(*ready) : std::unexpected(ready.error());
            if (!conn) {
                if (conn.error() == ECANCELED) break;
                const int e = conn.error();
                if (e == ETIMEDOUT || e == EAGAIN || e == EINTR || e == ECONNABORTED) continue;
                const auto now = Clock::now();
                if (!last_logged || now - *last_logged >= std::chrono::seconds(1)) {
                    common::log::warn("accept échoué", {{"error", common::errno_text(conn.error())}});
                    last_logged = now;
                }
                if (pause(milliseconds(100))) break;
                continue;
            }
            if (auto admitted = admit(std::move(*conn))) {
                start(std::move(*admitted));
                // The accept thread stays behind every connection thread in the wake order, so
                // that a connection goes to an idle thread before it makes a new one.
                if (auto again = Waiter::make(listeners_, wake_.get())) set_accept_waiter(std::move(again));
            }
        }
    }

    // A live connection as the server sees it: its socket, closed only once the entry has left the
    // list (so that the server never cuts a descriptor number already given to another
    // connection), and its place while it is parked. `mu` guards `parked`; the server's lock,
    // when both are held, is taken first.
    struct Live {
        std::uint64_t id = 0;
        common::UniqueFd socket;
        std::mutex mu;
        std::optional<Slot> parked;
    };

    using LiveAt = std::list<Live>::iterator; // stays valid while the entry moves between lists

    struct Admitted {
        LiveAt live;
    };

    class Ticket final : public Parking {
    public:
        Ticket(Server& server, Live& live) : server_(server), live_(live) {}
        void park(Slot slot) override {
            std::lock_guard lock(live_.mu);
            live_.parked = std::move(slot);
        }
        std::optional<Slot> unpark() override {
            std::lock_guard lock(live_.mu);
            return std::exchange(live_.parked, std::nullopt);
        }
        std::optional<Slot> claim() override {
            std::lock_guard lock(server_.mu_);
            return server_.claim_locked(&live_);
        }

    private:
        Server& server_;
        Live& live_;
    };

    // True when stop() was asked during the pause.
    bool pause(milliseconds how_long) {
        pollfd p{wake_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(how_long.count())) > 0;
    }

    // The next connection from either listener, waiting at most `wait`: ETIMEDOUT when none came,
    // EAGAIN when another thread took it, ECANCELED once the server stops.
    std::expected<common::UniqueFd, int> accept_one(const Waiter& waiter, milliseconds wait) {
        auto ready = waiter.wait(wait);
        if (!ready) return std::unexpected(ready.error());
        return accept_from(*ready);
    }

    std::expected<common::UniqueFd, int> accept_from(Waiter::Ready ready) {
        // Take turns between the listeners so that a flood on one does not starve the other.
        if (ready.n > 1 && turn_.fetch_add(1, std::memory_order_relaxed) % 2) std::swap(ready.at[0], ready.at[1]);
        for (std::size_t k = 0; k < ready.n; ++k) {
            const std::uint32_t i = ready.at[k];
            const int fd = ::accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                accepted_.fetch_add(1, std::memory_order_relaxed);
                return common::UniqueFd(fd);
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
        }
        return std::unexpected(EAGAIN); // another thread took it first
    }

    // The connection, its place parked, or nothing once it was turned away. At the cap, the place
    // of the connection that has waited longest on its client goes to the newcomer, and that one
    // is cut: its thread wakes up (or starts), answers the bare 503 and ends.
    std::optional<Admitted> admit(common::UniqueFd conn) {
        // The usual case takes a free place without the server's lock.
        auto slot = Slot::take(ep_->slots->open_connections, Slots::max_connections);
        if (!slot) {
            std::lock_guard lock(mu_);
            slot = claim_locked(nullptr);
        }
        if (!slot) {
            turn_away(*ep_, conn.get());
            return std::nullopt;
        }
        // Built before the lock: only the link into the list is made under it.
        std::list<Live> node(1);
        const LiveAt at = node.begin();
        Live& live = *at;
        live.socket = std::move(conn);
        live.parked = std::move(slot);
        {
            std::lock_guard lock(mu_);
            if (!stopping_) {
                live.id = next_conn_++;
                live_.splice(live_.end(), node);
            }
        }
        if (!node.empty()) return std::nullopt; // stopping: closed with `node`
        return Admitted{at};
    }

    // A free place, or the place of the connection that has waited longest on an unfinished
    // head, which is cut. Under mu_.
    std::optional<Slot> claim_locked(const Live* except) {
        if (auto slot = Slot::take(ep_->slots->open_connections, Slots::max_connections)) return slot;
        for (Live& live : live_) { // in order of acceptance
            if (&live == except) continue;
            std::lock_guard lock(live.mu);
            if (!live.parked || holds_whole_head(live.socket.get())) continue;
            ::shutdown(live.socket.get(), SHUT_RD);
            return std::exchange(live.parked, std::nullopt);
        }
        return std::nullopt;
    }

    void forget(LiveAt gone) {
        std::list<Live> node; // its descriptor is closed outside the lock
        std::lock_guard lock(mu_);
        node.splice(node.end(), live_, gone);
    }

    void start(Admitted admitted) {
        auto waiter = Waiter::make(listeners_, wake_.get());
        const LiveAt live = admitted.live;
        auto held = std::make_shared<Admitted>(std::move(admitted));
        auto shared_waiter = std::make_shared<std::optional<Waiter>>(std::move(waiter));
        alive_.fetch_add(1, std::memory_order_relaxed);
        auto started = threads_.start(
            common::spawn_owned, "api-conn",
            // The accept thread joins every connection thread before it lets the server go.
            [this, held, shared_waiter](std::stop_token) {
                connections(std::move(*held), *shared_waiter);
                alive_.fetch_sub(1, std::memory_order_relaxed);
            },
            "serveur arrêté");
        if (!started) {
            // The connection dies with the failed thread: the socket is closed, the slot given back.
            alive_.fetch_sub(1, std::memory_order_relaxed);
            held.reset();
            forget(live);
            common::log::error("thread de connexion impossible", {{"error", started.error()}});
        }
    }

    // After IN_A_ROW connections in a row a thread goes to the back of the wake order, as nginx's
    // workers do, and a rested thread takes the next ones. Where idle cores sleep deeply (virtual
    // machines), the scheduler puts a thread that has rested on the core of the client that wakes
    // it, and later wake-ups stay there; a thread that never rests keeps a core of its own, and
    // every request then pays for waking two cores.
    void give_way(const Waiter& mine) {
        mine.requeue(listeners_); // a listener missed: the thread ends once idle for LINGER
        // The accept thread is now ahead of this one. While fewer threads take turns than the
        // rotation less one (so that a turn never finds the server saturated), it stays there and
        // starts one more; otherwise it goes behind again.
        if (waiting_.load(std::memory_order_relaxed) + 1 < taking_turns_) return;
        std::lock_guard lock(accept_mu_);
        if (accept_waiter_ && !accept_waiter_->requeue(listeners_))
            accept_set_lost_.store(true, std::memory_order_relaxed); // remade at its next wake
    }

    // A connection thread: its first connection, then the ones it takes while it lingers.
    void connections(Admitted a, const std::optional<Waiter>& waiter) {
        std::size_t in_a_row = 0;
        for (;;) {
            {
                Ticket ticket(*this, *a.live);
                common::run_guarded("api-conn", [&] { handle(*ep_, a.live->socket.get(), *auth_, ticket); });
            }
            forget(a.live);
            if (!waiter) return;
            if (++in_a_row == IN_A_ROW) {
                in_a_row = 0;
                give_way(*waiter);
            }
            std::optional<Admitted> next;
            while (!next) {
                auto accepted = accept_waiting(*waiter);
                if (!accepted) {
                    const int e = accepted.error();
                    if (e == EINTR || e == ECONNABORTED || e == EAGAIN) continue;
                    return; // idle for LINGER, stopping, or an accept error the accept thread reports
                }
                next = admit(std::move(*accepted));
            }
            a = std::move(*next);
        }
    }

    // accept_one for a connection thread, counted among the waiting ones meanwhile.
    std::expected<common::UniqueFd, int> accept_waiting(const Waiter& waiter) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        auto accepted = accept_one(waiter, LINGER);
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        return accepted;
    }

    void close_all() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (Live& live : live_) ::shutdown(live.socket.get(), SHUT_RDWR);
        }
        threads_.close();
    }

    std::shared_ptr<const Endpoint> ep_;
    std::shared_ptr<const Auth> auth_;
    std::vector<common::UniqueFd> listeners_; // non-blocking; 127.0.0.1, then [::1] when held
    common::UniqueFd wake_;                   // an eventfd, written once by stop()
    std::optional<Waiter> first_waiter_;
    std::mutex accept_mu_;
    std::optional<Waiter> accept_waiter_; // guarded by accept_mu_ but read unlocked by the accept thread
    std::atomic<bool> accept_set_lost_{false};
    std::atomic<std::size_t> turn_{0};
    std::atomic<std::size_t> alive_{0};   // connection threads started and not yet ended
    std::atomic<std::size_t> waiting_{0}; // connection threads waiting on the listeners
    std::atomic<std::uint64_t> accepted_{0};
    // Three at least, so that two of them take turns.
    const std::size_t rotation_ = std::max(3u, std::thread::hardware_concurrency() / 4 + 1);
    const std::size_t taking_turns_ = rotation_ - 1;

    std::mutex mu_;
    bool stopping_ = false;
    std::list<Live> live_; // in order of acceptance
    std::uint64_t next_conn_ = 0;
    common::ThreadGroup threads_;

    std::mutex done_mu_;
    std::condition_variable done_cv_;
    bool done_ = false; // the accept thread has joined every connection
};

} // namespace

// The count never passes the cap, not even for a moment: others read it as it stands.
std::optional<Slot> Slot::take(std::atomic<std::uint32_t>& counter, std::uint32_t cap) {
    std::uint32_t held = counter.load(std::memory_order_acquire);
    do {
        if (held >= cap) return std::nullopt;
    } while (!counter.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return Slot(counter);
}

void Slot::release() {
    if (auto* c = std::exchange(counter_, nullptr)) c->fetch_sub(1, std::memory_order_acq_rel);
}

namespace {

// A non-blocking listener on the loopback address of `family`, or the system's error number.
std::expected<common::UniqueFd, int> listen_loopback(int family, std::uint16_t port) {
    common::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
    return fd;
}

// The machine has no IPv6 loopback to hold.
bool no_ipv6(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT; }

} // namespace

std::expected<Serving, std::string> serve_endpoint(Endpoint endpoint, std::uint16_t port, std::string token) {
    // A client that leaves must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<common::UniqueFd> listeners;
    std::uint16_t bound = 0;
    // With a system-chosen port, a port whose [::1] side someone else holds is passed over.
    for (int attempt = 0;; ++attempt) {
        listeners.clear();
        auto v4 = listen_loopback(AF_INET, port);
        if (!v4) return std::unexpected(fmt::format("écoute 127.0.0.1:{}: {}", port, common::errno_text(v4.error())));
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(v4->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return std::unexpected(fmt::format("adresse: {}", common::errno_text(errno)));
        bound = ntohs(addr.sin_port);
        listeners.push_back(std::move(*v4));
        auto v6 = listen_loopback(AF_INET6, bound);
        if (v6) {
            listeners.push_back(std::move(*v6));
            break;
        }
        if (no_ipv6(v6.error())) break;
        if (port != 0 || attempt >= 16)
            return std::unexpected(fmt::format("écoute [::1]:{}: {}", bound, common::errno_text(v6.error())));
    }
    common::log::info("API à l'écoute sur 127.0.0.1", {{"port", bound}});
    if (listeners.size() > 1) common::log::info("API à l'écoute aussi sur [::1]", {{"port", bound}});

    common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(fmt::format("adresse: {}", common::errno_text(errno)));
    auto ep = std::make_shared<const Endpoint>(std::move(endpoint));
    auto auth = std::make_shared<const Auth>(Auth::make(token, bound));
    auto server = std::make_shared<Server>(ep, auth, std::move(listeners), std::move(wake));
    server->prepare();
    auto accept = common::spawn_owned("api-accept", [server](std::stop_token stop) {
        // The owner dropping the thread stops the server as stop() does.
        std::stop_callback on_stop(stop, [&server] { server->stop(); });
        server->run();
    });
    if (!accept) {
        // Without its accept thread the daemon has no API: it must not run on.
        common::log::error("thread d'écoute impossible", {{"error", accept.error()}});
        common::log::flush();
        std::_Exit(1);
    }
    return Serving{bound, std::move(*accept), [server] { server->stop(); },
                   [server](milliseconds limit) { return server->wait_stopped(limit); }};
}

} // namespace dudove::api
