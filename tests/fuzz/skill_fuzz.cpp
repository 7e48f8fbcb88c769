// Any text may be handed in as a SKILL.md by an agent: the daemon's strict header reading, its
// canonical form and its refusal of load-time shell commands, and the app's header reading and
// switch, must never crash. A text accepted once is accepted again in its canonical form, which
// stays the same when made again and within the size limit; a switched text reads as switched
// (but for a header never closed, which takes one more key line at each switch). The first line of the input is the folder's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/skills.hpp"
#include "common/text.hpp"
#include "skills/format.hpp"
#include "skills/names.hpp"

namespace sk = dudove::skills;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const std::string_view name = input.substr(0, std::min(nl, input.size()));
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    (void)sk::validate_name(name);
    (void)sk::is_reserved(name);
    if (auto line = sk::shell_injection_line(text); line && *line == 0) std::abort();
    if (auto parsed = sk::split_skill(text)) {
        if (auto value = sk::emit_value(parsed->description)) (void)sk::is_yaml_non_string(*value);
    }
    if (auto canonical = sk::canonicalize(name, text)) {
        if (canonical->size() > sk::MAX_BYTES) std::abort();
        auto again = sk::canonicalize(name, *canonical);
        if (!again || *again != *canonical) std::abort();
        auto split = sk::split_skill(*canonical);
        if (!split || split->name != name) std::abort();
    }

    const app::automation::skills::Header header = app::automation::skills::read_header(text);
    (void)header;
    const std::string_view trimmed = common::text::trim(text);
    const std::string_view rest = trimmed.empty() ? trimmed : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    const bool unclosed = rest.starts_with("---") && rest.find("\n---", 3) == std::string_view::npos;
    for (bool enabled : {true, false}) {
        const std::string once = app::automation::skills::with_enabled(text, enabled);
        if (!unclosed && app::automation::skills::read_header(once).disabled == enabled) std::abort();
    }
    (void)app::automation::skills::sanitize_skill_name(name);
    return 0;
}
