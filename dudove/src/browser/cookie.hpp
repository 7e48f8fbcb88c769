#pragma once
// A cookie in the DevTools cookie-parameter shape, as copied sessions are handed to a browser.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dudove::browser {

struct CdpCookie {
    std::string name{};
    std::string value{};
    std::optional<std::string> domain{}; // a cookie that is not host-only
    std::optional<std::string> url{};    // a host-only cookie
    std::string path{};
    bool secure = false;
    bool http_only = false;
    std::optional<std::string> same_site{}; // "Lax", "Strict" or "None"
    std::optional<double> expires{};        // seconds since the epoch; none for a session cookie

    bool operator==(const CdpCookie&) const = default;
};

// The DevTools object; absent members are left out.
nlohmann::json to_json(const CdpCookie& cookie);

} // namespace dudove::browser
