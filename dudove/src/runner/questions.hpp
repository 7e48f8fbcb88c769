#pragma once
// Questions that agents left waiting for the owner: a reply that ends on a question, with the
// options of a short list when it offers some, until the owner speaks again. Read from the end of
// each agent's message log; a process-wide cache keyed on each log's size and modification time
// spares re-reading logs that did not change.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "common/json.hpp"

namespace dudove::waiting {

inline constexpr std::size_t MAX_OPTIONS = 6;
inline constexpr std::size_t OPTION_CHARS = 120;
inline constexpr std::size_t TEXT_CHARS = 1'500;
inline constexpr std::uint64_t SCAN_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t CHUNK_BYTES = 64 * 1024;
// Messages neither the owner's nor replies to the owner that a search looks past.
inline constexpr std::size_t OTHER_MESSAGES = 200;

// Agent id → since when an owner's message waits in its held queue.
using OwnerReplyLookup = std::function<std::optional<std::int64_t>(std::string_view agent)>;

// None when the text is not a question; an empty list for a question without readable options.
std::optional<std::vector<std::string>> detect(std::string_view text);

// The newest reply of the log that is a question no owner message followed, with its options.
std::optional<std::pair<common::json::Json, std::vector<std::string>>> pending_question(
    const std::filesystem::path& log);

// One waiting-question object per agent at most, in the order of the agents; members of a team
// are left to their lead.
std::vector<common::json::Json> questions(const home::Home& home, const OwnerReplyLookup& owner_reply);

// Text helpers of the detection.
std::string strip_bold(std::string_view text);
std::string bare_end(std::string_view text);
std::optional<std::string> list_item(std::string_view line);
std::string cut_end(std::string_view text, std::size_t n);
std::string tail_text(std::string_view text, std::size_t n);

bool is_owner_message(const common::json::Json& message);
bool is_owner_facing_reply(const common::json::Json& message);

} // namespace dudove::waiting
