// The one item a decision id names, for the owner's card of that decision: read as `agents_pending`
// reads it, from the id's own machine.
#include "control/control_owner.hpp"

#include "common/text.hpp"

namespace app::control::control_owner {

Result<std::optional<Json>> pending_item(const control::Deps& deps, std::string_view id) {
    const auto fields = common::text::split(id, ':');
    if (fields.size() < 2) return std::optional<Json>();
    const bool local = fields[0] == "chief";
    ControlRequest read{.tool = "agents_pending", .session = std::nullopt,
                        .args = Json{{"machine", local ? std::string("local") : std::string(fields[1])}}};
    auto listed = pending(deps, read);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto items = listed->find("pending");
    if (items != listed->end() && items->is_array())
        for (const Json& item : *items)
            if (item.is_object() && item.value("id", "") == id) return std::optional<Json>(item);
    return std::optional<Json>();
}

} // namespace app::control::control_owner
