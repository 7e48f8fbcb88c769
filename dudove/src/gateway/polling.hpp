#pragma once
// How far a bot has read its updates, kept across restarts in "run/telegram-{agent}.offset":
// {"bot_id","offset","saved_ms"}, written before each update is handled, so that a restart
// neither loses nor repeats one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/home.hpp"

namespace dudove::telegram {

std::filesystem::path offset_file(const home::Home& home, std::string_view agent);
// The offset to start from: 0 when the file is missing, unreadable, another bot's, saved a day
// ago or more, or more than a minute in the future.
std::int64_t read_offset(const std::filesystem::path& path, std::int64_t bot_id, std::int64_t now_ms);
std::expected<void, std::string> save_offset(const std::filesystem::path& path, std::int64_t bot_id,
                                             std::int64_t offset, std::int64_t now_ms);

} // namespace dudove::telegram
