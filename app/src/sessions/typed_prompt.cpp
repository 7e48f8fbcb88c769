#include "sessions/typed_prompt.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace app::sessions {

namespace text = common::text;

namespace {

// Keys rather than text: C0 and C1 controls (a line break submits, an escape starts a key
// sequence), DEL, and the bidirectional marks that would make the shown prompt read otherwise.
bool is_key(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || text::is_bidi_control(c);
}

} // namespace

std::optional<std::string> typed_prompt_refusal(std::string_view prompt) {
    if (!text::is_valid_utf8(prompt)) return "The prompt is not valid text: it was not sent.";
    for (std::size_t at = 0; at < prompt.size();) {
        if (is_key(text::next_scalar(prompt, at)))
            return "The prompt holds a line break, a tab or another control character, which the Claude terminal "
                   "would read as keys: it was not sent.";
    }
    const std::string_view body = text::trim(prompt);
    if (body.empty()) return "The prompt is empty: nothing was sent.";
    // Judged after the blanks, so that a version of the CLI that skips them reads no command either.
    switch (body.front()) {
    case '!': return "The prompt starts with \"!\", which the Claude terminal runs as a shell command: it was not sent.";
    case '/': return "The prompt starts with \"/\", which the Claude terminal runs as one of its own commands: it was not sent.";
    case '#': return "The prompt starts with \"#\", which the Claude terminal may read as one of its own commands: it was not sent.";
    default: return std::nullopt;
    }
}

} // namespace app::sessions
