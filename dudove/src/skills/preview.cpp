/*
 * Turns an agent's tool input into the text shown for approval, together with the fingerprints
 * that tie the approval to one exact write. The input picks a full write or a patch, library.hpp's
 * preview computes the result without storing it, and both the text and the hash are taken from
 * that result rather than from the raw input.
 */
#include "skills/preview.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "skills/library.hpp"
#include "skills/names.hpp"

namespace dudove::skills {

namespace {

const std::string* string_in(const common::json::Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

std::string sha_display(std::string_view hex) {
    std::string out;
    // substr stops at the end of the view, so a last group may be shorter; 64 digits give eight
    // groups and 71 characters.
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        if (i) out.push_back(' ');
        out.append(hex.substr(i, 8));
    }
    return out;
}

std::expected<SharedPreview, common::Error> shared_preview(const home::Home& home, std::string_view tool,
                                                           const common::json::Json& input) {
    const std::string* name_in = string_in(input, "name");
    const std::string name = name_in ? *name_in : "?";
    // The last "__" ends the prefix: "mcp__srv__skill_write" gives "skill_write", whose single
    // underscore does not match.
    const std::size_t cut = tool.rfind("__");
    const std::string_view short_tool = cut == std::string_view::npos ? tool : tool.substr(cut + 2);

    // Starts as a refusal, which stays in place for another tool or when a needed field is absent
    // or not a string.
    std::expected<Preview, common::Error> seen =
        std::unexpected(common::Error::invalid(fmt::format("{} : arguments incomplets", short_tool)));
    const std::string* content = string_in(input, "content");
    const std::string* old_text = string_in(input, "old");
    const std::string* new_text = string_in(input, "new");
    if (short_tool == "skill_write" && content)
        seen = preview(home, name, WriteOp::full(*content));
    else if (short_tool == "skill_patch" && old_text && new_text)
        seen = preview(home, name, WriteOp::patch(*old_text, *new_text));

    if (!seen) {
        common::log::info("écriture partagée qui sera refusée (aperçu)", {{"tool", short_tool}});
        // Only a valid name is echoed in the refusal's heading; another is shown as "?".
        const std::string shown = validate_name(name) ? name : "?";
        return std::unexpected(common::Error::invalid(
            fmt::format("skill commun « {} » — ⚠️ sera refusé : {}", shown, seen.error())));
    }
    const std::string sha = sha256_hex(seen->text);
    SharedPreview out;
    out.text = fmt::format("skill commun « {} » (partagé par TOUS les agents) — SKILL.md complet après écriture, "
                           "SHA-256 {} :\n\n{}",
                           name, sha_display(sha), seen->text);
    out.target = fmt::format("skill:{}", name);
    // Compared before the next line moves base_sha away.
    out.state = seen->base_sha == ABSENT ? std::string(ABSENT) : "present";
    out.base_sha = std::move(seen->base_sha);
    out.sha = sha;
    return out;
}

} // namespace dudove::skills
