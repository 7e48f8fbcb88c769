#include "api/daemon.hpp"

#include "common/log.hpp"

namespace dudove::api {

std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<runner::Ctx> ctx) {
    // Before any runner starts, so that no new message lands in an index still waiting for
    // its one-time import.
    if (ctx->index) ctx->index->backfill(ctx->home);
    return std::shared_ptr<Daemon>(new Daemon(std::move(ctx)));
}

void Daemon::shutdown_all(std::chrono::milliseconds limit) {
    std::size_t count = 0;
    {
        std::lock_guard lock(runners_mu_);
        count = runners_.size();
    }
    common::log::info("arrêt demandé — tours gardés pour la reprise", {{"agents", count}});
    // No runner is started by this daemon yet, so there is nothing to wait for within `limit`.
    (void)limit;
}

} // namespace dudove::api
