#pragma once
// The registry of remote machines: agents-machines.json in the data root, re-checked on every
// read, changed under one process-wide lock through an atomic write. This Mac is never an entry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace app::link::machines {

namespace fs = std::filesystem;

struct Machine {
    std::string id;
    std::string label;
    std::string ssh_host;
    std::optional<std::string> identity_file;
    std::optional<std::string> arch;
    std::optional<std::string> dudove_version;
    std::int64_t added_ms = 0;

    bool operator==(const Machine&) const = default;
};

inline constexpr std::size_t MAX_MACHINES = 10;
inline constexpr std::size_t MAX_LABEL = 40;

// The seven keys in field order, absent values as null.
nlohmann::ordered_json to_json(const Machine& machine);
// The strict reading of one entry; invalid, with the reader's text.
std::expected<Machine, common::Error> from_json(const nlohmann::json& value);

// agents-machines.json in ~/.kestrune; "~/.kestrune : {}" when the data root cannot be had.
std::expected<fs::path, common::Error> store_path();
// unreadable when the registry or one of its entries cannot be read; io when it cannot be written.
std::expected<std::vector<Machine>, common::Error> load(const fs::path& path);
// not_found for an id the registry does not hold.
std::expected<Machine, common::Error> get(const fs::path& path, std::string_view id);
// invalid host, key or name; too_many past MAX_MACHINES; conflict for a host already added.
std::expected<Machine, common::Error> add(const fs::path& path, std::string_view host, std::string_view label,
                                          const std::optional<std::string>& identity_file, std::int64_t added_ms);
std::expected<Machine, common::Error> remove(const fs::path& path, std::string_view id);
// The edit cannot change the id or the host.
std::expected<Machine, common::Error> update(const fs::path& path, std::string_view id,
                                             const std::function<void(Machine&)>& edit);

std::string slug(std::string_view text);
std::expected<void, common::Error> validate_host(std::string_view host);
bool identity_shape_ok(std::string_view path);
// The Host aliases an SSH configuration text declares, in order of first appearance.
std::vector<std::string> ssh_config_aliases(std::string_view config);

} // namespace app::link::machines
