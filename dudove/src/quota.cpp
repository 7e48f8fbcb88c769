#include "quota.hpp"

namespace dudove::quota {

std::shared_ptr<QuotaGuard> QuotaGuard::from_env() { return std::make_shared<QuotaGuard>(); }

} // namespace dudove::quota
