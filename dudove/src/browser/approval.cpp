#include "browser/approval.hpp"

#include <fmt/format.h>

#include "browser/sites.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"

namespace dudove::browser::approval {

namespace {
constexpr std::size_t MAX_TYPED_CHARS = 2000;
}

std::expected<Context, std::string> context(const home::Home&, sites::BrowserManager*, std::string_view,
                                            std::string_view, const common::json::Json&) {
    return std::unexpected("navigateur indisponible sur ce démon : action refusée");
}

std::string summary(std::string_view short_tool, const common::json::Json&, const Context& context) {
    return fmt::format("{} — {}", short_tool, permissions::shown_line(context.site, 120));
}

std::expected<std::string, std::string> detail(std::string_view short_tool, const common::json::Json& input,
                                               const Context& context) {
    if (input.is_object() && input.contains("text") && input["text"].is_string() &&
        common::text::scalar_count(input["text"].get_ref<const std::string&>()) > MAX_TYPED_CHARS)
        return std::unexpected(fmt::format("texte à taper trop long ({} caractères au plus)", MAX_TYPED_CHARS));
    return fmt::format("{} sur {}\n{}", short_tool, context.site,
                       permissions::detail(std::string(permissions::OWN_TOOL_PREFIX) + std::string(short_tool), input));
}

permissions::Grant grant_for(std::string_view agent, std::string_view, const common::json::Json&,
                             const Context& context, std::int64_t now_ms) {
    return {std::string(agent), "browser:" + context.site, context.page_sha, context.action_sha, now_ms};
}

} // namespace dudove::browser::approval
