#pragma once
// The session report cards that kestrune-mcp stores in ~/.kestrune/reports, one "<term id>.json"
// per session: the front end gets an event when a card is added or changes, and every card's text
// on request. The app never parses a card.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::report {

inline constexpr std::string_view EVENT = "session-report-updated";

// ~/.kestrune/reports; creates nothing; "no home dir".
std::expected<std::filesystem::path, common::Error> reports_dir();
// Stem → whole text of each card; a folder that cannot be listed gives none.
std::expected<std::map<std::string, std::string>, common::Error> list_reports();

// Stem → modification time in whole milliseconds (0 when unreadable), of every card now there.
using Seen = std::map<std::string, std::uint64_t>;
Seen scan(const std::filesystem::path& dir);
// The stems of `now` that `before` lacks or holds with another time, in `now`'s order.
std::vector<std::string> changed(const Seen& before, const Seen& now);

// Polls `dir` every `period` until `stop`, announcing each added or changed card.
void poll_loop(std::stop_token stop, shell::Shell& shell, const std::filesystem::path& dir,
               std::chrono::milliseconds period);

shell::Outcome list_reports_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::report
