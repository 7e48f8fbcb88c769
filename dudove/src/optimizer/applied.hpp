#pragma once
// The journal of applied operations, optimizer/applied.json: for each new operation the owner
// applied, how to undo it, for a week and at most 200 entries. One process-wide lock guards each
// read-change-write.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::optimizer::applied {

using common::json::Json;

inline constexpr std::int64_t KEEP_MS = 604'800'000;
inline constexpr std::size_t MAX_ENTRIES = 200;

// The new entry's id.
// Failures are io: the journal could not be written.
std::expected<std::string, common::Error> record(const home::Home& home, const Json& op, const Json& undo,
                                                 std::int64_t now_ms);
// True when that entry, not undone and under a week old, is undone by exactly `op`.
bool undo_target(const home::Home& home, const Json& op, std::string_view id, std::int64_t now_ms);
// The entries of the last week, newest first, each with "undoable": what the owner may still take back.
std::vector<Json> recent(const home::Home& home, std::int64_t now_ms);
std::expected<void, common::Error> mark_undone(const home::Home& home, std::string_view id);
// No readable journal reads as none; one that is not a JSON array is set aside in the trash.
std::vector<Json> read(const home::Home& home);
std::expected<void, common::Error> write(const home::Home& home, const std::vector<Json>& entries);

} // namespace dudove::optimizer::applied
