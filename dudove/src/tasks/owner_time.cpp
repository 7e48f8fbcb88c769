#include "tasks/owner_time.hpp"

namespace dudove::tasks {

std::expected<std::size_t, std::string> retime_owner_time(const home::Home&, std::string_view, std::int64_t,
                                                          const clock::Tz&) {
    return 0;
}

} // namespace dudove::tasks
