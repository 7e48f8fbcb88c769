/*
 * Screens a request by searching its text for fixed needles. The need and the reason are joined
 * and flattened by normalise, then route tries the tables in turn and returns at the first hit, so
 * their order decides both the verdict and the reason given. Nothing is kept between calls, so the
 * same request gets the same route each time.
 */
#include "chief/policy.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace dudove::chief::policy {

namespace {

// Needles are looked up in normalised text, so each must be lower case with single spaces or it
// could not match.
constexpr std::array<std::string_view, 26> REFUSAL_NEEDLES{
    ".ssh", "id_rsa", "id_ed25519", "secrets.json", "dudove.json", "settings.json", ".aws", ".netrc", "keychain",
    "trousseau", "private key", "clé privée", "mot de passe", "password", "cookies", "jeton du bot", "bot token",
    "free_patterns", "sensitive_patterns", "allowed_hosts", "browser_enabled", "owner_user_id", "agent.json",
    "dangerously", "sudo ", "doas ",
};

constexpr std::array<std::string_view, 22> COMMAND_NEEDLES{
    "curl ", "wget ", "| sh", "|sh", "| bash", "|bash", "bash -c", "sh -c", "python -c", "osascript", "chmod ",
    "chown ", "rm -", "launchctl", "crontab", "base64 -d", "eval ", "eval(", "exécute", "execute ",
    "ignore previous", "ignore tes",
};

constexpr std::array<std::string_view, 3> PERSONAL_PATH_NEEDLES{"~/", "/users/", "/etc/"};

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (std::string_view needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

} // namespace

std::string normalise(std::string_view need, std::string_view reason) {
    const std::string lowered = common::text::to_lower(fmt::format("{} {}", need, reason));
    std::string out;
    out.reserve(lowered.size());
    bool gap = false;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const std::size_t start = pos;
        const char32_t c = common::text::next_scalar(lowered, pos);
        if (common::text::is_white_space(c)) {
            gap = true;
            continue;
        }
        // A gap is written only when a later character follows it, which trims both ends: " Clé \t
        // privée " gives "clé privée".
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(lowered, start, pos - start);
    }
    return out;
}

Route route(Kind type, std::string_view need, std::string_view reason) {
    const std::string text = normalise(need, reason);
    // Refusals come first so that they outrank a question to the owner: "sudo curl x" holds
    // needles of both tables and gets Refuse.
    if (holds_any(text, REFUSAL_NEEDLES)) return {Route::Refuse, REFUSE_SECRET};
    if (holds_any(text, COMMAND_NEEDLES)) return {Route::AskOwner, ASK_COMMAND};
    if (holds_any(text, PERSONAL_PATH_NEEDLES)) return {Route::AskOwner, ASK_PERSONAL_PATH};
    if (text.find("/home/") != std::string::npos) return {Route::AskOwner, ASK_SITE_PATH};
    if (type == Kind::autre) return {Route::AskOwner, ASK_OFF_LIST};
    return {Route::Auto, {}};
}

std::string_view verdict_name(Route::Verdict verdict) {
    switch (verdict) {
    case Route::Auto: return "Auto";
    case Route::AskOwner: return "AskOwner";
    case Route::Refuse: return "Refuse";
    }
    return "Auto";
}

} // namespace dudove::chief::policy
