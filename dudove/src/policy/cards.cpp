/*
 * Turns a tool call (its name plus JSON input) into the texts of a permission card: a one-line
 * summary, a fuller detail, a digest, and the standing rule that may be offered for it. Summary
 * and detail are built raw by private helpers and pass through escape_hidden last, so hidden
 * characters become visible. always_pattern works from digest text instead: the command for Bash,
 * the JSON made by browser_digest for browser acts. Functions keep no state between calls; their
 * results depend on the arguments and the constant tables below.
 */
#include "policy/cards.hpp"


#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "policy/patterns.hpp"
#include "policy/units.hpp"

namespace dudove::permissions {

namespace {

using nlohmann::json;

// Limits count Unicode scalars, not bytes, and apply before escaping, so a summary can end up
// longer than 300 once hidden characters are spelled out.
constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kValueChars = 80;
// Used both to cut a label in browser_label and to check it in browser_rule_part_ok; the two must
// agree, or a label that was just cut would fail the check.
constexpr std::size_t kBrowserLabelChars = 60;

constexpr std::string_view kArrow = "  ⟵  ";

// Order is priority: keys listed here lead the summary, so the recipient or the amount survives
// when the tail is cut.
constexpr std::array<std::string_view, 18> kKeyRanks = {
    "to",      "cc",      "bcc",   "recipient", "recipients", "email", "address", "url",     "host",
    "channel", "chat_id", "phone", "amount",    "account",    "path",  "file_path", "command", "query",
};

// Searched as substrings of the lowered label, so a short entry also hits inside longer words. The
// trailing space in "don " keeps it from matching the start of a word such as "donner".
constexpr std::array<std::string_view, 89> kCommitWords = {
    "publier", "publish", "post", "poster", "envoyer", "send", "submit", "soumettre", "valider", "confirmer",
    "confirm", "acheter", "buy", "payer", "pay", "commander", "order", "checkout", "supprimer", "delete",
    "remove", "s'abonner", "abonner", "subscribe", "follow", "suivre", "se connecter", "connect", "inviter",
    "invite", "accepter", "accept", "signer", "sign", "partager", "share", "repost", "retweet", "tweet",
    "transférer", "transfer", "virement", "donate", "don ", "réserver", "book", "effacer", "erase",
    "retirer", "withdraw", "résilier", "cancel", "annuler", "approve", "approuver", "commenter", "comment",
    "répondre", "reply", "recommander", "endorse", "candidater", "postuler", "apply", "enregistrer", "save",
    "mettre à jour", "update", "terminer", "finish", "done", "j'aime", "like", "react", "rejoindre", "join",
    "voter", "vote", "continuer", "continue", "bloquer", "block", "connexion", "login", "log in", "oui",
    "yes", "ok", "suivant",
};

constexpr std::array<std::string_view, 6> kBrowserActs = {"browser_key",    "browser_fill",   "browser_type",
                                                           "browser_click",  "browser_upload", "browser_click_text"};
// Own tools that never get a standing rule: always_pattern returns none for them before looking at
// anything else.
constexpr std::array<std::string_view, 5> kAlwaysAsked = {"chief_send", "browser_request_site", "skill_write",
                                                           "skill_patch", "task_create"};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_format_char(char32_t c) {
    return common::unicode::char_type(c) == U_FORMAT_CHAR || common::text::is_bidi_control(c);
}

// The short name of an own tool, or none.
std::optional<std::string_view> own_short(std::string_view tool) {
    // The bare prefix is refused too, so a returned short name is never empty.
    if (tool.size() <= OWN_TOOL_PREFIX.size() || !tool.starts_with(OWN_TOOL_PREFIX)) return std::nullopt;
    return tool.substr(OWN_TOOL_PREFIX.size());
}

// An empty optional never equals a string, so tools without the prefix compare false here.
bool is_own(std::string_view tool, std::string_view short_name) { return own_short(tool) == short_name; }

bool is_shell(std::string_view tool) { return tool == "Bash" || tool == "Monitor"; }
bool edits_files(std::string_view tool) {
    return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// The input's string under `key`, if any.
const std::string* string_at(const json& input, std::string_view key) {
    // The pointer returned below points into the input, so it is valid only while that JSON lives
    // unchanged. A missing key and a value of another type both give null.
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Treats an empty string like a missing key, which lets callers fall through to their next choice.
const std::string* nonempty_at(const json& input, std::string_view key) {
    const std::string* s = string_at(input, key);
    return s && !s->empty() ? s : nullptr;
}

// A key not in the table gets the table's size, 18, and so sorts after the listed ones.
std::size_t key_rank(std::string_view key) {
    auto it = std::ranges::find(kKeyRanks, key);
    return static_cast<std::size_t>(it - kKeyRanks.begin());
}

std::string read_summary(const json& input) {
    std::vector<std::pair<std::string_view, const std::string*>> found;
    // This list, not the input, fixes the order of the parts.
    for (std::string_view key : {"file_path", "notebook_path", "path", "pattern", "glob"}) {
        if (const std::string* v = nonempty_at(input, key)) found.emplace_back(key, v);
    }
    if (found.empty()) return kv_summary(input);
    if (found.size() == 1 && found[0].first != "pattern" && found[0].first != "glob") return *found[0].second;
    std::string out;
    for (const auto& [key, value] : found) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}: {}", key, *value);
    }
    return out;
}

std::string bash_summary(const std::string& command, std::span<const std::string> sensitive,
                         const std::filesystem::path& workspace) {
    std::string shown = command;
    if (auto trigger = bash_trigger(command, workspace, sensitive)) {
        // The triggering unit goes in front, so cutting a long line loses the end of the command
        // and not the part that caused the question. For "cd app && rm -rf build" triggered by its
        // second unit, the text starts with "rm -rf build", then the arrow and the whole line. A
        // command that is itself the unit is not repeated.
        std::string_view unit = common::text::trim(trigger->text);
        if (unit != common::text::trim(command)) shown = fmt::format("{}{}{}", unit, kArrow, command);
    }
    return truncate_chars(shown, kSummaryChars);
}

std::string unescaped_summary(std::string_view tool, const json& input, std::span<const std::string> sensitive,
                              const std::filesystem::path& workspace) {
    if (is_shell(tool)) {
        if (const std::string* command = nonempty_at(input, "command")) return bash_summary(*command, sensitive, workspace);
    } else if (edits_files(tool)) {
        if (const std::string* p = nonempty_at(input, "file_path")) return *p;
        if (const std::string* p = nonempty_at(input, "notebook_path")) return *p;
    } else if (tool == "Read" || tool == "Grep" || tool == "Glob" || tool == "LS" || tool == "NotebookRead") {
        return read_summary(input);
    } else if (tool == "WebFetch") {
        if (const std::string* url = nonempty_at(input, "url")) return *url;
    } else if (tool == "WebSearch") {
        if (const std::string* query = nonempty_at(input, "query")) return *query;
    } else if (is_own(tool, "telegram_send_file")) {
        const std::string* path = string_at(input, "path");
        return fmt::format("Envoyer le fichier « {} » sur Telegram", shown_line(path ? *path : "?", 200));
    }
    // Also reached by known tools whose expected field is missing or empty, so the card still
    // shows what was sent.
    return kv_summary(input);
}

std::string unescaped_detail(std::string_view tool, const json& input) {
    if (is_shell(tool)) {
        if (const std::string* command = string_at(input, "command")) return *command;
    } else if (is_own(tool, "telegram_send_file")) {
        const std::string* path = string_at(input, "path");
        std::string out = fmt::format("Fichier : {}", shown_line(path ? *path : "?", 500));
        if (const std::string* caption = nonempty_at(input, "caption"))
            out += fmt::format("\nLégende : {}", shown_line(*caption, 1024));
        return out;
    }
    return common::json::pretty(input);
}

// A pattern names the tool as a whole: "WebFetch", "mcp__*", or "Tool(…)" whose argument part
// also matches the empty text.
bool covers_whole_tool(std::string_view pattern, std::string_view tool) {
    std::size_t open = pattern.find('(');
    // Without an argument part the whole pattern is matched against the tool name.
    if (open == std::string_view::npos || !pattern.ends_with(')')) return glob(pattern, tool);
    std::string_view name = pattern.substr(0, open);
    // For "WebFetch(*)" open is 8 and the size 11, so one character, "*", is taken from position
    // 9. The length can't underflow: an opening parenthesis and a different, closing last
    // character make at least open + 2 characters.
    std::string_view arg = pattern.substr(open + 1, pattern.size() - open - 2);
    return glob(name, tool) && glob(arg, "");
}

std::optional<std::string> always_bash(std::string_view command, std::span<const std::string> sensitive) {
    const std::vector<Unit> units = bash_units(command);
    // One hard unit anywhere in the line rules out a standing rule for all of it, even if another
    // unit is the trigger.
    if (std::ranges::any_of(units, [](const Unit& u) { return u.is_hard({}); })) return std::nullopt;
    const std::string tool = "Bash";
    const Unit* trigger = nullptr;
    for (const Unit& u : units) {
        const std::vector<std::string> forms = u.norm.sensitive_forms();
        // A git push counts as a trigger even when no sensitive pattern lists it.
        bool push = u.norm.program == "git" && u.norm.git.value_or(u.norm.folded).starts_with("git push");
        if (push || any_match(sensitive, tool, forms, false)) {
            trigger = &u;
            break;
        }
    }
    if (!trigger) return std::nullopt;
    const std::string& folded = trigger->norm.folded;
    // The text becomes the argument of a pattern, where these characters would act as wildcards
    // and make the rule cover more than this command.
    if (folded.find_first_of("*?[") != std::string::npos) return std::nullopt;
    if (is_git_push(trigger->norm)) {
        std::string_view rest = folded;
        while (!rest.empty()) {
            std::size_t end = rest.find(' ');
            std::string_view word = rest.substr(0, end);
            // Only plain pushes can become a rule: "git push origin main" passes, while an option,
            // a "+main" or a "main:prod" refspec gives none.
            if (word.starts_with('-') || word.find_first_of(":+") != std::string_view::npos) return std::nullopt;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    // The rule holds the first triggering unit alone, not the full line it came from.
    return fmt::format("Bash({})", folded);
}

bool is_white(char32_t c) { return common::text::is_white_space(c); }

} // namespace

// Cuts on scalar boundaries, so a UTF-8 sequence is never split. The ellipsis comes on top of the
// limit: a cut text has max + 1 scalars.
std::string truncate_chars(std::string_view text, std::size_t max) {
    std::string_view head = common::text::take_scalars(text, max);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "…";
}

std::string shown_line(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = common::text::next_scalar(text, pos);
        if (is_control(c)) c = U' ';
        else if (c == U'«' || c == U'»' || is_format_char(c) || common::text::is_invisible(c)) continue;
        common::text::append_utf8(out, c);
    }
    return truncate_chars(common::text::trim(out), max);
}

// With multiline, newlines and tabs stay as they are, but a carriage return is still written out
// as \r.
std::string escape_hidden(std::string_view text, bool multiline) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = common::text::next_scalar(text, pos);
        if (multiline && (c == U'\n' || c == U'\t')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        // These continue statements leave the switch and go on with the next character of the
        // while loop.
        case U'\n': out += "\\n"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\t': out += "\\t"; continue;
        default: break;
        }
        bool hidden = is_control(c) || c == 0x2028 || c == 0x2029 || common::text::is_bidi_control(c) ||
                      common::text::is_invisible(c) || is_format_char(c);
        if (hidden) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else common::text::append_utf8(out, c);
    }
    return out;
}

// Escaping is the last step, after any cutting, so an escape sequence is never cut in half.
std::string summarize(std::string_view tool, const json& input, std::span<const std::string> sensitive,
                      const std::filesystem::path& workspace) {
    return escape_hidden(unescaped_summary(tool, input, sensitive, workspace), false);
}

std::string kv_summary(const json& input) {
    if (!input.is_object()) return truncate_chars(common::json::compact(input), kSummaryChars);
    std::vector<std::string_view> keys;
    // The views point at keys owned by the input, which stays untouched while they are in use.
    for (auto it = input.begin(); it != input.end(); ++it) keys.push_back(it.key());
    std::ranges::stable_sort(keys, [](std::string_view a, std::string_view b) {
        std::size_t ra = key_rank(a), rb = key_rank(b);
        // Listed keys go by rank, the rest alphabetically: body, to and amount come out as to,
        // amount, body.
        return ra != rb ? ra < rb : a < b;
    });
    std::string out;
    for (std::string_view key : keys) {
        const json& v = input.at(std::string(key));
        std::string value = v.is_string() ? v.get<std::string>() : common::json::compact(v);
        if (!out.empty()) out += ", ";
        // Each value is cut on its own first, so one long body can't push the other fields out of
        // the summary.
        out += fmt::format("{}={}", key, truncate_chars(value, kValueChars));
    }
    return truncate_chars(out, kSummaryChars);
}

std::string detail(std::string_view tool, const json& input) {
    return escape_hidden(unescaped_detail(tool, input), true);
}

// Returns the exact text, neither escaped nor cut, since always_pattern builds rules from it.
// Other tools, browser acts included, give an empty string.
std::string digest(std::string_view tool, const json& input) {
    if (is_shell(tool)) {
        const std::string* command = string_at(input, "command");
        return command ? *command : std::string();
    }
    if (edits_files(tool)) {
        if (const std::string* p = string_at(input, "file_path")) return *p;
        if (const std::string* p = string_at(input, "notebook_path")) return *p;
    }
    return {};
}

std::string bash_log(std::string_view tool, std::string_view command) {
    return is_shell(tool) ? common::redact::redact(command) : std::string();
}

std::optional<std::string> always_pattern(std::string_view tool, std::string_view digest_text,
                                          std::span<const std::string> sensitive) {
    // Must come before the rule-building branches, so that no sensitive pattern can yield a rule
    // for these tools.
    if (always_ask(tool)) return std::nullopt;
    if (browser_act(tool)) {
        // An empty digest means browser_digest refused or was not used; no rule is offered rather
        // than one covering the whole tool.
        if (digest_text.empty()) return std::nullopt;
        return fmt::format("{}({})", tool, digest_text);
    }
    if (tool == "Bash") return always_bash(digest_text, sensitive);
    for (const std::string& pattern : sensitive) {
        if (!covers_whole_tool(pattern, tool)) continue;
        // File edits never get a rule for the tool as a whole, even when a sensitive pattern
        // covers it.
        if (edits_files(tool)) return std::nullopt;
        return std::string(tool);
    }
    return std::nullopt;
}

bool always_ask(std::string_view tool) {
    auto name = own_short(tool);
    return name && std::ranges::find(kAlwaysAsked, *name) != kAlwaysAsked.end();
}

bool browser_act(std::string_view tool) {
    auto name = own_short(tool);
    return name && std::ranges::find(kBrowserActs, *name) != kBrowserActs.end();
}

// Reduces a label to text that can sit inside a rule: parentheses, wildcard characters, bars and
// guillemets go, and runs of white space become one space. "  Publier (2)\n maintenant " becomes
// "Publier 2 maintenant".
std::string browser_label(std::string_view text) {
    std::string cleaned;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = common::text::next_scalar(text, pos);
        if (is_control(c)) c = U' ';
        if (c == U'(' || c == U')' || c == U'*' || c == U'?' || c == U'[' || c == U']' || c == U'|' || c == U'«' ||
            c == U'»')
            continue;
        if (is_white(c)) {
            // Remembered rather than written, so leading and trailing space never reaches the
            // result.
            pending_space = !cleaned.empty();
            continue;
        }
        if (pending_space) cleaned.push_back(' ');
        pending_space = false;
        common::text::append_utf8(cleaned, c);
    }
    std::string cut(common::text::take_scalars(cleaned, kBrowserLabelChars));
    // The cut at 60 can fall just after a space, hence the second trim.
    return std::string(common::text::trim(cut));
}

bool browser_rule_part_ok(std::string_view part) {
    if (part.empty() || common::text::scalar_count(part) > kBrowserLabelChars) return false;
    // A part is accepted only if cleaning leaves it unchanged. The loop below is still needed
    // because browser_label lets format and invisible characters through.
    if (browser_label(part) != part) return false;
    std::size_t pos = 0;
    while (pos < part.size()) {
        char32_t c = common::text::next_scalar(part, pos);
        if (is_control(c) || is_format_char(c) || common::text::is_invisible(c)) return false;
    }
    return true;
}

std::optional<std::string> browser_digest(std::string_view tool, std::string_view site, BrowserKind kind,
                                          std::string_view label, std::string_view key) {
    std::string_view bare = tool;
    if (auto name = own_short(tool)) bare = *name;
    else if (common::text::scalar_count(tool) > 20) return std::nullopt;
    if (std::ranges::find(kBrowserActs, bare) == kBrowserActs.end() || site.empty()) return std::nullopt;
    if (!browser_rule_part_ok(label)) return std::nullopt;
    // A key must be given for the Key kind and must be absent for the others; either mismatch
    // gives no digest.
    if ((kind == BrowserKind::Key) != !key.empty()) return std::nullopt;
    if (!key.empty() && !browser_rule_part_ok(key)) return std::nullopt;
    // Indexed by the value of BrowserKind, so the order here must follow that enum.
    static constexpr std::array<std::string_view, 3> kKinds = {"page", "text", "key"};
    // An array keeps the fields apart, with quoting done by JSON, and in a fixed order, so equal
    // acts give equal text. Changing the layout makes new digests differ from those already held
    // in rules.
    json parts = json::array({"browser-v2", bare, site, kKinds[static_cast<std::size_t>(kind)], label, key});
    return common::json::compact(parts);
}

bool is_commit(std::string_view tool, std::string_view label, const json& input) {
    std::string words = common::text::lowered_words(label);
    // The added space lets an entry ending in a space, "don ", match when it is the label's last
    // word.
    if (!words.empty()) words.push_back(' ');
    if (std::ranges::any_of(kCommitWords, [&](std::string_view w) { return words.find(w) != std::string::npos; }))
        return true;
    if (tool.ends_with("__browser_key")) {
        if (const std::string* key = string_at(input, "key")) {
            std::string_view last = *key;
            // Keeps what follows the last plus sign, so "Control+Enter" is judged as "enter".
            if (auto plus = last.rfind('+'); plus != std::string_view::npos) last.remove_prefix(plus + 1);
            std::string k = common::text::ascii_lower(common::text::trim(last));
            if (k == "enter" || k == "numpadenter") return true;
        }
    }
    if (tool.ends_with("__browser_type")) {
        if (const std::string* text = string_at(input, "text"))
            return text->find_first_of("\n\r") != std::string::npos;
    }
    return false;
}

} // namespace dudove::permissions
