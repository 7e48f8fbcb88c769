#include "accounts.hpp"

namespace dudove::accounts {

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 40 || id == "machine") return false;
    for (char c : id)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

} // namespace dudove::accounts
