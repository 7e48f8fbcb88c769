#pragma once
// The daemon's shared state behind the local API: the runner context and one runner per agent.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/http.hpp"
#include "runner/ctx.hpp"

namespace dudove::runner {
class Runner;
}

namespace dudove::api {

class Daemon {
public:
    // Builds the daemon's shared state on the context. Never fails the start.
    static std::shared_ptr<Daemon> create(std::shared_ptr<runner::Ctx> ctx);

    // Asks every runner to stop within `limit`, each on a thread of its own; turns in progress
    // stay recorded for resumption.
    void shutdown_all(std::chrono::milliseconds limit);

    const std::shared_ptr<runner::Ctx>& ctx() const { return ctx_; }
    // The caps on the API's connections, one set for the daemon.
    const std::shared_ptr<Slots>& slots() const { return slots_; }

private:
    explicit Daemon(std::shared_ptr<runner::Ctx> ctx) : ctx_(std::move(ctx)) {}

    std::shared_ptr<runner::Ctx> ctx_;
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
    std::mutex runners_mu_;
    std::map<std::string, std::shared_ptr<runner::Runner>> runners_;
};

} // namespace dudove::api
