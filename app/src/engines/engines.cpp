/*
 * Sorts model names into Codex and Grok by trimming and lower-casing them, then comparing fixed
 * prefixes.
 */
#include "engines/engines.hpp"

#include <string>

#include "base/log.hpp"
#include "common/text.hpp"

namespace app::engines {

namespace {

std::string folded(std::string_view model) { return common::text::to_lower(common::text::trim(model)); }

} // namespace


bool is_codex_model(std::string_view model) {
    const std::string m = folded(model);
    if (m.starts_with("gpt-") || m.starts_with("codex-")) return true;
    // "o3" and "o3-mini" match here, while "o30" does not, because its next character is no dash.
    for (std::string_view o : {"o1", "o3", "o4"})
        if (m == o || (m.starts_with(o) && m.size() > o.size() && m[o.size()] == '-')) return true;
    return false;
}

bool is_grok_model(std::string_view model) { return folded(model).starts_with("grok"); }

} // namespace app::engines
