#include "install/machine_commands.hpp"

#include "base/log.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "install/install_checks.hpp"
#include "link/machines.hpp"

namespace app::install::machine_commands {

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

std::vector<std::string> aliases(const std::optional<fs::path>& user_home) {
    if (!user_home) return {};
    auto text = common::file::read(*user_home / ".ssh/config", common::file::OUTSIDE);
    if (!text || !common::text::is_valid_utf8(*text)) return {};
    return link::machines::ssh_config_aliases(*text);
}

} // namespace

std::expected<nlohmann::json, common::Error> machines_list(const fs::path& registry, const std::optional<fs::path>& user_home) {
    auto all = link::machines::load(registry);
    if (!all) return std::unexpected(std::move(all.error()));
    const auto found = aliases(user_home);
    log::info(TARGET, "machines listées", {{"machines", all->size()}, {"aliases", found.size()}});
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& m : *all) listed.push_back(nlohmann::json(link::machines::to_json(m)));
    return nlohmann::json{{"app_version", install::DUDOVE_VERSION}, {"machines", std::move(listed)}, {"ssh_aliases", found}};
}

std::expected<nlohmann::ordered_json, common::Error> machine_add(const fs::path& registry, std::string_view host,
                                                                 std::string_view label,
                                                                 const std::optional<std::string>& identity_file,
                                                                 std::int64_t now_ms) {
    std::optional<std::string> key;
    if (identity_file && !common::text::trim(*identity_file).empty()) key = identity_file;
    auto added = link::machines::add(registry, common::text::trim(host), label, key, now_ms);
    if (!added) return std::unexpected(std::move(added.error()));
    return link::machines::to_json(*added);
}

} // namespace app::install::machine_commands
