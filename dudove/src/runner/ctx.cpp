/*
 * Builds the context that runners share and decides, from a cached probe of the installed
 * `claude`, whether work is refused. Both refusal calls go through claude_check_with, differing
 * only in mode, and turn a verdict that is not ok into too_old_text. The cached verdict and its
 * time are guarded by check_mu_, while the atomic checking_ marks a probe in progress.
 */
#include "runner/ctx.hpp"

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "policy/approvals.hpp"
#include "claude/quota.hpp"

namespace dudove::runner {

std::unique_ptr<Ctx> Ctx::create(home::Home home, fs::path claude, fs::path exe) {
    auto ctx = std::make_unique<Ctx>();
    ctx->home = std::move(home);
    ctx->claude = std::move(claude);
    ctx->exe = std::move(exe);
    ctx->index = index::Index::open_home(ctx->home);
    ctx->bus = std::make_shared<events::Bus>();
    ctx->approvals = std::make_shared<permissions::Approvals>();
    ctx->generations = std::make_shared<accounts::Generations>();
    ctx->browser = browser::sites::BrowserManager::with_backend(ctx->home, std::make_shared<browser::NullBackend>());
    // The manager gets the same bus and approvals instances that the context holds, so both must
    // exist by this point.
    ctx->browser->set_bus(ctx->bus);
    ctx->browser->set_approvals(ctx->approvals);
    ctx->quota = std::make_shared<quota::QuotaGuard>();
    return ctx;
}

ClaudeCheck Ctx::claude_check_with(CheckMode mode) {
    std::optional<Cached> entry;
    {
        std::lock_guard lock(check_mu_);
        entry = cached_;
    }
    if (entry) {
        // An age equal to the TTL is already stale: with the default 60 s, a verdict stored at 0 s
        // is still returned at 59 s, and mode Fresh probes again at 60 s.
        bool stale = clock->steady_now() - entry->at >= check_ttl;
        if (mode == CheckMode::Cached || !stale || (mode == CheckMode::FreshIfBlocked && entry->check.ok))
            return entry->check;
    }
    bool was_checking = checking_.exchange(true);
    // While another thread probes, a stale verdict is returned rather than starting a second
    // probe. With an empty cache there is nothing to return, so simultaneous first callers each
    // run their own.
    if (entry && was_checking) {
        common::log::debug("version de claude : relecture déjà en cours — lecture gardée rendue");
        return entry->check;
    }
    if (entry) {
        common::log::info("version de claude relue (lecture périmée)",
                          {{"version", entry->check.version.value_or("")}, {"ok", entry->check.ok}});
    }
    // Runs outside check_mu_, so callers that can use the cached verdict don't wait for the probe.
    ClaudeCheck fresh = checker(claude, std::chrono::seconds(3));
    {
        std::lock_guard lock(check_mu_);
        cached_ = Cached{fresh, clock->steady_now()};
    }
    // A call that found the flag taken leaves it to the thread that took it.
    if (!was_checking) checking_.store(false);
    return fresh;
}

std::string too_old_text(const ClaudeCheck& check) {
#ifdef __APPLE__
    constexpr auto text = "Claude Code est trop ancien sur ce Mac ({}, il faut au moins {}) : mets à jour Claude Code "
                          "sur ce Mac (claude update)";
#else
    constexpr auto text = "Claude Code est trop ancien sur cette machine ({}, il faut au moins {}) : lance « Réparer » "
                          "dans l'app";
#endif
    return fmt::format(fmt::runtime(text), check.version.value_or("?"), claude_cli::MIN_CLAUDE_VERSION);
}

// An ok verdict passes at any age; a refusal is probed again once stale, so updating `claude`
// lifts it without a restart.
std::optional<std::string> Ctx::claude_refusal() {
    ClaudeCheck check = claude_check_with(CheckMode::FreshIfBlocked);
    if (check.ok) return std::nullopt;
    return too_old_text(check);
}

std::optional<std::string> Ctx::claude_refusal_for_login() {
    ClaudeCheck check = claude_check_with(CheckMode::Fresh);
    if (check.ok) return std::nullopt;
    return too_old_text(check);
}

std::string today() {
    common::process::Spec date;
    date.program = "date";
    date.args = {"+%F"};
    date.err = common::process::Stdio::Null;
    auto out = common::process::run(std::move(date), std::chrono::seconds(5));
    if (!out || !common::text::is_valid_utf8(out->out)) return {};
    // Trimmed because `date` ends its output with a newline.
    return std::string(common::text::trim(out->out));
}

} // namespace dudove::runner
