// Any bytes may come out of the Codex app-server: the JSON-RPC reader sorts them into replies,
// notifications and server requests, and the router turns those into stream-json lines, turn
// marks, permission asks and rate limits. Nothing may crash or hang; the request sent first gets
// at most one outcome and is answered or closed once the output ends; every line the router makes
// is compact JSON.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"
#include "engines/codex_quota.hpp"
#include "engines/codex_router.hpp"
#include "engines/rpc.hpp"
#include "fuzz_home.hpp"

namespace eng = app::engines;

namespace {

void route(eng::RouterOutcome outcome) {
    if (auto* line = std::get_if<eng::routed::Line>(&outcome)) {
        auto value = common::json::parse(line->line);
        if (!value || common::json::compact(*value) != line->line) {
            std::fprintf(stderr, "codex_rpc_fuzz: not a compact JSON line: %s\n", line->line.c_str());
            std::abort();
        }
    } else if (auto* limits = std::get_if<eng::routed::RateLimits>(&outcome)) {
        (void)eng::parse_rate_limits(limits->params, 1'700'000'000'000);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    test_support::fuzz_home("codex-rpc-fuzz");
    int out_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
    common::UniqueFd child_out_read(out_pipe[0]), child_out_write(out_pipe[1]);
    common::UniqueFd child_in_read(in_pipe[0]), child_in_write(in_pipe[1]);
    // What the client writes to the child stays in the pipe: room for every answer it may give.
    ::fcntl(child_in_write.get(), F_SETPIPE_SZ, 1 << 20);

    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::size_t answered = 0;
    std::optional<std::shared_ptr<eng::RpcReply>> reply;
    {
        common::ThreadGroup threads;
        auto client = eng::RpcClient::spawn(
            threads, std::move(child_out_read), std::move(child_in_write),
            [&](eng::RpcMessage message, eng::RpcClient origin) {
                if (auto* n = std::get_if<eng::RpcNotification>(&message)) {
                    route(eng::dispatch_notification(n->method, n->params));
                } else {
                    auto& r = std::get<eng::RpcServerRequest>(message);
                    const auto outcome = eng::dispatch_server_request(r.method, r.id, r.params);
                    if (std::holds_alternative<eng::routed::Ignored>(outcome) && answered++ < 1000)
                        origin.respond(r.id, eng::declined_v1_result(r.method));
                    route(outcome);
                }
            },
            [&] {
                std::lock_guard lock(mu);
                ended = true;
                cv.notify_all();
            });
        if (!client) std::abort();
        auto sent = client->send("initialize", {{"clientInfo", {{"name", "kestrune"}}}});
        if (sent) reply = sent->second;
        if (!common::file::write_all(child_out_write.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
            std::abort();
        child_out_write.reset();
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; })) std::abort();
    }
    if (reply) (void)(*reply)->wait(std::chrono::milliseconds(0));
    return 0;
}
