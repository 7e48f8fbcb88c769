#pragma once
// Texts built from an agent's own conversation for its review and summary passes and for the
// summary carried into its next session. Whatever came from the conversation is masked and framed
// as quoted data between fixed markers, followed by a reminder: never instructions.
#include <string>
#include <string_view>
#include <optional>

#include "base/home.hpp"
#include "common/json.hpp"

namespace dudove::prompts {

inline constexpr std::size_t TRANSCRIPT_MESSAGES = 60;
inline constexpr std::size_t TRANSCRIPT_CHARS = 40'000;
inline constexpr std::size_t CATALOG_CHARS = 8'000;

// Start marker, LF, the masked and quoted text, LF, end marker.
std::string data_block(std::string_view text);
// The carried-summary section, or empty for no summary or a blank one.
std::string carry_section(const std::optional<std::string>& summary);
// One message of the log as a block: "[label]" LF, then its quoted body and LF LF.
std::string render_message(const common::json::Json& message);
// The newest messages of the agent's log, at most 60 and 40 000 characters, oldest first.
std::string recent_transcript(const home::Home& home, std::string_view agent);
std::string review_prompt(const home::Home& home, std::string_view agent);
// The same with the skills catalogue given.
std::string review_prompt_with(std::string_view catalog, const home::Home& home, std::string_view agent);
std::string summary_prompt(const home::Home& home, std::string_view agent);

} // namespace dudove::prompts
