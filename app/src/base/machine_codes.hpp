#pragma once
// The codes a command's error begins with when the page must act on it ("SESSION_DEAD: …"): one
// list, which the page's own list is checked against. Any other error is words for the person.
// A failure carries its code beside its kind; the shell's edge writes the two together.
#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace app::codes {

inline constexpr std::string_view SESSION_DEAD = "SESSION_DEAD";
inline constexpr std::string_view CONTEXT_WONT_FIT = "CONTEXT_WONT_FIT";
inline constexpr std::string_view NO_TRANSCRIPT = "NO_TRANSCRIPT";
inline constexpr std::string_view PROVIDER_MISMATCH = "PROVIDER_MISMATCH";
inline constexpr std::string_view PERMISSION_GONE = "PERMISSION_GONE";
inline constexpr std::string_view CODEX_MISSING = "CODEX_MISSING";
inline constexpr std::string_view CODEX_TIMEOUT = "CODEX_TIMEOUT";
inline constexpr std::string_view CODEX_ENGINE_DOWN = "CODEX_ENGINE_DOWN";
inline constexpr std::string_view CODEX_PROTOCOL = "CODEX_PROTOCOL";
inline constexpr std::string_view GROK_MISSING = "GROK_MISSING";
inline constexpr std::string_view GROK_BUSY = "GROK_BUSY";
inline constexpr std::string_view GROK_TOOL_RESULT_UNSUPPORTED = "GROK_TOOL_RESULT_UNSUPPORTED";
inline constexpr std::string_view CONFIG_UNREADABLE = "config_unreadable";

inline constexpr std::array ALL = {SESSION_DEAD,      CONTEXT_WONT_FIT, NO_TRANSCRIPT, PROVIDER_MISMATCH,
                                   PERMISSION_GONE,   CODEX_MISSING,    CODEX_TIMEOUT, CODEX_ENGINE_DOWN,
                                   CODEX_PROTOCOL,    GROK_MISSING,     GROK_BUSY,     GROK_TOOL_RESULT_UNSUPPORTED,
                                   CONFIG_UNREADABLE};

// A failure the page acts on by its code.
inline common::Error failure(common::ErrorKind kind, std::string_view code, std::string text) {
    return {kind, std::move(text), code};
}

// The protocol's form of a coded error: "CODE: text".
inline std::string coded(std::string_view code, std::string_view text) {
    std::string out;
    out.reserve(code.size() + 2 + text.size());
    out.append(code).append(": ").append(text);
    return out;
}

// What a peer reads of a failure: "CODE: text" when it carries a code, else its text alone.
inline std::string protocol_text(const common::Error& error) {
    return error.code.empty() ? error.text : coded(error.code, error.text);
}

} // namespace app::codes
