/*
 * Exchanges JSON messages, one per line, with a child over two descriptors. A request takes a
 * number, registers a reply slot under it and is then written; the reader thread cuts the child's
 * output into lines, puts each reply into its slot and hands the rest to the callback. Copies of a
 * client share one block of state, so any of them can write or wait from any thread. When the
 * output ends, the reader marks the connection closed, fails the slots still waiting and reports
 * the end last.
 */
#include "engines/rpc.hpp"
#include "base/machine_codes.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/log.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace app::engines {

namespace {

constexpr std::string_view RPC_LOG = "kestrune::engine";

bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

// Raw lines carry prompts and command output: masked before they reach a log.
void log_raw(log::Level level, std::string_view message, std::string_view line) {
    // Tested first so that redaction costs nothing when the level is off.
    if (!log::enabled(level, RPC_LOG)) return;
    log::write(level, RPC_LOG, message, {{"line", common::redact::redact(line)}});
}

// Gives none for a string, a fraction or null, which cannot match the integer keys of `pending`.
std::optional<std::int64_t> int_id(const nlohmann::json& id) {
    if (id.is_number_integer()) return id.get<std::int64_t>();
    if (id.is_number_unsigned()) {
        const auto u = id.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

} // namespace

std::string seconds_text(std::chrono::milliseconds d) {
    // The division is done in floating point to keep fractions: 250 ms gives "0.25". to_chars
    // ignores the locale, so the separator is a dot.
    const double s = static_cast<double>(d.count()) / 1000.0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s);
    return ec == std::errc() ? std::string(buf, end) : std::to_string(s);
}

std::string timeout_text(std::string_view method, std::chrono::milliseconds timeout) {
    return codes::coded(codes::CODEX_TIMEOUT, std::string(method) + " sans réponse après " + seconds_text(timeout) + " s");
}

void RpcReply::put(RpcResult result) {
    std::lock_guard lock(mu_);
    // The first outcome wins: a later one, or one that comes after close(), is dropped.
    if (!result_ && !closed_) result_ = std::move(result);
    cv_.notify_all();
}

void RpcReply::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<RpcResult> RpcReply::wait(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mu_);
    // Checked before sleeping and after each wake-up, so an outcome put before the wait began is
    // found at once and a spurious wake-up is ignored.
    auto ready = [this] { return result_.has_value() || closed_; };
    if (limit) cv_.wait_for(lock, *limit, ready);
    else cv_.wait(lock, ready);
    if (!result_) return std::nullopt;
    // The outcome is moved out, so a reply is to be waited for once. It is returned even if the
    // channel was closed after it came.
    return std::move(*result_);
}

// Kept alive by the clients and the reader together. No function here takes one of the three locks
// while holding another; keep it so, or threads could deadlock.
struct RpcClient::Shared {
    // Held for a whole line, so that lines from several threads do not mix.
    std::mutex writer_mu;
    common::UniqueFd writer;
    std::mutex id_mu;
    std::int64_t next_id = 1;
    std::mutex pending_mu;
    std::map<std::int64_t, std::shared_ptr<RpcReply>> pending;
    // Guarded by `pending_mu` together with the map: a new request is either in the map when the
    // reader empties it or refused, and so never left waiting.
    bool closed = false;
};

namespace {

// The caller must have checked that "id" is present, since the lookup on a const object requires
// it.
void on_response(RpcClient::Shared& s, const nlohmann::json& msg) {
    const auto id = int_id(msg["id"]);
    if (!id) return;
    std::shared_ptr<RpcReply> reply;
    {
        std::lock_guard lock(s.pending_mu);
        // Taking the entry out under the lock gives this reply sole claim to the slot; waking the
        // waiter happens after the lock is released.
        auto node = s.pending.extract(*id);
        // Nobody waits under this number, for instance because the request timed out: the reply is
        // dropped.
        if (!node) return;
        reply = std::move(node.mapped());
    }
    // An "error" member takes precedence over "result". If it is not an object, the error carries
    // no code and an empty message.
    if (msg.contains("error")) {
        const auto& e = msg["error"];
        RpcError err;
        if (e.is_object()) {
            if (e.contains("code")) err.code = int_id(e["code"]);
            if (e.contains("message") && e["message"].is_string()) err.message = e["message"].get<std::string>();
        }
        reply->put(std::unexpected(std::move(err)));
        return;
    }
    reply->put(msg.contains("result") ? msg["result"] : nlohmann::json(nullptr));
}

void handle_line(const std::shared_ptr<RpcClient::Shared>& origin, std::string_view line, const RpcClient::OnMessage& on_message) {
    auto& s = *origin;
    if (blank(line)) return;
    log_raw(log::Level::trace, "rpc<-raw", line);
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) {
        if (log::enabled(log::Level::warn, RPC_LOG))
            log::warn(RPC_LOG, "unparseable rpc line", {{"line", common::redact::redact(line)}});
        return;
    }
    auto& msg = *parsed;
    const bool has_id = msg.contains("id");
    // An id with an outcome is a reply, an id without one is a request from the child, and a
    // method without an id is a notification. An object that fits none of these is ignored.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return on_response(s, msg);
    auto params = msg.contains("params") ? std::move(msg["params"]) : nlohmann::json(nullptr);
    if (has_id) {
        // A request whose method is missing or not a string still reaches the callback, with an
        // empty name, so that its id can be answered.
        std::string method = msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : std::string();
        return on_message(RpcServerRequest{std::move(msg["id"]), std::move(method), std::move(params)}, RpcClient(origin));
    }
    if (msg.contains("method") && msg["method"].is_string())
        on_message(RpcNotification{msg["method"].get<std::string>(), std::move(params)}, RpcClient(origin));
}

void read_loop(std::stop_token stop, std::shared_ptr<RpcClient::Shared> s, common::UniqueFd out, common::UniqueFd ends,
               RpcClient::OnMessage on_message, RpcClient::OnEnd on_end) {
    common::StoppableRead reader(stop, ends.get());
    std::string pending;
    char buf[8192];
    auto run_guarded = [&](std::string_view line) {
        // Caught for each line, so that one message whose handling throws does not end the reader
        // and strand the requests still waiting.
        try {
            handle_line(s, line, on_message);
        } catch (const std::exception& e) {
            log::error(RPC_LOG, "rpc message handling failed", {{"error", e.what()}});
        }
    };
    for (;;) {
        const ssize_t n = reader(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // A read may end inside a line. After `{"a":1}\n{"b"` the newline is at 7 and `start`
        // becomes 8; the erase below keeps `{"b"` for the next read.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            run_guarded(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    // A last line without a newline is still handled, before the connection counts as closed.
    if (!pending.empty()) run_guarded(pending);
    out.reset();
    std::map<std::int64_t, std::shared_ptr<RpcReply>> failed;
    {
        std::lock_guard lock(s->pending_mu);
        s->closed = true;
        // The map is emptied under the lock, but the waiters are failed outside it.
        failed.swap(s->pending);
    }
    for (auto& [id, reply] : failed) reply->put(std::unexpected(RpcError{std::nullopt, "connection closed"}));
    log::warn(RPC_LOG, "rpc reader thread exited; failed pending requests", {{"count", static_cast<std::uint64_t>(failed.size())}});
    // Comes last, so closed() is already true and the old requests have failed when the callback
    // runs.
    if (on_end) on_end();
}

} // namespace

std::expected<RpcClient, common::Error> RpcClient::spawn(common::ThreadGroup& threads, common::UniqueFd child_out, common::UniqueFd child_in,
                                                       OnMessage on_message, OnEnd on_end, common::UniqueFd ends) {
    auto shared = std::make_shared<Shared>();
    shared->writer = std::move(child_in);
    // The group's bodies are copyable functions: the pipe travels in a shared cell.
    auto fds = std::make_shared<std::pair<common::UniqueFd, common::UniqueFd>>(std::move(child_out), std::move(ends));
    auto started = threads.start(common::spawn_owned, "codex-rpc-reader",
                                 [shared, fds, on_message = std::move(on_message), on_end = std::move(on_end)](std::stop_token stop) {
                                     // Both descriptors are moved out of the shared cell, so the
                                     // body can run only once.
                                     read_loop(std::move(stop), shared, std::move(fds->first), std::move(fds->second), on_message, on_end);
                                 },
                                 "connection closed");
    if (!started) return std::unexpected(common::Error::io(std::move(started.error())));
    return RpcClient(std::move(shared));
}

std::expected<void, common::Error> RpcClient::write_line(const nlohmann::json& value) {
    std::string line = common::json::compact(value);
    log_raw(log::Level::debug, "rpc->raw", line);
    // The newline joins the text before writing, so that one locked loop sends both. The framing
    // relies on the compact text having no line break of its own.
    line.push_back('\n');
    std::lock_guard lock(shared_->writer_mu);
    if (!shared_->writer) return std::unexpected(common::Error::io("stdin closed"));
    std::size_t done = 0;
    // A pipe may accept only part of the data; each turn continues from the first byte not yet
    // written.
    while (done < line.size()) {
        const ssize_t n = common::process::write_no_sigpipe(shared_->writer.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::pair<std::int64_t, std::shared_ptr<RpcReply>>, RpcError> RpcClient::send(std::string_view method, nlohmann::json params) {
    std::int64_t id;
    {
        std::lock_guard lock(shared_->id_mu);
        id = shared_->next_id++;
    }
    auto reply = std::make_shared<RpcReply>();
    {
        std::lock_guard lock(shared_->pending_mu);
        if (shared_->closed) return std::unexpected(RpcError{std::nullopt, "connection closed"});
        // Registered before the write, because the child may answer before write_line returns and
        // the reader would drop a reply without a slot.
        shared_->pending.insert_or_assign(id, reply);
    }
    nlohmann::json request{{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
    if (auto written = write_line(request); !written) {
        std::lock_guard lock(shared_->pending_mu);
        // Nothing will answer this number, so its slot is removed.
        shared_->pending.erase(id);
        return std::unexpected(RpcError{std::nullopt, "write failed: " + written.error().text});
    }
    return std::pair{id, std::move(reply)};
}

RpcResult RpcClient::request(std::string_view method, nlohmann::json params) {
    auto sent = send(method, std::move(params));
    if (!sent) return std::unexpected(sent.error());
    // There is no deadline: if no reply comes, the wait ends when the reader shuts down and puts
    // an error into the slot.
    if (auto outcome = sent->second->wait(std::nullopt)) return std::move(*outcome);
    return std::unexpected(RpcError{std::nullopt, "connection closed"});
}

RpcResult RpcClient::request_timeout(std::string_view method, nlohmann::json params, std::chrono::milliseconds timeout) {
    auto sent = send(method, std::move(params));
    if (!sent) return std::unexpected(sent.error());
    if (auto outcome = sent->second->wait(timeout)) return std::move(*outcome);
    {
        std::lock_guard lock(shared_->pending_mu);
        // Keeps abandoned slots from piling up, and makes a late reply fall through in
        // on_response. One that lands just before this erase is lost too: the caller still gets
        // the timeout.
        shared_->pending.erase(sent->first);
    }
    log::warn(RPC_LOG, "request_timeout: no response before the deadline, giving up",
              {{"method", std::string(method)}, {"timeout_secs", static_cast<double>(timeout.count()) / 1000.0}});
    return std::unexpected(RpcError{std::nullopt, timeout_text(method, timeout)});
}

void RpcClient::respond(const nlohmann::json& id, nlohmann::json result) {
    // The id goes back exactly as received, so the child can match it even if it is a string.
    if (auto written = write_line(nlohmann::json{{"id", id}, {"result", std::move(result)}}); !written)
        log::warn(RPC_LOG, "respond: write failed", {{"e", written.error()}, {"id", common::json::compact(id)}});
}

void RpcClient::notify(std::string_view method, nlohmann::json params) {
    // Carries no id and registers no slot, so no reply can be waited for.
    if (auto written = write_line(nlohmann::json{{"method", std::string(method)}, {"params", std::move(params)}}); !written)
        log::warn(RPC_LOG, "notify: write failed", {{"e", written.error()}, {"method", std::string(method)}});
}

bool RpcClient::closed() const {
    std::lock_guard lock(shared_->pending_mu);
    // Becomes true when the reader ends; a failed write alone does not set it.
    return shared_->closed;
}

} // namespace app::engines
