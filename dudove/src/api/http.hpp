#pragma once
// The local API's transport: HTTP/1.1 on blocking loopback sockets, one request per connection
// and one thread per connection, no server library. The transport answers GET /hello (identity
// proof, no token) and GET /events (event stream) itself and hands every other request to the
// route table. Refusals decided here go through `refuse`; the only reply without a JSON body is
// the bare 503 of the connection cap.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/reply.hpp"
#include "api/routes.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"

namespace dudove::api {

// The three caps on what the server holds at once. At the connection cap, the connection that
// has waited longest on its client (an unfinished head, or the drain after a refusal) gives its
// place to the newcomer, so slow clients cannot keep a complete request out. The daemon owns one set; every count goes
// back to zero once every connection has ended.
struct Slots {
    static constexpr std::uint32_t max_connections = 128; // accepted, token not yet accepted
    static constexpr std::uint32_t max_in_flight = 64;    // authenticated ordinary requests
    static constexpr std::uint32_t max_streams = 16;      // open event streams

    std::atomic<std::uint32_t> open_connections{0};
    std::atomic<std::uint32_t> requests_in_flight{0};
    std::atomic<std::uint32_t> event_streams{0};
};

// One held place under a cap, given back exactly once on every way out.
class Slot {
public:
    // Nothing when `cap` places are already held.
    static std::optional<Slot> take(std::atomic<std::uint32_t>& counter, std::uint32_t cap);

    Slot(Slot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::exchange(other.counter_, nullptr);
        }
        return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot() { release(); }

    void release();

private:
    explicit Slot(std::atomic<std::uint32_t>& counter) : counter_(&counter) {}
    std::atomic<std::uint32_t>* counter_;
};

// Built once per server, read-only afterwards. `token` is a secret: never logged.
struct Auth {
    std::string bearer; // "Bearer {token}"
    std::string token;
    std::array<std::string, 2> hosts; // "127.0.0.1:{port}", "localhost:{port}"
    std::uint16_t port = 0;

    static Auth make(std::string_view token, std::uint16_t port);
};

struct Header {
    std::string name; // as received, not case-folded
    std::string value;
};

// A request head: everything before the blank line, and what arrived after it.
struct Head {
    std::string method;
    std::string target; // path and query string, as sent
    std::vector<Header> headers;
    std::string rest;
};

// What the transport needs of the daemon, and its clocks. Tests shorten the waits.
struct Endpoint {
    std::shared_ptr<Slots> slots;
    std::shared_ptr<events::Bus> bus;
    std::function<Reply(const Req&)> answer; // the route table, guarded against exceptions
    std::chrono::milliseconds head_deadline{5'000};
    std::chrono::milliseconds body_deadline{10'000};
    std::chrono::milliseconds ping_every{15'000}; // event-stream keep-alive after this silence
    // Refusals are the lines an outsider can make the daemon write at will.
    std::shared_ptr<common::log::Throttle> refusals = std::make_shared<common::log::Throttle>();
};

struct Serving {
    std::uint16_t port = 0; // the port actually bound
    std::jthread thread;    // the accept thread; runs until `stop`, then joins every connection thread
    std::function<void()> stop; // ends the accept thread; the owner then joins `thread`
    // True once the accept thread has cut and joined every connection, within `limit`.
    std::function<bool(std::chrono::milliseconds limit)> wait_stopped;
};

// Binds 127.0.0.1:`port` (0: the system chooses) and, when the machine has IPv6, [::1] on the same
// port, so that no other process can take the address a client dialling "localhost" may reach
// first. Then starts the accept thread.
// Errors: "écoute 127.0.0.1:{port}: {reason}", "écoute [::1]:{port}: {reason}", "adresse: {reason}".
std::expected<Serving, std::string> serve_endpoint(Endpoint endpoint, std::uint16_t port, std::string token);

// Where a connection leaves its place under the connection cap while it only waits on its client.
// A connection comes in parked: until its thread has read a request head, the place may go to a
// newcomer, so that connections whose threads have not even started yet can be cut too.
class Parking {
public:
    virtual ~Parking() = default;
    virtual void park(Slot slot) = 0;
    // Nothing when the place went to a newcomer meanwhile (the connection was then cut).
    virtual std::optional<Slot> unpark() = 0;
    // A place for a connection whose head has arrived whole after all: a free one, or one taken
    // from a connection still waiting on its client.
    virtual std::optional<Slot> claim() = 0;
};

// Serves one connection to its end; owns the socket. Its place under the cap starts in `parking`.
void handle(const Endpoint& endpoint, common::UniqueFd conn, const Auth& auth, Parking& parking);
// The same on a socket the caller keeps and closes once this returns.
void handle(const Endpoint& endpoint, int conn, const Auth& auth, Parking& parking);

// A request target as it may be logged: secrets masked, at most 200 characters.
std::string logged_target(std::string_view target);

// Reads one request head within `deadline` (at most 2 KiB a read, refused past 16 KiB).
std::expected<Head, std::string> read_head(int fd, std::chrono::milliseconds deadline);
// The head's own text (before the blank line) taken apart; `rest` is stored as given.
std::expected<Head, std::string> parse_head(std::string_view head, std::string rest);

// One read bounded by `deadline`: "échéance dépassée" once it has passed.
std::expected<std::size_t, std::string> read_by(int fd, std::span<char> buf,
                                                std::chrono::steady_clock::time_point deadline);

// The largest body accepted for this method and target, in bytes.
std::uint64_t max_body(std::string_view method, std::string_view target);

// GET /hello: the identity proof for the nonce of `target`, or 400.
Reply hello_reply(std::string_view target, std::string_view token, std::uint16_t port);

// Writes the reply and shuts the write side: nothing follows a reply on its connection. A client
// gone is logged at DEBUG, never reported.
void write_reply(int fd, const Reply& reply);
// Sends {"error": message} and drains what the client still sends (1 s, 256 KiB at most); the
// caller then closes.
void refuse(int conn, std::uint16_t status, std::string_view message);
// Streams every bus event as "data: {json}\n\n", ": ping\n\n" after each `ping_every` of
// silence, until the client leaves or the bus drops the subscriber.
void stream_events(int conn, events::Subscription sub, std::chrono::milliseconds ping_every);

} // namespace dudove::api
