#pragma once
// The card that asks the owner to let an agent use one of the owner's signed-in sites.
#include <string>
#include <string_view>

namespace dudove::telegram::texts {

// The card's Telegram HTML. `domain` is the site granted, `requested` what the agent wrote and
// `reason` its reason, both as the agent gave them: they are cleaned, masked and escaped here.
// `copies` says whether the agent gets copies of the owner's sign-ins or the owner's own Chrome.
std::string browser_site_request_html_for(std::string_view agent_name, std::string_view domain,
                                          std::string_view requested, std::string_view reason, bool copies);

} // namespace dudove::telegram::texts
