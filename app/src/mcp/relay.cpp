/*
 * Carries a tool call to the app over a Unix socket and brings back its answer or a French failure
 * text. A call first needs the key held in this process: forward_agents copies it under key_mu, or
 * has greet obtain it, then passes the request to exchange. There the token is read, the socket
 * connected, one line sent and one line read back, and the connection closes on return. Connecting
 * runs on a thread of its own so that the caller's wait stays bounded, while the sending and
 * reading rely on socket time-outs.
 */
#include "mcp/relay.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::mcp {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Opens the texts for failures to reach the app; the cause follows in brackets.
constexpr std::string_view NOT_OPEN = "L'app Kestrune n'est pas ouverte";
constexpr std::string_view NO_ANSWER = "L'app Kestrune n'a rien répondu (fermée pendant l'appel ?)";
constexpr std::size_t READ_CHUNK = 8192;
constexpr int CONNECT_SECONDS = 5; // what the message names, whatever a test sets

// A zero timeval would switch the socket's time-out off and let the call block without end, hence
// the floor of 1 ms. For example 1500 ms gives 1 s and 500000 µs.
timeval to_timeval(milliseconds d) {
    d = std::max(d, milliseconds(1));
    return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// The connecting thread's outcome, handed over once; an abandoned connection is closed by the thread.
struct Handoff {
    // Guards the fields below, which the caller and the connecting thread both use. Either done or
    // abandoned is set first under it, and that settles which side closes the descriptor.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    common::UniqueFd fd;
    int err = 0;
};

// Connecting threads whose outcome came too late: each ends by its own send time-out, and the
// process joins them at exit.
std::mutex late_mu;
std::vector<std::jthread> late;

// Returns a connected socket the caller owns, or the failure text. The thread captures the handoff
// by shared pointer and the address by value, so it can outlive this call without touching its
// stack.
Result<common::UniqueFd> connect_with(const fs::path& socket_path, milliseconds limit) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket_path.string();
    // The path needs room for its closing NUL: where sun_path has 108 bytes, 107 characters fit
    // and 108 are refused here instead of being cut to another path.
    if (p.size() >= sizeof addr.sun_path) return fail(fmt::format("{} (socket : {})", NOT_OPEN, common::errno_text(ENAMETOOLONG)));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    auto handoff = std::make_shared<Handoff>();
    auto thread = common::spawn_owned("mcp-connect", [handoff, addr, limit](std::stop_token) {
        common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int err = 0;
        if (!fd) {
            err = errno;
        } else {
            // A blocking connect to a full backlog waits for the send time-out, a little longer than
            // the caller waits: the caller's wait decides, and the thread always ends.
            const timeval tv = to_timeval(limit + seconds(1));
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int r;
            do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            while (r < 0 && errno == EINTR);
            if (r < 0) err = errno;
        }
        std::lock_guard lock(handoff->mu);
        if (handoff->abandoned) return; // fd closes here
        handoff->done = true;
        handoff->err = err;
        if (!err) handoff->fd = std::move(fd);
        handoff->cv.notify_one();
    });
    if (!thread) return fail(fmt::format("{} (socket : {})", NOT_OPEN, thread.error()));
    std::unique_lock lock(handoff->mu);
    // The predicate is tested once more when the time runs out, so an outcome that arrives just at
    // the limit is still taken. Otherwise abandoned is set under the same lock, and the thread, on
    // finding it, closes its own socket.
    if (!handoff->cv.wait_for(lock, limit, [&] { return handoff->done; })) {
        handoff->abandoned = true;
        lock.unlock();
        std::lock_guard keep(late_mu);
        // Destroying a jthread joins it, which would make this call wait for the slow connect
        // after all; moving it to the list puts that off.
        late.push_back(std::move(*thread));
        return fail(fmt::format("{} (aucune réponse du socket en {} s)", NOT_OPEN, CONNECT_SECONDS));
    }
    lock.unlock();
    // The thread has nothing left to do but leave, so this is brief. After it the handoff has a
    // single user and is read without the lock.
    thread->join();
    if (handoff->err) return fail(fmt::format("{} (socket : {})", NOT_OPEN, common::errno_text(handoff->err)));
    return std::move(handoff->fd);
}

// The reply's one line, read until its first line feed or the end of the stream.
Result<std::string> read_reply(int fd, steady_clock::time_point deadline, seconds shown) {
    const std::string too_late = fmt::format("L'app Kestrune n'a pas répondu en {} s", shown.count());
    std::string line;
    char buf[READ_CHUNK];
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) return fail(too_late);
        // The time-out is set anew from what is left before each read, so a reply that trickles in
        // cannot stretch the total wait past the deadline.
        const timeval tv = to_timeval(left);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return fail(too_late);
            return fail("réponse de l'app illisible : " + common::errno_text(errno));
        }
        if (n == 0) {
            // A stream closed before any byte is a failure, but one closed after some text yields
            // that text as the reply; the JSON parser then decides whether it is complete.
            if (line.empty()) return fail(std::string(NO_ANSWER));
            return line;
        }
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const auto nl = got.find('\n');
        // Without a line feed, nl is npos and the whole chunk is appended. With one, what follows
        // it in the chunk is dropped, as a connection carries a single reply.
        line.append(got.substr(0, nl));
        if (line.size() > REPLY_MAX_BYTES) return fail("réponse de l'app trop longue");
        if (nl != std::string_view::npos) return line;
    }
}

} // namespace

// The clamp comes before the addition, so a huge wait_s cannot overflow. A wait_s of 10 gives 90 +
// 30 = 120 s, 200 gives 230 s and 1000 gives 330 s; a negative, fractional or text value gives the
// plain 120 s.
seconds reply_deadline(std::string_view tool, const Json& args) {
    if (tool == "agents_send" && args.is_object()) {
        auto it = args.find("wait_s");
        if (it != args.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            return seconds(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 90, 300) + 30);
    }
    return seconds(120);
}

// The failure texts are fragments that complete the sentence exchange builds around them, so a
// change of wording must still read well there.
Result<std::string> read_token(const fs::path& path) {
    auto bytes = common::file::read(path, {.regular_nofollow = true, .max_bytes = TOKEN_MAX_BYTES});
    if (!bytes) {
        switch (bytes.error()) {
        case EISDIR:
        case EINVAL: return fail("qui n'est pas un fichier ordinaire");
        case EFBIG: return fail("trop long");
        default: return fail("illisible : " + common::errno_text(bytes.error()));
        }
    }
    // The token is placed in a JSON request, whose text must be UTF-8.
    if (!common::text::is_valid_utf8(*bytes)) return fail("illisible (texte attendu)");
    const std::string token(common::text::trim(*bytes));
    if (token.empty()) return fail("vide");
    return token;
}

namespace {

// The key the control point gave this server: in its memory alone, never in a file or the
// environment, where the session's other processes would read it.
std::mutex key_mu;
std::optional<std::string> held_key;
void (*key_held)() = nullptr;

// One request line to the app's control point, its reply's `ok` value or the failure: not_found
// where no app answers (no token to read, no socket to reach), upstream for what an app answered.
std::expected<Json, common::Error> exchange(const fs::path& run, Json request, const RelayOptions& options,
                                            steady_clock::time_point deadline, seconds shown) {
    using common::Error;
    // Read afresh for each exchange, since the token belongs to one launch of the app and a kept
    // copy would fail after a restart.
    auto token = read_token(run / "control.token");
    if (!token) return std::unexpected(Error::not_found(fmt::format("{} (jeton du point de contrôle {})", NOT_OPEN, token.error())));
    auto fd = connect_with(run / "control.sock", options.connect);
    if (!fd) return std::unexpected(Error::not_found(fd.error()));
    request["token"] = *token;
    const std::string line = common::json::compact(request) + "\n";
    const timeval tv = to_timeval(options.write);
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(Error::upstream(std::string(NO_ANSWER)));
    for (std::size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by
        // default end the whole server. A send may take part of the line, so the loop resumes
        // after the bytes already sent.
        const ssize_t n = ::send(fd->get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(Error::upstream(std::string(NO_ANSWER)));
        sent += static_cast<std::size_t>(n);
    }
    auto reply = read_reply(fd->get(), deadline, shown);
    if (!reply) return std::unexpected(Error::upstream(reply.error()));
    auto parsed = common::json::parse(*reply);
    if (!parsed) return std::unexpected(Error::upstream("réponse de l'app illisible (JSON attendu)"));
    if (parsed->is_object()) {
        // An error member is looked for first, so it wins over an ok in the same reply. An error
        // that is not a string is passed on as its JSON text.
        if (auto e = parsed->find("error"); e != parsed->end())
            return std::unexpected(Error::upstream(e->is_string() ? e->get<std::string>() : common::json::compact(*e)));
        if (auto ok = parsed->find("ok"); ok != parsed->end()) return *ok;
    }
    return std::unexpected(Error::upstream("réponse de l'app sans ok ni error"));
}

} // namespace

void set_key(std::optional<std::string> key) {
    std::lock_guard lock(key_mu);
    held_key = std::move(key);
}

void on_key(void (*held)()) {
    std::lock_guard lock(key_mu);
    key_held = held;
}

std::expected<void, common::Error> greet(const RelayOptions& options) {
    auto root = kestrune_dir();
    if (!root) return std::unexpected(common::Error::unreadable("no home dir"));
    constexpr seconds limit(10);
    // The ten seconds start before the token is read and the socket connected, so those steps use
    // up part of them.
    auto answer = exchange(*root / "run", Json{{"hello", true}}, options, steady_clock::now() + limit, limit);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object() || !answer->contains("key") || !(*answer)["key"].is_string() || (*answer)["key"].get_ref<const std::string&>().empty())
        return std::unexpected(common::Error::upstream("réponse de l'app sans clé"));
    std::lock_guard lock(key_mu);
    // Runs with key_mu held and just before the key is stored, so the callback must not call
    // set_key, on_key or forward_agents: each locks the same mutex and would deadlock.
    if (key_held) key_held();
    held_key = (*answer)["key"].get<std::string>();
    return {};
}

Result<Json> forward_agents(std::string_view tool, const Json& args, const RelayOptions& options) {
    auto root = kestrune_dir();
    if (!root) return fail("no home dir");
    const fs::path run = *root / "run";
    const auto started = steady_clock::now();
    std::optional<std::string> session = env_text("KESTRUNE_TERM_ID");
    // An empty variable counts as unset, so the request carries no session field rather than an
    // empty one.
    if (session && session->empty()) session.reset();
    const seconds shown = reply_deadline(tool, args);

    // Wrapped in a lambda so that its several early returns all pass through the timing and log
    // line below.
    auto outcome = [&]() -> Result<Json> {
        std::optional<std::string> key;
        {
            std::lock_guard lock(key_mu);
            key = held_key;
        }
        // No key yet (the app was not open when this server started): asked for now, once given.
        if (!key) {
            if (auto greeted = greet(options); !greeted) return fail(std::move(greeted.error().text));
            std::lock_guard lock(key_mu);
            key = held_key;
        }
        Json request = {{"args", args}, {"key", *key}, {"tool", tool}};
        if (session) request["session"] = *session;
        // The default deadline runs from the start of the call, so time spent greeting and
        // connecting is taken from it; the replacement runs from this point.
        const auto deadline = options.reply ? steady_clock::now() + *options.reply : started + shown;
        auto answer = exchange(run, std::move(request), options, deadline, shown);
        if (!answer) return fail(std::move(answer.error().text));
        return std::move(*answer);
    }();
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - started).count();
    // The log goes to stderr because stdout carries the protocol's replies. The tool name is a
    // string_view with no closing NUL, hence the explicit length.
    std::fprintf(stderr, "[kestrune-mcp] agents tool=%.*s outcome=%s elapsed=%lldms\n", static_cast<int>(tool.size()),
                 tool.data(), outcome ? "ok" : "error", static_cast<long long>(elapsed));
    return outcome;
}

} // namespace app::mcp
