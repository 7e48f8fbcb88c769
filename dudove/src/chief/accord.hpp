#pragma once
// The owner's learned accords (chief-accords.json): once the owner accepted a request held for one
// of two learnable motives, the same agent's later requests on that motive pass without asking.
// Any refusal of that agent's requests withdraws all of them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::chief::accord {

inline constexpr std::string_view ACCORDS_FILE = "chief-accords.json";

struct Grant {
    std::string agent;
    std::string why; // one of the two learnable motives
    std::string task;
    std::int64_t at_ms = 0;

    bool operator==(const Grant&) const = default;
};

// "chemin de site dans le texte" and "type hors liste", byte for byte.
bool learnable(std::string_view why);

std::expected<std::vector<Grant>, common::Error> load(const home::Home& home);
std::expected<void, common::Error> save(const home::Home& home, const std::vector<Grant>& grants);
// False when `why` cannot be learned (nothing read or written).
std::expected<bool, common::Error> grant(const home::Home& home, std::string_view agent, std::string_view why,
                                         std::string_view task, std::int64_t at_ms);
// Whether the agent held any accord; the file is written only when it did.
std::expected<bool, common::Error> revoke(const home::Home& home, std::string_view agent);
// Never fails: an unreadable store holds no accord.
std::optional<Grant> granted(const home::Home& home, std::string_view agent, std::string_view why);
// "accord acquis : tu as accepté la demande {task} de cet agent le {UTC date} ({why}) ; …"
std::string note(const Grant& grant);

} // namespace dudove::chief::accord
