/*
 * Serves the app's agents tools over a Unix socket, with one JSON line in and one out per
 * connection. start() launches a thread that opens the socket with a fresh token and accepts; each
 * connection then runs handle_conn on its own thread. A request passes the token and user test,
 * the limit on work and the key test, then the Agents Mode gate and dispatch; a "hello" request
 * stops before the key test to obtain that key. Two process-wide counts bound the connections.
 * stop() shuts the listener down, which ends the accept loop, then joins.
 */
#include "control/control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "agents_tools/agents_tools.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "relay/bots.hpp"
#include "control/control_owner.hpp"
#include "control/control_status.hpp"
#include "control/control_talk.hpp"
#include "control/control_tools.hpp"
#include "control/plan_installer.hpp"
#include "install/plans.hpp"
#include "install/service.hpp"
#include "install/install_state.hpp"
#include "link/link_state.hpp"
#include "link/ssh.hpp"
#include "relay/relay_state.hpp"
#include "relay/skills_sync.hpp"

namespace app::control {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const common::Spawner SPAWN_CONN = common::spawn_owned;

// A path on Linux may hold bytes that are not UTF-8; the lossy conversion keeps log fields and
// error texts printable.
std::string run_path_text(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// A connection counts in READING until its token is accepted, then in IN_PROGRESS while its tool
// runs. With two counts, clients that are slow to send cannot use up the places meant for work.
std::atomic<int> IN_PROGRESS{0};
std::atomic<int> READING{0};

// Adds first and takes back when over the limit, so two threads cannot both get the last place.
// With max 2 and 2 taken, fetch_add returns 2, which is not below 2, and the count goes back to 2;
// it may read above max for an instant.
bool take(std::atomic<int>& count, int max) {
    if (count.fetch_add(1) < max) return true;
    count.fetch_sub(1);
    return false;
}

// A place taken in a count, given back however its thread ends, started or not.
class Place {
public:
    // Adopts a place that take() has already counted and adds nothing itself. Built without a
    // successful take(), it would bring the count below the real number.
    explicit Place(std::atomic<int>& count) : count_(&count) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }
    void leave() {
        // The pointer is cleared as it is used, so an early leave() followed by the destructor
        // gives the place back once.
        if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
    }

private:
    std::atomic<int>* count_;
};

void log_busy(const Deps& deps, int max);

timeval to_timeval(std::chrono::milliseconds d) {
    // Raised to at least 1 ms because a zero timeval means no timeout at all to the socket
    // options. 1500 ms becomes 1 s and 500'000 µs.
    d = std::max(d, 1ms);
    return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

void set_timeout(int fd, int option, std::chrono::milliseconds d) {
    const timeval tv = to_timeval(d);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// send() may take only part of the bytes, so the rest is sent in further turns. MSG_NOSIGNAL turns
// a client that has left into an EPIPE error instead of a SIGPIPE that would end the app. `*err`
// is written only when the result is false.
bool send_all(int fd, std::string_view bytes, int* err) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The reply is {"ok": ...} or {"error": "..."}, with only the error's text and not its kind. JSON
// escapes line feeds inside strings, so the one added here is the only one and marks the end for
// the client.
std::string reply_line(const std::expected<Json, common::Error>& outcome) {
    const Json reply = outcome ? Json{{"ok", *outcome}} : Json{{"error", outcome.error().text}};
    return common::json::compact(reply) + "\n";
}

// The request line: bytes up to the first line feed, at most MAX_LINE + 1 read in all.
struct Read {
    std::string bytes;
    bool line_end = false;
};

// Reads until a line feed, the end of input, the size limit or the deadline. The deadline covers
// the whole line: what is left of it becomes the receive timeout at each turn, so a client sending
// one byte at a time gains no extra time.
std::expected<Read, common::Error> read_request(int fd, Clock::time_point deadline) {
    Read out;
    char buf[READ_BUFFER];
    // The one byte above MAX_LINE lets handle_conn tell a line of exactly MAX_LINE bytes, which is
    // accepted, from a longer one.
    while (out.bytes.size() < MAX_LINE + 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return std::unexpected(common::Error::busy("délai de la requête dépassé"));
        set_timeout(fd, SO_RCVTIMEO, left);
        const std::size_t want = std::min(sizeof buf, MAX_LINE + 1 - out.bytes.size());
        const ssize_t n = ::recv(fd, buf, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(common::Error::busy("délai de la requête dépassé"));
            return std::unexpected(common::Error::io(common::errno_text(errno)));
        }
        // The client closed its sending side. The bytes are returned without `line_end`, and
        // handle_conn still accepts them as a request when they are within the limit.
        if (n == 0) break;
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        // What follows the first line feed is dropped, as a connection carries one request.
        if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            out.bytes.append(chunk.substr(0, lf));
            out.line_end = true;
            return out;
        }
        out.bytes.append(chunk);
    }
    return out;
}

// Also true for an empty string, so a client that connects and closes without sending gets the
// same refusal as a blank line.
bool ascii_space_only(std::string_view s) {
    return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// An accepted name holds only ASCII letters, digits and "_", so it can go into logs and error
// texts as it is.
bool tool_ok(std::string_view tool) {
    if (tool.empty() || tool.size() > 64) return false;
    for (char c : tool)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The first 64 ASCII graphic characters.
std::string graphic64(std::string_view s) { return tools::printable(s, 64); }

// Goes through the whole launch token whatever differs, so the time taken does not show where the
// first difference lies. A different length sets `diff` from the start: "ab" against "abc" fails
// even though its two bytes match. An empty launch token matches nothing, not even an empty one.
bool same_token(std::string_view given, std::string_view launch) {
    if (launch.empty()) return false;
    unsigned diff = given.size() == launch.size() ? 0u : 1u;
    for (std::size_t i = 0; i < launch.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(launch[i]);
    }
    return diff == 0;
}

struct Peer {
    pid_t pid = 0;
    // The default is no real user's id, so a Peer left unfilled does not pass for root.
    uid_t uid = static_cast<uid_t>(-1);
};

// The kernel fills these in for the process that connected, so nothing the client writes in its
// request can change them. None when the socket does not give them.
std::optional<Peer> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return Peer{cred.pid, cred.uid};
}

// Runs `write` (given the count of those held back since the last, 0 for none) unless a line of
// this kind went out less than a second ago. A plain count: GCC at -O2 took an empty optional
// handed on through the lambdas for one read uninitialized.
template <typename Write>
void log_refusal(const Deps& deps, std::string_view kind, Write write) {
    if (!deps.refusals) return write(std::uint64_t{0});
    // An empty result means that a line of this kind went out too recently: `write` is not run,
    // and the limiter counts the refusal for the next line.
    if (const auto held = deps.refusals->admit(kind)) write(*held);
}

// Runs on the caller's thread until the listener is shut down. The listener stays the caller's to
// close, while each accepted descriptor belongs to its connection thread.
void serve_loop(int listener, std::shared_ptr<const std::string> token, std::shared_ptr<const Deps> deps,
                const std::shared_ptr<common::ThreadGroup>& threads) {
    for (;;) {
        common::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            const int err = errno;
            // stop() shuts the listener down, which makes a blocked accept4 return EINVAL; this is
            // the loop's normal way out.
            if (err == EINVAL || err == EBADF || err == ENOTSOCK) return; // shut down at exit
            if (err == EINTR) continue;
            log::warn(LOG_TARGET, "connexion au point de contrôle en échec", {{"error", common::errno_text(err)}});
            continue;
        }
        // Set before anything is sent, because the busy reply below goes out on the accept thread
        // itself: a client that does not read must not hold up the others beyond this limit.
        set_timeout(conn.get(), SO_SNDTIMEO, SEND_LIMIT);
        // Taken here rather than in the new thread, so no thread is started at all once
        // MAX_READING connections are waiting.
        if (!take(READING, MAX_READING)) {
            log_busy(*deps, MAX_READING);
            int err = 0;
            (void)send_all(conn.get(), reply_line(std::unexpected(common::Error::too_many(std::string(BUSY)))), &err);
            continue;
        }
        // Both are shared pointers because the thread body is held in a std::function, which must
        // be copyable, and neither a Place nor a UniqueFd is. If the thread does not start,
        // dropping the body gives the place back and closes the connection.
        auto reading = std::make_shared<Place>(READING);
        auto owned = std::make_shared<common::UniqueFd>(std::move(conn));
        auto started = threads->start(SPAWN_CONN, "agents-control-conn", [owned, reading, token, deps](std::stop_token) {
            std::optional<Place> working;
            // A client slow to send its line, or idle, holds only its reading place.
            handle_conn(owned->get(), *token, *deps, deps->timing.read_limit, [&] {
                // The reading place is given up before a working one is asked for. On a refusal
                // the connection therefore holds neither, and handle_conn answers that the app is
                // busy.
                reading->leave();
                if (!take(IN_PROGRESS, MAX_CONNECTIONS)) return false;
                // take() has just counted this place; `working` only makes sure it is given back
                // when the thread's body ends.
                working.emplace(IN_PROGRESS);
                return true;
            });
        }, "l'app se ferme");
        // The client gets no reply in this case: its connection just closes.
        if (!started) log::warn(LOG_TARGET, "fil de connexion non lancé", {{"error", started.error()}});
    }
}

void log_busy(const Deps& deps, int max) {
    log_refusal(deps, "occupé", [max](std::uint64_t repeated) {
        if (repeated) log::warn(LOG_TARGET, "point de contrôle : trop de connexions, refus", {{"max", max}, {"repeated", repeated}});
        else log::warn(LOG_TARGET, "point de contrôle : trop de connexions, refus", {{"max", max}});
    });
}

// A session server asks for its key: it must run the app's own server program, under one of the
// app's engine children, and be the first to ask under it.
void greet(int fd, const Deps& deps, const std::optional<Peer>& peer) {
    // Run on the spot, so that each early return below goes through the same log line and the same
    // reply at the end.
    auto outcome = [&]() -> std::expected<Json, common::Error> {
        // A missing peer, key store or server path refuses the request just as a wrong program
        // does: no key is given when a check cannot be made.
        if (!peer || !deps.keys || !deps.session_server || !runs_program(peer->pid, *deps.session_server))
            return std::unexpected(common::Error::forbidden("clé refusée : seul le serveur MCP de session de l'app en reçoit une"));
        // Readable until it holds a key, it must not be another process's to drive meanwhile.
        if (tracer_of(peer->pid) != pid_t{0})
            return std::unexpected(common::Error::forbidden("clé refusée : ce serveur est suivi par un autre processus"));
        // The list is asked for at each hello, so a session opened since the last one is found.
        const auto child = deps.session_children ? child_holding(peer->pid, deps.session_children()) : std::nullopt;
        if (!child)
            return std::unexpected(common::Error::forbidden("clé refusée : ce serveur ne tourne sous aucune session de l'app"));
        // The key is given for this terminal and this process together; handle_conn later checks
        // it against the pid of the process calling then. Once it has been handed out, a second
        // request fails with a conflict.
        auto key = deps.keys->give(*child, peer->pid);
        if (!key) {
            log::warn(LOG_TARGET, "clé refusée : déjà remise au serveur MCP de cette session", {{"session", child->term_id}, {"pid", peer->pid}});
            return std::unexpected(common::Error::conflict(key.error().text + " : relance la session dans l'app Kestrune"));
        }
        log::info(LOG_TARGET, "clé remise au serveur MCP de la session", {{"session", child->term_id}, {"pid", peer->pid}});
        return Json{{"key", *key}};
    }();
    if (!outcome) log_refusal(deps, "clé demandée", [&](std::uint64_t repeated) {
        if (repeated) log::info(LOG_TARGET, "requête du point de contrôle refusée", {{"error", outcome.error().text}, {"repeated", repeated}});
        else log::info(LOG_TARGET, "requête du point de contrôle refusée", {{"error", outcome.error().text}});
    });
    int err = 0;
    (void)send_all(fd, reply_line(outcome), &err);
}

} // namespace

int connections() { return IN_PROGRESS.load(); }

int reading() { return READING.load(); }

// Reuses the search for engine children with a list of one, the ancestor. Zero and negative pids
// are turned away first, as they name no single process.
bool descends_from(pid_t pid, pid_t ancestor) {
    if (pid <= 0 || ancestor <= 0) return false;
    return child_holding(pid, {{.term_id = {}, .pid = ancestor}}).has_value();
}

// ---- Agents Mode switch ----

bool read_switch(const fs::path& path) {
    // A file that does not exist means off and is not logged, as the switch was never set. A file
    // that cannot be read or has another shape also means off, with a warning.
    auto bytes = common::file::read_if_exists(path);
    if (!bytes) {
        log::warn(LOG_TARGET, "interrupteur Mode Agents illisible : considéré éteint",
                  {{"path", run_path_text(path)}, {"error", common::errno_text(bytes.error())}});
        return false;
    }
    if (!*bytes) return false;
    // Parsed without exceptions: bad JSON comes back as a discarded value. Only a real boolean
    // counts, so {"enabled":1} reads as off.
    auto value = Json::parse(**bytes, nullptr, false);
    if (!value.is_discarded() && value.is_object())
        if (auto it = value.find("enabled"); it != value.end() && it->is_boolean()) return it->get<bool>();
    log::warn(LOG_TARGET, "interrupteur Mode Agents illisible : considéré éteint", {{"path", run_path_text(path)}});
    return false;
}

// The file is read once, on first use, and callers arriving meanwhile wait for the value. After
// that the cell alone is the truth for this run: a change made to the file by hand is not seen
// until the next launch.
std::atomic<bool>& switch_cell(ControlState& state) {
    std::call_once(state.switch_read, [&state] {
        bool on = false;
        if (auto root = storage::kestrune_dir()) on = read_switch(*root / "agents-switch.json");
        log::info(LOG_TARGET, "interrupteur Mode Agents lu au lancement", {{"on", on}});
        state.switch_on.store(on);
    });
    return state.switch_on;
}

// The lock covers the cell and the file together, so two calls at once cannot leave one on and the
// other off.
std::expected<void, common::Error> set_switch(std::mutex& turn, std::atomic<bool>& cell, const fs::path& path, bool on) {
    std::lock_guard lock(turn);
    // Stored before the write, so the choice holds for this run even when the file cannot be
    // written; the error then says it was not kept for the next launch.
    cell.store(on);
    const std::string bytes = on ? R"({"enabled":true})" : R"({"enabled":false})";
    if (auto written = common::file::write_atomic(path, bytes, {.mode = 0600}); !written) {
        const std::string why = common::errno_text(written.error().err);
        log::warn(LOG_TARGET, "interrupteur Mode Agents non retenu", {{"path", run_path_text(path)}, {"error", why}});
        return std::unexpected(common::Error::io(fmt::format("{} non écrit : {}", run_path_text(path), why)));
    }
    log::info(LOG_TARGET, "interrupteur Mode Agents retenu côté app", {{"on", on}});
    return {};
}

std::expected<void, common::Error> agents_switch_set(ControlState& state, bool on) {
    // Forces the first read before the change. Otherwise a later first call to switch_cell would
    // load the file's older value over the one set here.
    std::atomic<bool>& cell = switch_cell(state);
    auto root = storage::kestrune_dir();
    if (!root) {
        // Without the app's folder there is no file to write, but the switch still changes for
        // this run, under the same lock as set_switch.
        std::lock_guard lock(state.switch_mu);
        cell.store(on);
        return std::unexpected(common::Error::io(fmt::format("~/.kestrune : {}", root.error().text)));
    }
    return set_switch(state.switch_mu, cell, *root / "agents-switch.json", on);
}

// ---- Opening and serving ----

std::expected<Opened, common::Error> open(const fs::path& run_dir) {
    // Creating the folder succeeds when it is already there, so the type and mode are checked and
    // set below in either case.
    std::error_code ec;
    fs::create_directories(run_dir, ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("{} : {}", run_path_text(run_dir), ec.message())));
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even when
    // it leads to a real one.
    if (::lstat(run_dir.c_str(), &st) != 0)
        return std::unexpected(common::Error::io(fmt::format("{} : {}", run_path_text(run_dir), common::errno_text(errno))));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(common::Error::invalid(fmt::format("{} n'est pas un dossier", run_path_text(run_dir))));
    if (auto ok = chmod(run_dir, 0700); !ok) return std::unexpected(ok.error());

    const fs::path sock = run_dir / "control.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its final zero: with the 108 bytes of sun_path on Linux, 107
    // characters fit and 108 do not. The copy below relies on this test.
    if (sock.native().size() >= sizeof addr.sun_path)
        return std::unexpected(common::Error::io(fmt::format("{} : écoute impossible ({})", run_path_text(sock), common::errno_text(ENAMETOOLONG))));
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size() + 1);

    // A file already there would make bind fail. If something answers a connection on it, another
    // app is live and nothing is touched; otherwise it is moved aside rather than deleted,
    // whatever its type.
    if (::lstat(sock.c_str(), &st) == 0) {
        common::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return std::unexpected(common::Error::conflict("une autre app Kestrune tient déjà le point de contrôle"));
        const bool was_socket = S_ISSOCK(st.st_mode);
        auto aside = move_aside(sock, "control.sock.old");
        if (!aside) return std::unexpected(aside.error());
        if (was_socket) log::info(LOG_TARGET, "socket d'un lancement précédent rangé de côté", {{"aside", run_path_text(*aside)}});
        else
            log::warn(LOG_TARGET, "un fichier qui n'est pas un socket occupait control.sock : rangé de côté",
                      {{"aside", run_path_text(*aside)}});
    }

    // Comes after the test for a live app, so a second launch does not replace the token the first
    // is using, and before listen(), so a client that can connect finds the new token already
    // written.
    auto token = random_hex(32);
    if (!token) return std::unexpected(token.error());
    if (auto written = write_token(run_dir / "control.token", *token); !written) return std::unexpected(written.error());

    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 128) != 0)
        return std::unexpected(common::Error::io(fmt::format("{} : écoute impossible ({})", run_path_text(sock), common::errno_text(errno))));
    if (auto ok = chmod(sock, 0600); !ok) return std::unexpected(ok.error());
    // The device and inode are read once the socket is bound: they let remove_own_socket recognise
    // this very file later.
    if (::lstat(sock.c_str(), &st) != 0)
        return std::unexpected(common::Error::io(fmt::format("{} : {}", run_path_text(sock), common::errno_text(errno))));
    log::info(LOG_TARGET, "point de contrôle ouvert (jeton neuf pour ce lancement)", {{"socket", run_path_text(sock)}});
    return Opened{std::move(listener), std::move(*token), sock, st.st_dev, st.st_ino};
}

// Removes the path only while it still leads to the socket bound by open(). If another launch has
// moved that one aside and bound its own, the inode differs and the file stays. False means
// nothing was removed, which includes a path already gone.
bool remove_own_socket(const Opened& opened) {
    struct stat st {};
    if (opened.socket.empty() || ::lstat(opened.socket.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != opened.dev || st.st_ino != opened.ino) return false;
    if (::unlink(opened.socket.c_str()) != 0) {
        log::warn(LOG_TARGET, "socket du point de contrôle non retiré", {{"socket", run_path_text(opened.socket)},
                                                                         {"error", common::errno_text(errno)}});
        return false;
    }
    return true;
}

// Serves on the calling thread with a thread group of its own, without the state that start() and
// stop() share. It returns once the listener has been shut down and the group closed.
void serve(int listener, std::shared_ptr<const std::string> token, std::shared_ptr<const Deps> deps) {
    auto threads = std::make_shared<common::ThreadGroup>();
    serve_loop(listener, std::move(token), std::move(deps), threads);
    threads->close();
}

std::expected<void, common::Error> gate(const Deps& deps) {
    // Asked at each request, so turning the switch off refuses the very next call. With no
    // function to ask, the gate counts as closed.
    if (deps.agents_mode_on && deps.agents_mode_on()) return {};
    log::info(LOG_TARGET, "outil refusé : Mode Agents fermé (Réglages › Mode Agents)");
    return std::unexpected(common::Error::forbidden(std::string(GATE_CLOSED)));
}

// Searches objects and arrays at any depth and tests key names only, not values. The match is on
// part of the name without regard to case, so {"a":[{"accessToken":1}]} is refused.
std::expected<void, common::Error> refuse_token_keys(const Json& value) {
    if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            if (common::text::ascii_lower(key).find("token") != std::string::npos) {
                log::warn(LOG_TARGET, "outil refusé : argument de jeton");
                return std::unexpected(common::Error::forbidden(std::string(TOKEN_KEY_REFUSED)));
            }
            if (auto ok = refuse_token_keys(inner); !ok) return ok;
        }
    } else if (value.is_array()) {
        for (const Json& inner : value)
            if (auto ok = refuse_token_keys(inner); !ok) return ok;
    }
    return {};
}

// Turns the tool's name into the table's value, then hands the request to the one function that
// serves it. The gate and the argument check belong to handle_conn, so another caller has to apply
// them first.
std::expected<Json, common::Error> dispatch(const Deps& deps, const ControlRequest& r) {
    namespace rq = control_requests;
    using agents_tools::Tool;
    const auto tool = agents_tools::find(r.tool);
    if (!tool) return std::unexpected(common::Error::not_found(fmt::format("outil inconnu : {}", r.tool)));
    // No default: a tool added to the table and not served here does not compile.
    switch (*tool) {
    case Tool::status: return agents_status(deps);
    case Tool::send: return control_talk::send(deps, r);
    case Tool::messages: return control_talk::messages(deps, r);
    case Tool::agent_create: return tools::agent_create(deps, r.args);
    case Tool::agent_update: return tools::agent_update(deps, r.args);
    case Tool::account_login: return tools::account_login(deps, r.args);
    case Tool::vps_add: return tools::vps_add(deps, r.args);
    case Tool::vps_check: return tools::vps_check(deps, r.args);
    case Tool::bot_move: return tools::bot_move(deps, r.args);
    case Tool::skills_sync: return tools::skills_sync(deps, r.args);
    case Tool::pending: return control_owner::pending(deps, r);
    case Tool::decide: return control_owner::decide(deps, r);
    case Tool::teams: return control_owner::teams(deps, r);
    case Tool::team_create: return control_owner::team_create(deps, r);
    case Tool::team_journal: return control_owner::team_journal(deps, r);
    case Tool::team_lead: return control_owner::team_lead(deps, r);
    case Tool::team_link: return control_owner::team_link(deps, r);
    case Tool::team_undo: return control_owner::team_undo(deps, r);
    // For these four tools the ask_ function runs first and run_now receives its result.
    case Tool::update: return rq::run_now(deps, r, rq::ask_update(deps, r));
    case Tool::vps_install: return rq::run_now(deps, r, rq::ask_vps_install(deps, r));
    case Tool::agent_delete: return rq::run_now(deps, r, rq::ask_agent_delete(deps, r));
    case Tool::machine_remove: return rq::run_now(deps, r, rq::ask_machine_remove(deps, r));
    case Tool::request_status: return rq::request_status(deps, r.args);
    }
    // Each value in the table returns above; this line covers a value outside it, so the function
    // has a result on every path.
    return std::unexpected(common::Error::not_found(fmt::format("outil inconnu : {}", r.tool)));
}

// Handles one request from its reading to its reply. The descriptor stays the caller's to close,
// and an empty `admit` means no limit on the work. The order of the tests matters: each later one
// relies on what the earlier ones have established.
void handle_conn(int fd, const std::string& token, const Deps& deps, std::chrono::milliseconds read_limit,
                 const std::function<bool()>& admit) {
    // Taken before reading, so it serves both as the start of the read limit and as the start of
    // the duration logged at the end.
    const auto t0 = Clock::now();
    const std::optional<Peer> peer = peer_of(fd);

    // A failed send is ignored: the request is refused anyway and there is nothing to undo. Only
    // the text reaches the client, so the error kind used here does not show.
    auto answer = [fd](const std::string& text) {
        int err = 0;
        (void)send_all(fd, reply_line(std::unexpected(common::Error::invalid(text))), &err);
    };
    auto refused_line = [](const std::string& text, std::uint64_t repeated) {
        if (repeated) log::info(LOG_TARGET, "requête du point de contrôle refusée", {{"error", text}, {"repeated", repeated}});
        else log::info(LOG_TARGET, "requête du point de contrôle refusée", {{"error", text}});
    };
    // `kind` groups the refusals of one cause for the log, whatever their texts.
    auto refuse = [&](std::string_view kind, const std::string& text) {
        log_refusal(deps, kind, [&](std::uint64_t repeated) { refused_line(text, repeated); });
        answer(text);
    };

    auto read = read_request(fd, t0 + read_limit);
    if (!read) return refuse("illisible", fmt::format("requête illisible : {}", read.error()));
    // A line that ended was within the limit by construction, so only one without an end needs its
    // size tested.
    if (!read->line_end && read->bytes.size() > MAX_LINE)
        return refuse("trop longue", fmt::format("requête trop longue (plus de {} octets)", MAX_LINE));
    if (ascii_space_only(read->bytes)) return refuse("vide", "requête vide");
    auto value = common::json::parse(read->bytes);
    if (!value) return refuse("json", "requête illisible (JSON attendu)");

    // Stays empty when the value is not an object or has no string token, and an empty token
    // cannot match. Past this test the value is therefore known to be an object, which the lookups
    // below rely on.
    std::string given;
    if (value->is_object())
        if (auto it = value->find("token"); it != value->end() && it->is_string()) given = it->get<std::string>();
    // Another user of the machine never gets in, even holding the token.
    const bool same_user = peer && peer->uid == ::getuid();
    // A wrong token and a wrong user get the same answer, so the client does not learn which test
    // failed.
    if (!same_token(given, token) || !same_user) {
        const std::string text(TOKEN_REFUSED);
        log_refusal(deps, "jeton", [&](std::uint64_t repeated) {
            log::warn(LOG_TARGET, "requête refusée : jeton absent ou invalide (autre processus ou lancement précédent)");
            refused_line(text, repeated);
        });
        return answer(text);
    }
    // Asked only after the token test, so a client without the token does not take up a working
    // place.
    if (admit && !admit()) {
        log_busy(deps, MAX_CONNECTIONS);
        return answer(std::string(BUSY));
    }
    // Comes before the key test because this is how a session's server gets its key. Only a JSON
    // true counts; with any other value the request is handled as a tool call.
    if (auto it = value->find("hello"); it != value->end() && *it == true) return greet(fd, deps, peer);
    // The token is a file any process of a chat reads: the key says the chat's own server sent it.
    std::optional<std::string> keyed;
    // The key is checked together with the caller's pid, and `keyed` then holds the session it was
    // given for.
    if (auto it = value->find("key"); it != value->end() && it->is_string() && peer && deps.keys)
        keyed = deps.keys->check(it->get_ref<const std::string&>(), peer->pid);
    if (!keyed) {
        const std::string text(SERVER_REFUSED);
        // The name has not been checked yet at this point, so only its first 64 printable
        // characters go to the log.
        const std::string tool = value->contains("tool") && (*value)["tool"].is_string() ? graphic64((*value)["tool"].get<std::string>()) : "";
        log_refusal(deps, "clé", [&](std::uint64_t repeated) {
            log::warn(LOG_TARGET, "requête refusée : appel hors du serveur MCP de la session", {{"tool", tool}, {"pid", peer ? peer->pid : 0}});
            refused_line(text, repeated);
        });
        return answer(text);
    }

    ControlRequest request;
    if (auto it = value->find("tool"); it != value->end() && it->is_string() && tool_ok(it->get_ref<const std::string&>()))
        request.tool = it->get<std::string>();
    else return refuse("outil", "outil manquant ou invalide");
    // Missing and null both leave the arguments at their default; any other value that is not an
    // object is refused.
    if (auto it = value->find("args"); it != value->end() && !it->is_null()) {
        if (!it->is_object()) return refuse("args", "args : objet attendu");
        request.args = *it;
    }
    // A session that does not match the key is left out rather than refused. With a key given for
    // t1, a request naming t2 goes on with no session, and the log shows "?".
    if (auto it = value->find("session"); it != value->end() && it->is_string()) {
        std::string session = graphic64(it->get_ref<const std::string&>());
        // A session is only the caller's when its key was given for that terminal.
        if (!session.empty() && session == *keyed) request.session = std::move(session);
    }

    // Used for the log lines only; the tool reads its own machine from `args`.
    std::optional<std::string> machine;
    if (auto it = request.args.find("machine"); it != request.args.end() && it->is_string())
        machine = graphic64(it->get_ref<const std::string&>());
    const std::string session_label = request.session.value_or("?");

    // The gate comes first, so with Agents Mode off no argument is looked at. An exception from a
    // tool becomes an error here, so the client still gets its reply line and the app goes on
    // running.
    std::expected<Json, common::Error> outcome = [&]() -> std::expected<Json, common::Error> {
        if (auto open = gate(deps); !open) return std::unexpected(open.error());
        if (auto clean = refuse_token_keys(request.args); !clean) return std::unexpected(clean.error());
        try {
            return dispatch(deps, request);
        } catch (...) {
            log::error(LOG_TARGET, "outil interrompu par une panique", {{"tool", request.tool}});
            return std::unexpected(common::Error::io("erreur interne de l'app (voir ses journaux)"));
        }
    }();

    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const std::string machine_field = machine.value_or("");
    if (outcome) {
        log::info(LOG_TARGET, "outil exécuté",
                  {{"tool", request.tool}, {"machine", machine_field}, {"session", session_label}, {"outcome", "ok"},
                   {"duration_ms", duration}});
    } else {
        log::info(LOG_TARGET, "outil en erreur",
                  {{"tool", request.tool}, {"machine", machine_field}, {"session", session_label}, {"outcome", "error"},
                   {"duration_ms", duration}});
        // The error's text is logged at debug level only; the info line above says just that the
        // tool failed and how long it took.
        log::debug(LOG_TARGET, "erreur de l'outil", {{"tool", request.tool}, {"error", outcome.error()}});
    }
    int err = 0;
    if (!send_all(fd, reply_line(outcome), &err))
        log::warn(LOG_TARGET, "réponse non envoyée (client parti ?)",
                  {{"tool", request.tool}, {"machine", machine_field}, {"error", common::errno_text(err)}});
}

// ---- Start ----

Deps system_deps(ControlState& state, const Host& host) {
    // Builds what the tools need from the app's state. The shared pointers are copied into the
    // functions, but `agents_mode_on` refers to `state` itself, which must therefore outlive every
    // connection.
    Deps d;
    d.resource_dir = host.resource_dir;
    d.agents_mode_on = [&state] { return switch_cell(state).load(); };
    // A new context is made at each call, so a tool works from the system as it is then and not as
    // it was at launch.
    d.ctx = [link = state.link] { return link::remote::Ctx::from_system(*link); };
    d.requests = state.requests;
    d.emit = host.emit;
    // This map, `reading` and `waiting` are created once per launch and shared by all connections
    // through the one Deps.
    d.seen = std::make_shared<link::remote::Seen>();
    d.reading = std::make_shared<ReadingMap>();
    d.runner = std::make_shared<link::ssh::RealRunner>(state.link->children);
    d.open_url = host.open_url;
    d.session_info = host.session_info;
    d.session_children = host.session_children;
    d.session_server = host.session_server;
    d.waiting = std::make_shared<std::atomic<int>>(0);
    d.installer = state.installer;
    d.update_local = [install = state.install, resource = host.resource_dir] { return update_this_mac(*install, resource); };
    d.move_bot = [relay = state.relay](const link::remote::Ctx& ctx, const std::optional<std::string>& from_machine, const std::string& from_agent,
                    const std::optional<std::string>& to_machine, const std::string& to_agent) -> std::expected<Json, common::Error> {
        auto moved = relay::bots::move_bot(relay->moves, ctx, from_machine, from_agent, to_machine, to_agent);
        if (!moved) return std::unexpected(std::move(moved.error()));
        // Goes through text to turn the result into the Json type that the tools answer with.
        return Json::parse(moved->dump());
    };
    d.sync_skills = [relay = state.relay](const link::remote::Ctx& ctx)
        -> std::expected<std::map<std::string, std::expected<Json, link::LinkError>>, common::Error> {
        auto run = relay::skills_sync::sync_skills(*relay, ctx, {});
        if (!run) return std::unexpected(std::move(run.error()));
        return relay::skills_sync::reports_json(*run);
    };
    // The same group as the connection threads, so stop() closes both at once; the stop token
    // below comes from the source stop() triggers.
    d.status_threads = state.server.threads;
    d.stop = state.server.stop.get_token();
    return d;
}

// Returns without waiting for the socket. A failure to open it is found on the new thread and only
// logged: the app goes on without its agents tools.
void start(ControlState& state, Host host) {
    if (state.started.exchange(true)) {
        log::debug(LOG_TARGET, "point de contrôle déjà lancé");
        return;
    }
    (void)switch_cell(state);
    ControlState::Server& s = state.server;
    auto thread = common::spawn_owned("agents-control", [&state, host = std::move(host)](std::stop_token) {
        auto root = storage::kestrune_dir();
        if (!root) {
            log::warn(LOG_TARGET, "point de contrôle non ouvert : ~/.kestrune illisible", {{"error", root.error().text}});
            return;
        }
        auto opened = open(*root / "run");
        if (!opened) {
            log::warn(LOG_TARGET, "point de contrôle non ouvert : outils agents_* indisponibles", {{"error", opened.error()}});
            return;
        }
        auto deps = std::make_shared<const Deps>(system_deps(state, host));
        auto token = std::make_shared<const std::string>(std::move(opened->token));
        ControlState::Server& srv = state.server;
        {
            // Under this mutex either stop() has already asked for the end and the thread leaves,
            // or the listener is recorded for stop() to shut down. Without it, a stop falling
            // between the two would leave accept4 waiting and the join without an end.
            std::lock_guard lock(srv.mu);
            if (srv.stop.stop_requested()) return;
            srv.listener = opened->listener.get();
        }
        serve_loop(opened->listener.get(), token, deps, srv.threads);
        {
            // Cleared before `opened` closes the descriptor, so stop() cannot shut down a number
            // the system has since given to another file.
            std::lock_guard lock(srv.mu);
            srv.listener = -1;
        }
        // The accept loop ends at exit alone: a socket left here would be the next launch's to set aside.
        remove_own_socket(*opened);
    });
    if (!thread) {
        // Lets a later start() try again.
        state.started.store(false);
        log::warn(LOG_TARGET, "fil du point de contrôle non lancé", {{"error", thread.error()}});
        return;
    }
    std::lock_guard lock(s.mu);
    s.accept = std::move(*thread);
}

// Asks for the end, wakes the accept loop, waits for it, then closes the connection threads. The
// group is closed last because the loop could still add to it until it has been joined.
void stop(ControlState& state) {
    ControlState::Server& s = state.server;
    std::jthread accept;
    {
        std::lock_guard lock(s.mu);
        s.stop.request_stop();
        // Closing alone would not wake a thread blocked in accept4; the shutdown does. A listener
        // of -1 means the socket is not open yet or its loop has already ended.
        if (s.listener >= 0) ::shutdown(s.listener, SHUT_RDWR);
        accept = std::move(s.accept);
    }
    // Joined outside the lock, because the accept thread takes the same mutex on its way out and
    // the two would wait for each other.
    if (accept.joinable()) accept.join();
    s.threads->close();
}

} // namespace app::control
