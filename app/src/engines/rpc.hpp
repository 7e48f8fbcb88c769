#pragma once
// Line-delimited JSON-RPC over a child's standard input and output, without the "jsonrpc"
// member: numbered requests waited for with or without a deadline, answers to the child's own
// requests, and one reader thread sorting what comes back. The reader hands notifications and
// server requests to a callback, one at a time in arrival order, and reports the end of the
// child's output once; the callback must never wait for a reply, which that same reader reads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/thread.hpp"

namespace app::engines {

struct RpcError {
    std::optional<std::int64_t> code; // only when the child sent one
    std::string message;
};

struct RpcNotification {
    std::string method;
    nlohmann::json params;
};
struct RpcServerRequest {
    nlohmann::json id; // as the child sent it, whatever its type
    std::string method;
    nlohmann::json params;
};
using RpcMessage = std::variant<RpcNotification, RpcServerRequest>;
using RpcResult = std::expected<nlohmann::json, RpcError>;

// "CODEX_TIMEOUT: {method} sans réponse après {seconds} s", seconds in shortest form.
std::string timeout_text(std::string_view method, std::chrono::milliseconds timeout);
// A duration in seconds, shortest: 30 s → "30", 2.5 s → "2.5".
std::string seconds_text(std::chrono::milliseconds d);

// The one-shot reply channel of one request.
class RpcReply {
public:
    void put(RpcResult result);
    void close(); // no outcome will come
    // None when the channel closed without an outcome or the time ran out.
    std::optional<RpcResult> wait(std::optional<std::chrono::milliseconds> limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<RpcResult> result_;
    bool closed_ = false;
};

class RpcClient {
public:
    // The message and the client it arrived on, which the callback may answer on at once.
    using OnMessage = std::function<void(RpcMessage, RpcClient)>;
    using OnEnd = std::function<void()>;
    struct Shared;

    // Starts the reader in `threads`, which owns and joins it; the client itself never owns the
    // child. `ends`, when given, is the child's pidfd: its exit ends the output even while a
    // process it started still holds the pipe. Fails with the system's reason when the thread
    // cannot be made.
    static std::expected<RpcClient, common::Error> spawn(common::ThreadGroup& threads, common::UniqueFd child_out,
                                                       common::UniqueFd child_in, OnMessage on_message, OnEnd on_end,
                                                       common::UniqueFd ends = {});
    explicit RpcClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    RpcResult request(std::string_view method, nlohmann::json params);
    RpcResult request_timeout(std::string_view method, nlohmann::json params, std::chrono::milliseconds timeout);
    // Failures are logged, not returned.
    void respond(const nlohmann::json& id, nlohmann::json result);
    void notify(std::string_view method, nlohmann::json params);

    std::expected<std::pair<std::int64_t, std::shared_ptr<RpcReply>>, RpcError> send(std::string_view method, nlohmann::json params);
    std::expected<void, common::Error> write_line(const nlohmann::json& value);

    bool closed() const;
    bool same(const RpcClient& other) const { return shared_ == other.shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace app::engines
