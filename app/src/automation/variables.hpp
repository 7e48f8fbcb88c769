#pragma once
// Variables: the owner's named values in ~/.kestrune/variables.json, kept in creation order and
// listed by key. The app never reads a value; the front end and the sessions do.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::automation::variables {

using Ordered = nlohmann::ordered_json;

struct Variable {
    std::string key, value, description;
    std::uint64_t created_ms = 0, updated_ms = 0;
};

Ordered to_json(const Variable& v);
std::expected<Variable, common::Error> from_json(const Ordered& o);

std::expected<std::vector<Variable>, common::Error> load_catalog();
std::expected<void, common::Error> save_catalog(const std::vector<Variable>& list);

// Sorted by key in byte order, equal keys in file order.
std::expected<std::vector<Variable>, common::Error> list();
std::expected<Variable, common::Error> set(const std::string& key, std::string value, std::optional<std::string> description);
std::expected<void, common::Error> remove(std::string_view key);

shell::Outcome list_variables(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome set_variable(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome delete_variable(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome variables_path(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::variables
