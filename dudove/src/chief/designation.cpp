#include "chief/designation.hpp"

#include "common/log.hpp"
#include "store/store.hpp"

namespace dudove::chief {

bool is_chief(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    if (!record) {
        common::log::warn("chief: config illisible, règle stricte", {{"agent", agent}, {"error", record.error()}});
        return true;
    }
    return record->chief;
}

} // namespace dudove::chief
