#pragma once
// The quota guard that runners, the scheduler, the API and the Telegram gateway consult before
// spending a subscription's usage. For now it only exists; its rules grow here.
#include <memory>

namespace dudove::quota {

class QuotaGuard {
public:
    QuotaGuard() = default;
    // The daemon's guard, built once at start.
    static std::shared_ptr<QuotaGuard> from_env();
};

} // namespace dudove::quota
