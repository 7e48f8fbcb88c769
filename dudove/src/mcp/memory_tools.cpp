/*
 * Runs one memory tool on the files of an agent's folder: it resolves the target first, then the
 * arguments of the chosen tool, and only then calls into memory, so a bad argument changes
 * nothing. Failures from either stage come back as plain text.
 */
#include "mcp/memory_tools.hpp"

#include "mcp/tools.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// "memory" or "user", also as {"memory": null}: the form a tagged enum takes in some clients.
std::optional<memory::Target> target_of(const Json& value) {
    if (value.is_string()) return memory::target_from_name(value.get_ref<const std::string&>());
    // The size test also makes begin() valid to read. {"user": null} gives "user"; {"user": 1} or
    // an object with two keys is refused.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return memory::target_from_name(value.begin().key());
    return std::nullopt;
}

// The tool answers with the text alone.
std::expected<memory::Usage, std::string> text_of(std::expected<memory::Usage, common::Error> done) {
    if (!done) return std::unexpected(std::move(done.error().text));
    return *done;
}

} // namespace

std::expected<memory::Usage, std::string> run_memory_tool(const std::filesystem::path& agent_dir,
                                                          std::string_view tool, const Json& args) {
    // find() is called only on an object; otherwise the iterator is a placeholder that the next
    // test never touches, as it stops at is_object first.
    auto raw = args.is_object() ? args.find("target") : Json::const_iterator{};
    if (!args.is_object() || raw == args.end() || raw->is_null())
        return std::unexpected(std::string("argument manquant: target"));
    auto target = target_of(*raw);
    if (!target) return std::unexpected(std::string("target doit être memory ou user"));

    if (tool == "memory_patch") {
        auto old_text = arg(args, "old");
        if (!old_text) return std::unexpected(old_text.error());
        auto new_text = arg(args, "new");
        if (!new_text) return std::unexpected(new_text.error());
        return text_of(memory::patch(agent_dir, *target, *old_text, *new_text));
    }
    if (tool == "memory_add") {
        auto text = arg(args, "text");
        if (!text) return std::unexpected(text.error());
        return text_of(memory::add(agent_dir, *target, *text));
    }
    // Reached by any tool name other than the two above, and it removes, so callers must pass only
    // memory tool names.
    auto match = arg(args, "match");
    if (!match) return std::unexpected(match.error());
    return text_of(memory::remove(agent_dir, *target, *match));
}

} // namespace dudove::mcp
