/*
 * Keeps an HTTP stream of server-sent events open to a local port and passes what it reads to the
 * front end. start and start_with meet in start_slot, which fills the slot and launches a thread
 * running run_with; that loop asks for a link, runs an Attempt, reports how it ended, waits and
 * tries again. Bytes go from Attempt to SseReader, which rebuilds lines and JSON events, then to
 * Emitter, which calls emit behind a gate. The slot's mutex guards which relay is current, the
 * gate's mutex guards emission, and the stop flag ends the loop. Where both mutexes are held, the
 * slot's is taken first.
 */
#include "relay/events.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "link/link_state.hpp"
#include "relay/timing.hpp"

namespace app::relay::events {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune::agents";
// CONNECT_WAIT bounds the connection and also each wait for room in send_all. READ_WAIT is no
// timeout for the stream: it is how often read_chunk looks up to check the stop flag and the
// silence limit.
constexpr std::chrono::milliseconds CONNECT_WAIT = 3s, READ_WAIT = 500ms;
// MAX_HEAD is tested before a read, so a head of exactly 65536 bytes may still grow by one buffer,
// to 73728, before it is refused.
constexpr std::size_t BUFFER = 8192, MAX_HEAD = 65'536;

using Relay = Slot::Relayed;

// Taking the gate's mutex waits for an emission already under way; a later one finds the gate
// closed and returns. That is what lets a caller rely on silence once this returns, though the
// relay's thread may still be running. An emit callback must not lead back here for its own relay,
// since its thread already holds this mutex.
void close_gate(Relay& relay) {
    {
        std::lock_guard lock(relay.gate->mu);
        relay.gate->closed = true;
    }
    // The flag is set before the wake, so that a sleeper in run_with finds its condition true when
    // it looks again.
    relay.stop->store(true);
    timing::wake(); // a relay waiting to reconnect
}

// Run by a relay's thread as it ends. The stop flag's address serves as the relay's identity: if
// the slot has since been emptied or given to another relay, the pointers differ and the newcomer
// stays in place.
void release_slot_of(Slot& slot, const std::shared_ptr<std::atomic<bool>>& stop) {
    std::lock_guard lock(slot.mu);
    if (slot.current && slot.current->stop == stop) {
        slot.current.reset();
        log::info(TARGET, "relais du flux d'dudove terminé de lui-même — place libérée");
    }
}

std::string sys_text(int err) { return std::strerror(err); }

// The socket is non-blocking, so connect usually returns EINPROGRESS and poll does the waiting,
// for 3000 ms at most. The returned descriptor stays non-blocking, which send_all and read_chunk
// count on.
std::expected<common::UniqueFd, common::Error> connect_to(std::uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(common::Error::upstream(sys_text(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(common::Error::upstream(sys_text(errno)));
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(CONNECT_WAIT.count()));
        if (ready == 0) return std::unexpected(common::Error::upstream("délai de connexion dépassé"));
        // A failed connection also makes the socket ready, so poll's answer alone proves nothing;
        // SO_ERROR holds the actual outcome, with 0 for a connection made.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (ready < 0 || err != 0) return std::unexpected(common::Error::upstream(sys_text(ready < 0 ? errno : err)));
    }
    return fd;
}

// The wait applies to each round, not to the whole text, so a peer that keeps taking a few bytes
// can make this last longer than CONNECT_WAIT.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(CONNECT_WAIT.count())) <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        // send may take just part of the text; what is left goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One streaming attempt's end: whether it opened, and why it ended (none for a clean end or a stop).
struct Ended {
    bool opened = false;
    std::optional<std::string> reason;
};

// A single connection, from request to end, meant for one run() since the descriptor and the
// result stay in its fields. It keeps references to the link, the stop flag, the callback and the
// reader, which run_with holds for the whole run.
class Attempt {
public:
    Attempt(const link::LinkInfo& link, const std::atomic<bool>& stop, const std::function<void(std::string)>& opened,
            SseReader& reader)
        : link_(link), stop_(stop), opened_(opened), reader_(reader) {}

    // The end is told by two fields: opened says whether the head was accepted, reason is set for
    // a failure. A failure in mid-stream therefore has both, and a stop or a clean close after
    // opening has opened alone.
    Ended run() {
        auto fd = connect_to(link_.port);
        if (!fd) return fail(fmt::format("dudove injoignable : {}", fd.error()));
        fd_ = std::move(*fd);
        // The body goes to the reader undecoded, hence the request for identity encoding. The Host
        // header names host_port when it is not zero, while the socket connects to port; the two
        // may differ.
        const std::string request = fmt::format(
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nAccept-Encoding: identity\r\n"
            "Connection: close\r\n\r\n",
            link_.host_port ? link_.host_port : link_.port, link_.token);
        if (!send_all(fd_.get(), request)) return fail(fmt::format("dudove injoignable : {}", sys_text(errno)));
        // The silence count starts once the request is sent, so waiting for the head is under the
        // same limit as waiting for events.
        activity_ = timing::clock().steady_now();
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (head.size() > MAX_HEAD) return fail(std::string("dudove injoignable : en-tête trop long"));
            auto got = read_chunk();
            if (!got) return fail(got.error().text, got.error().kind == common::ErrorKind::gone);
            if (got->empty()) return fail(std::string("dudove injoignable : connexion fermée avant la réponse"));
            head += *got;
        }
        const std::size_t end = head.find("\r\n\r\n");
        // A read can run past the blank line and bring the first events along with the head. They
        // are kept here and fed to the reader below, or they would be lost.
        const std::string rest = head.substr(end + 4);
        head.resize(end);
        if (auto refused = check_head(head)) return fail(*refused);
        // A stop that came while the head was being read must not be followed by a message saying
        // the link is up.
        if (stop_) return {};
        log::info(TARGET, "flux d'dudove ouvert", {{"port", link_.port}});
        ended_.opened = true;
        // Called before the reader gets its first byte, so the front end learns of the connection
        // ahead of the events it carries.
        opened_(link_.version);
        if (!rest.empty()) reader_.feed(rest);
        for (;;) {
            if (stop_) return ended_;
            auto got = read_chunk();
            if (!got) return fail(got.error().text, got.error().kind == common::ErrorKind::gone);
            if (got->empty()) return ended_;
            reader_.feed(*got);
        }
    }

private:
    // With quiet set, the reason stays empty: a stop ends the attempt without looking like an
    // error, and run_with then leaves the link alone.
    Ended fail(std::string reason, bool quiet = false) {
        if (!quiet) ended_.reason = std::move(reason);
        return ended_;
    }

    // Returns the reason to give up, or nothing when the stream may be read. For "HTTP/1.1 200 OK"
    // the second piece gives 200; a missing or non-numeric code gives 0 and is reported as
    // unreadable.
    std::optional<std::string> check_head(const std::string& head) const {
        const auto lines = common::text::split(head, '\n');
        const std::string_view status_line = common::text::trim_ascii(lines.empty() ? "" : lines[0]);
        const auto pieces = common::text::split(status_line, ' ');
        int status = 0;
        if (pieces.size() >= 2) status = std::atoi(std::string(pieces[1]).c_str());
        if (!status_line.starts_with("HTTP/") || status <= 0)
            return std::string("dudove injoignable : réponse illisible");
        if (status >= 400) return fmt::format("flux refusé par dudove (code {})", status);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            const std::string name = common::text::ascii_lower(common::text::trim_ascii(line.substr(0, line.find(':'))));
            // No decoder exists here: chunk sizes or compressed bytes would end up among the event
            // lines. The mere presence of either header is enough to refuse, whatever its value.
            if (name == "transfer-encoding" || name == "content-encoding")
                return std::string("flux d'dudove en encodage non pris en charge");
        }
        return std::nullopt;
    }

    // Bytes, empty at the end of the stream; a `gone` error is a stop.
    std::expected<std::string, common::Error> read_chunk() {
        char buf[BUFFER];
        for (;;) {
            // Checked on each round, so with a 500 ms poll a stop is noticed within about half a
            // second even on a quiet stream.
            if (stop_) return std::unexpected(common::Error::gone(std::string()));
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(READ_WAIT.count()));
            if (ready < 0 && errno != EINTR) return std::unexpected(common::Error::upstream(fmt::format("flux coupé : {}", sys_text(errno))));
            if (ready > 0) {
                const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
                if (n > 0) {
                    // Any byte counts as a sign of life, including lines that the reader will
                    // ignore.
                    activity_ = timing::clock().steady_now();
                    return std::string(buf, static_cast<std::size_t>(n));
                }
                if (n == 0) return std::string();
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return std::unexpected(common::Error::upstream(fmt::format("flux coupé : {}", sys_text(errno))));
            }
            // The cast drops fractions: 44.9 s gives 44 and is still accepted, 45 s is over the
            // limit. This catches a connection that died without being closed, on which poll would
            // just keep timing out.
            const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(timing::clock().steady_now() - activity_);
            if (quiet.count() > SILENCE_S) return std::unexpected(common::Error::upstream("flux muet (aucun signe d'dudove)"));
        }
    }

    const link::LinkInfo& link_;
    const std::atomic<bool>& stop_;
    const std::function<void(std::string)>& opened_;
    SseReader& reader_;
    common::UniqueFd fd_;
    std::chrono::steady_clock::time_point activity_;
    Ended ended_;
};

// What one relay thread emits, through its gate.
struct Emitter {
    Emit emit;
    std::string key;
    std::shared_ptr<Gate> gate;

    // The gate's mutex is held during emit, not just for the test; otherwise close_gate could
    // return between the two and the event would still go out. A refused emission is logged and
    // dropped, never retried.
    void send(std::string_view event, const json& payload) const {
        std::lock_guard lock(gate->mu);
        if (gate->closed) return;
        if (auto sent = emit(event, common::json::compact(payload)); !sent)
            log::warn(TARGET, "évènement non transmis à la webview", {{"error", sent.error()}});
    }
    void opened(const std::string& version) const {
        send("agents_link", json{{"connected", true}, {"machine", key}, {"version", version}});
    }
    void closed(const std::string& reason) const {
        send("agents_link", json{{"connected", false}, {"error", reason}, {"machine", key}});
    }
    void event(json value) const { send("agents_event", tag_event(std::move(value), key)); }
};

// Body of the relay's thread. It asks for the link anew on each round, since a port or token may
// have changed, and builds a new SseReader so that half an event from a broken connection is not
// joined to the next one.
void run_with(Slot& slot, const link::remote::Ctx& ctx, const std::optional<std::string>& machine, const Emitter& out,
              const std::shared_ptr<std::atomic<bool>>& stop) {
    std::uint32_t attempt = 0;
    while (!*stop) {
        std::optional<std::string> reason;
        auto link = ctx.link(machine);
        if (!link) {
            reason = link.error().text;
        } else {
            SseReader reader([&](json value) { out.event(std::move(value)); });
            const std::function<void(std::string)> opened = [&](const std::string& version) { out.opened(version); };
            const Ended ended = Attempt(*link, *stop, opened, reader).run();
            // A stream that opened clears the count, so its loss is followed by a 1 s wait.
            // Attempts that never open wait 1, 2, 4, 8, 16, then 30 s.
            if (ended.opened) attempt = 0;
            reason = ended.reason;
            // The link is reported lost for an error alone. A stream closed cleanly by the daemon
            // has no reason and keeps its link, and a stop says nothing about the link's state.
            if (reason && !*stop) {
                log::info(TARGET, "flux d'dudove en erreur — liaison invalidée", {{"error", *reason}});
                ctx.lost(machine, *link);
            }
        }
        if (*stop) break;
        const std::string why = reason.value_or("flux fermé par dudove");
        log::warn(TARGET, "flux d'dudove interrompu — reconnexion", {{"attempt", attempt}, {"error", why}});
        out.closed(why);
        // Woken by its stop: an idle window without its daemon is not woken ten times a second.
        timing::sleep_until_woken(backoff(attempt), [&] { return stop->load(); });
        // Stays at its maximum instead of wrapping to 0, which would bring the short waits back.
        if (attempt != UINT32_MAX) ++attempt;
    }
    log::info(TARGET, "fil du flux d'dudove arrêté");
    release_slot_of(slot, stop);
}

} // namespace

void SseReader::skip_event() {
    data_.clear();
    size_ = 0;
    skip_ = true;
}

// Chunks may cut anywhere, so text is gathered in pending_ until a newline comes: feeding "data:
// 4" and then "2\n\n" yields one line, "data: 42", and the blank line that delivers it. An event
// whose blank line never comes is not delivered.
void SseReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        bytes.remove_prefix(piece.size());
        const bool ends = piece.back() == '\n';
        if (discarding_) {
            if (ends) discarding_ = false;
            continue;
        }
        // The newline counts towards the limit. Losing one line spoils its event, so the whole
        // event is skipped; if the line has not ended yet, discarding_ swallows the rest of it up
        // to its newline.
        if (pending_.size() + piece.size() > MAX_LINE) {
            log::warn(TARGET, "ligne du flux d'dudove trop longue — évènement ignoré", {{"max", MAX_LINE}});
            pending_.clear();
            skip_event();
            discarding_ = !ends;
            continue;
        }
        pending_.append(piece);
        if (!ends) continue;
        // Decoded once the line is whole, so that a character of several bytes cut between two
        // chunks is not mistaken for bad UTF-8.
        std::string text = common::text::utf8_lossy(pending_);
        pending_.clear();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        line(text);
    }
}

// A blank line ends the event; a data line adds to it; other lines, such as comments or "event:",
// are ignored. Invalid JSON costs that event alone, since the state is reset either way.
void SseReader::line(std::string_view text) {
    if (text.empty()) {
        if (!skip_ && !data_.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < data_.size(); ++i) joined += (i ? "\n" : "") + data_[i];
            auto value = common::json::parse(joined);
            if (!value) {
                log::warn(TARGET, "évènement d'dudove illisible — ignoré", {{"error", value.error()}});
            } else {
                std::string kind = "?";
                if (value->is_object())
                    if (auto k = value->find("kind"); k != value->end() && k->is_string()) kind = k->get<std::string>();
                log::debug(TARGET, "évènement d'dudove", {{"kind", kind}});
                on_event_(std::move(*value));
            }
        }
        data_.clear();
        size_ = 0;
        skip_ = false;
        return;
    }
    if (skip_ || text.size() < 5 || !text.starts_with("data:")) return;
    // Counts the value plus one byte for the newline that joins it: "data:abc" has 8 characters
    // and adds 4. Empty data lines add 1 each, so they cannot pile up without limit.
    size_ += text.size() - 4;
    if (size_ > MAX_EVENT) {
        skip_event();
        return;
    }
    std::string_view value = text.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    data_.emplace_back(value);
}

// Overwrites a "machine" field the daemon may have sent. A value that is not an object has no room
// for the tag and goes out as it is.
json tag_event(json value, const std::string& machine) {
    if (value.is_object()) value["machine"] = machine;
    return value;
}

std::chrono::milliseconds backoff(std::uint32_t attempt) {
    // Tested before the shift, which would give 32 s at 5 and be undefined from 32 on.
    if (attempt >= 5) return 30s;
    return std::chrono::seconds(1u << attempt);
}

namespace {

std::expected<bool, common::Error> start_slot(std::shared_ptr<Slot> slot, const link::remote::Ctx& given, const link::LinkState* link,
                                            const std::optional<std::string>& machine, Emit emit);

} // namespace

std::expected<bool, common::Error> start(std::shared_ptr<Slot> slot, const link::LinkState& link, const std::optional<std::string>& machine,
                                       Emit emit) {
    // The handle is built under the slot's lock, after the old relay is stopped.
    return start_slot(std::move(slot), link::remote::Ctx{}, &link, machine, std::move(emit));
}

std::expected<bool, common::Error> start_with(std::shared_ptr<Slot> slot, const link::remote::Ctx& ctx,
                                            const std::optional<std::string>& machine, Emit emit) {
    return start_slot(std::move(slot), ctx, nullptr, machine, std::move(emit));
}

namespace {

// Runs under the slot's lock from the comparison to the end, so two starts cannot both launch a
// relay. Keys are compared after machine_id, not as given.
std::expected<bool, common::Error> start_slot(std::shared_ptr<Slot> slot, const link::remote::Ctx& given, const link::LinkState* link,
                                            const std::optional<std::string>& machine, Emit emit) {
    const std::string key = link::remote::machine_id(machine);
    std::lock_guard lock(slot->mu);
    auto& current = slot->current;
    if (current && current->key == key) {
        log::debug(TARGET, "flux d'dudove déjà relayé", {{"machine", key}});
        return false;
    }
    if (current) {
        log::info(TARGET, "relais du flux : changement de machine", {{"from", current->key}, {"to", key}});
        // The old relay is silenced before the new one is prepared. If a later step fails, the
        // slot is therefore left empty and the error is returned.
        close_gate(*current);
        current.reset();
    }
    Relay relay{key, std::make_shared<std::atomic<bool>>(false), std::make_shared<Gate>()};
    link::remote::Ctx ctx = given;
    if (!ctx.tunnels && link) {
        auto built = link::remote::Ctx::from_system(*link);
        if (!built) return std::unexpected(std::move(built.error()));
        ctx = std::move(*built);
    }
    Emitter out{std::move(emit), key, relay.gate};
    // The thread holds its own copies, and its share of the slot keeps the slot alive for
    // release_slot_of at the end.
    auto started = timing::start(*ctx.background, "agents-events", [slot, ctx, machine, out, stop = relay.stop](std::stop_token st) {
        // A stop asked of the thread itself is passed on to the relay's flag, the one that
        // run_with and Attempt watch, with a wake in case the loop is sleeping.
        std::stop_callback on_exit(st, [stop] {
            stop->store(true);
            timing::wake();
        });
        run_with(*slot, ctx, machine, out, stop);
    });
    if (!started) {
        log::warn(TARGET, "fil du flux non lancé", {{"error", started.error()}});
        return std::unexpected(common::Error::io(fmt::format("fil du flux non lancé : {}", started.error())));
    }
    // Set after the launch, yet still under the lock: a thread that ends at once waits in
    // release_slot_of until the slot is filled, and then empties it.
    current = std::move(relay);
    log::info(TARGET, "relais du flux d'dudove démarré");
    return true;
}

} // namespace

// Takes the relay out under the slot's lock and closes its gate after releasing it, so a slow
// emission does not hold up others who need the slot. The thread is not joined here.
bool stop_relay(Slot& slot) {
    std::optional<Relay> taken;
    {
        std::lock_guard lock(slot.mu);
        taken.swap(slot.current);
    }
    if (!taken) return false;
    close_gate(*taken);
    log::info(TARGET, "relais du flux d'dudove arrêté");
    return true;
}

} // namespace app::relay::events
