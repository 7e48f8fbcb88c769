#pragma once
// Stateless checks of names and values shared by the agent record, the store, the preferences and
// the subscriptions (hosts: base/host). Errors are the French texts shown to the owner.
#include <expected>
#include <string>
#include <string_view>

namespace dudove::store {

// Display name → identifier of [a-z0-9-], never empty ("agent" when nothing is left).
std::string slugify(std::string_view name);

// The only reserved identifier is "app" (the desktop app's own address space).
std::expected<void, std::string> check_reserved(std::string_view name);

// 1–80 characters of [A-Za-z0-9._:-], not starting with "-" (it would read as an option).
std::expected<void, std::string> validate_model(std::string_view model);

// Agent identifiers become folder names: non-empty, only [a-z0-9-].
bool valid_agent_id(std::string_view id);
// "identifiant d'agent invalide: \"…\""
std::string invalid_id_message(std::string_view id);

} // namespace dudove::store
