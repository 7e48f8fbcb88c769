#include "team/brief.hpp"

namespace dudove::team::brief {

std::expected<void, store::Error> remove_brief(const home::Home&, std::string_view) { return {}; }

std::expected<std::optional<std::string>, store::Error> ensure_brief(const home::Home&, const store::AgentConfig&,
                                                                     std::int64_t) {
    return std::nullopt;
}

} // namespace dudove::team::brief
