#pragma once
// Branch pushes and pull requests: an agent's own branch goes from its clone through the site's
// mirror to GitHub (never forced, never the base), and a pull request from it into the granted
// base is opened and squash-merged with the owner's token, which the agent never sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "repos/repos.hpp"

namespace dudove::repos {

// One REST call: (HTTP status, JSON answer or null) whatever the status; 502 "GitHub injoignable
// : {}" when GitHub cannot be reached within 30 seconds.
Result<std::pair<long, Json>> github(std::string_view method, std::string_view path, std::string_view token,
                                     const std::optional<Json>& body, const Endpoints& ep);
// GitHub's "message", with the "errors" items' messages in parentheses; "réponse illisible".
std::string api_message(const Json& answer);

// {"branch", "ahead" (decimal text), "last"}.
Result<Json> push_via_mirror(const fs::path& mirror, const fs::path& clone, std::string_view url,
                             std::string_view agent, const Repo& grant, std::string_view branch,
                             std::string_view token, const Endpoints& ep);
Result<Json> push(const home::Home& home, std::string_view agent, const Repo& grant, std::string_view branch,
                  const Endpoints& ep);
// {"state": "opened"|"exists", "number", "url"}.
Result<Json> open_pr(const home::Home& home, std::string_view agent, const Repo& grant, std::string_view branch,
                     std::string_view title, std::string_view body, const Endpoints& ep);
// {"state": "merged", "number", "sha", "base", "title", "url"}; only the agent's own branch of
// this very repository into the granted base.
Result<Json> merge_pr(const home::Home& home, std::string_view agent, const Repo& grant, std::uint64_t number,
                      const Endpoints& ep);
// "🔀 {name} a fusionné PR #{n} sur {site} ({base}) : {title}\n{url}"
std::string merge_notice(std::string_view display_name, const Repo& grant, const Json& merged);

} // namespace dudove::repos
