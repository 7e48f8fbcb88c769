#pragma once
// Request notices (chief-notices.json in the home): each step of a request on some machine, as the
// app's watcher reports it, kept for the Chief and told to the owner when it matters to them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::mail {

inline constexpr std::string_view NOTICES_FILE = "chief-notices.json";
inline constexpr std::size_t NOTICES_MAX = 200;

// Fields in the order the file writes them.
struct Notice {
    std::string machine;
    std::string id;
    std::string demandeur_nom;
    std::string type;
    std::string etat;
    std::optional<std::string> raison; // written null when absent
    std::optional<std::string> il_faut; // left out when absent
    std::optional<std::string> livrable;
    std::int64_t ms = 0;
    bool operator==(const Notice&) const = default;
};

std::expected<Notice, common::Error> notice_from(const common::json::Json& value);
common::json::Ordered notice_json(const Notice& notice);

struct Noted {
    bool fresh = false; // false when the same step was already noted
    Notice notice;
};

// Checks and records one step: invalid ("type inconnu", "état inconnu", "id invalide",
// "machine invalide", in that order) leaves the file alone; an unreadable file is never written.
std::expected<Noted, common::Error> notice(const home::Home& home, const common::json::Json& body,
                                           std::int64_t now_ms);
// Every notice, oldest first, read without the lock.
std::expected<std::vector<Notice>, common::Error> notices(const home::Home& home);
// One clean line of at most 200 characters, secrets masked; nothing for a non-text or blank value.
std::optional<std::string> short_field(const common::json::Json& body, std::string_view key);
// The step in one line for the owner; nothing for a step that stays with the Chief.
std::optional<std::string> owner_line(const Notice& notice);

} // namespace dudove::chief::mail
