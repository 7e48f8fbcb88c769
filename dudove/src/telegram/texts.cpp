/*
 * Builds the French wording the owner reads: approval cards in Telegram HTML with their buttons,
 * the outcome line, short notices and the Markdown replies. Card text goes through
 * reveal_format_chars first and escape_capped second, so markers and escapes both count against
 * the card's size, and the flags collected on the way choose the warnings. The keyboard is built
 * apart from the card and can be absent while the card exists. The Markdown replies share small
 * helpers for labels, numbers and neutralised marks, and nothing here keeps state between calls.
 */
#include "telegram/texts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "store/memory.hpp"
#include "telegram/format.hpp"
#include "base/outside_text.hpp"

namespace dudove::telegram::texts {

using base::outside_text::clean_line;
using base::outside_text::reveal_format_chars;

namespace text = common::text;

// Measures the escaped form of one character at a time, so a cut never lands inside an entity or a
// surrogate pair. With "&lt;" for "<", the input "a<b" under a cap of 4 costs 1, then 4: 1 + 4
// passes 4, so the result is "a" and true. An exact fit is kept, and an empty input is never cut.
std::pair<std::string, bool> escape_capped(std::string_view in, std::size_t cap) {
    std::string out;
    std::size_t units = 0;
    std::string one;
    for (std::size_t pos = 0; pos < in.size();) {
        one.clear();
        // next_scalar moves `pos` past the character it returns; the loop has no other step.
        format::escape_char(one, text::next_scalar(in, pos));
        const std::size_t cost = text::utf16_units(one);
        if (units + cost > cap) return {std::move(out), true};
        units += cost;
        out += one;
    }
    return {std::move(out), false};
}

namespace {

// These limits apply after escaping, so text full of markup characters reaches them sooner than
// its visible length suggests.
constexpr std::size_t NAME_UNITS = 100;
constexpr std::size_t TOOL_UNITS = 100;
constexpr std::size_t SUMMARY_UNITS = 600;
constexpr std::size_t DETAIL_UNITS = 2000;
// Stays under Telegram's limit of 4096 characters per message, with the tags counted in.
constexpr std::size_t CARD_UNITS = 4000;
// Room kept for the outcome line and the app-only line added later.
constexpr std::size_t RESERVED_UNITS = 250 + 14;

constexpr std::string_view WARN_MASKED = "⚠️ des parties sont masquées (secrets) — le détail complet est dans l'app";
constexpr std::string_view WARN_CUT = "⚠️ détail tronqué — complet dans l'app";
constexpr std::string_view WARN_INVISIBLE =
    "⚠️ caractères invisibles signalés ⟨U+…⟩ — vérifie le détail complet dans l'app";

// The leading LF belongs to the line, so measuring this string covers all that a warning adds to
// the card.
std::string warning_line(std::string_view warning) { return "\n<b>" + format::escape(warning) + "</b>"; }

} // namespace

ApprovalCard approval_html(std::string_view agent_name, std::string_view tool, std::string_view summary,
                           std::string_view detail, bool masked) {
    // Markers go in before any cut, so the flag is raised even when the hidden character sits in
    // the part cut off.
    const auto [shown_summary, summary_marked] = reveal_format_chars(summary);
    const auto [shown_detail, detail_marked] = reveal_format_chars(detail);
    const auto [shown_tool, tool_marked] = reveal_format_chars(tool);
    const bool invisible = summary_marked || detail_marked || tool_marked;

    // A cut name is not hidden content: the card names the agent only for orientation.
    const auto name = escape_capped(agent_name, NAME_UNITS).first;
    const auto [tool_html, tool_cut] = escape_capped(shown_tool, TOOL_UNITS);
    auto [summary_html, summary_cut] = escape_capped(shown_summary, SUMMARY_UNITS);
    // The ellipsis comes on top of SUMMARY_UNITS, so a cut summary can reach 601 units; the header
    // is measured with it included.
    if (summary_cut) summary_html += "…";

    const std::string header = fmt::format("🔐 <b>{}</b> veut : <code>{}</code>", name, summary_html);
    const std::string tool_line = fmt::format("\n<i>outil : {} · sans réponse en 30 min → refus</i>", tool_html);
    const std::string warn_masked = warning_line(WARN_MASKED);
    const std::string warn_cut = warning_line(WARN_CUT);
    const std::string warn_invisible = warning_line(WARN_INVISIBLE);
    // Every warning counts, shown or not: the detail's room does not depend on what it holds.
    const std::size_t reserved = RESERVED_UNITS + text::utf16_units(header) + text::utf16_units(tool_line) +
                                 text::utf16_units(warn_masked) + text::utf16_units(warn_cut) +
                                 text::utf16_units(warn_invisible);
    // The first test keeps the unsigned subtraction from wrapping. A reserve of 1400 leaves 2600,
    // so DETAIL_UNITS decides and the cap is 2000; a reserve of 2500 would leave 1500.
    const std::size_t cap = reserved > CARD_UNITS ? 0 : std::min(DETAIL_UNITS, CARD_UNITS - reserved);

    std::string card = header;
    bool detail_cut = false;
    const std::string_view trimmed = text::trim(shown_detail);
    // A detail that only repeats the summary, outer blanks aside, is left out. If that summary was
    // cut, summary_cut still raises the truncation warning.
    if (!trimmed.empty() && trimmed != text::trim(shown_summary)) {
        auto [detail_html, cut] = escape_capped(shown_detail, cap);
        detail_cut = cut;
        // An empty result gets no frame, but `cut` is already recorded and the card still warns.
        // The tags and the cut mark, 14 units together, come on top of `cap`.
        if (!detail_html.empty()) card += "\n<pre>" + detail_html + (cut ? "\n…" : "") + "</pre>";
    }
    card += tool_line;
    const bool truncated = tool_cut || summary_cut || detail_cut;
    if (masked) card += warn_masked;
    if (truncated) card += warn_cut;
    if (invisible) card += warn_invisible;
    return {std::move(card), truncated, invisible};
}

// Gives a complete keyboard or none: one button that does not fit drops them all. "ap:" and
// ":allow" take 9 bytes, so an id may have 55; offering "always" lowers that to 54.
std::optional<Json> approval_keyboard(std::string_view approval_id, std::string_view tool, std::string_view input,
                                      bool offer_always, const HostFinder& network_host) {
    // The colon separates the fields of the callback data, so an id holding one would make the
    // parts ambiguous.
    if (approval_id.find(':') != std::string_view::npos) return std::nullopt;
    const auto button = [&](std::string_view label, std::string_view word) -> std::optional<Json> {
        std::string data = fmt::format("ap:{}:{}", approval_id, word);
        if (data.size() > 64) return std::nullopt;
        return Json{{"text", std::string(label)}, {"callback_data", std::move(data)}};
    };
    auto allow = button("✅ Autoriser", "allow");
    auto deny = button("❌ Refuser", "deny");
    if (!allow || !deny) return std::nullopt;
    Json rows = Json::array({Json::array({std::move(*allow), std::move(*deny)})});
    if (offer_always) {
        // Stays empty when the permanent choice cannot be offered; the Allow / Deny row is still
        // returned.
        std::optional<std::string_view> label;
        if (tool == "SandboxNetworkAccess") {
            auto parsed = common::json::parse(input);
            // The order matters: the input must parse before it is dereferenced, and calling an
            // empty std::function would throw.
            if (parsed && network_host && network_host(tool, *parsed)) label = "✅ Toujours pour cet hôte (tous ports)";
        } else {
            label = "✅ Toujours pour ça";
        }
        if (label) {
            auto always = button(*label, "always");
            if (!always) return std::nullopt;
            rows.push_back(Json::array({std::move(*always)}));
        }
    }
    return Json{{"inline_keyboard", std::move(rows)}};
}

// The visitor has one overload per outcome and no catch-all, so a new alternative in CardOutcome
// does not compile until it gets its wording here.
std::string decision_line(const CardOutcome& outcome) {
    struct Line {
        std::string operator()(const outcome::User& u) const {
            switch (u.decision) {
            case rules::Decision::Allow: return fmt::format("✅ autorisé par {}", u.name);
            case rules::Decision::Deny: return fmt::format("❌ refusé par {}", u.name);
            case rules::Decision::Always: return fmt::format("✅ toujours autorisé par {}", u.name);
            }
            // Reached only by a value outside the three enumerators; the line is then empty.
            return {};
        }
        std::string operator()(const outcome::App& a) const {
            return a.allowed ? "✅ autorisé depuis l'app" : "❌ refusé depuis l'app";
        }
        std::string operator()(const outcome::Lead& l) const {
            return l.allowed ? "✅ décidé par le sous-chef : autorisé" : "❌ décidé par le sous-chef : refusé";
        }
        std::string operator()(const outcome::Expired&) const { return "⌛ sans réponse en 30 min — refusé"; }
        std::string operator()(const outcome::Withdrawn&) const {
            return "— demande retirée (tour arrêté ou déjà traité)";
        }
    };
    return std::visit(Line{}, outcome);
}

namespace {

std::string state_label(std::string_view state) {
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"working", "⚙️ au travail"},
        {"stopped", "⏹ arrêté"},
        {"waiting", "⏳ en attente (limite d'abonnement)"},
        {"paused", "⏸ en pause"},
        {"idle", "😴 au repos"},
        {"dead", "💀 arrêté sur erreur"},
    };
    for (const auto& [word, label] : LABELS)
        if (word == state) return std::string(label);
    // A state without a label is shown under its own word.
    return std::string(state);
}

std::string trim_end(std::string text) {
    const std::string_view kept = common::text::trim(text);
    // Only the end goes: the text starts with a visible character in every caller.
    text.resize(static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
    return text;
}

} // namespace

// Each field passes through clean_line with its own limit, so a long author or skill name cannot
// use up the room of the digest.
std::string skill_info(std::string_view author, std::string_view skill, bool created, std::string_view sha) {
    return fmt::format("ℹ️ {} {} la compétence partagée {} (SHA-256 {})", clean_line(author, 60),
                       created ? "a créé" : "a modifié", clean_line(skill, 64), clean_line(sha, 64));
}

std::string task_info(std::string_view author, std::string_view title, std::string_view cadence) {
    return fmt::format("ℹ️ {} a planifié {} ({})", clean_line(author, 60), clean_line(title, 120),
                       clean_line(cadence, 80));
}

// Only the reason is clipped, so the closing sentence about the browser staying off is always
// shown whole.
std::string browser_off_incomplete(std::string_view reason) {
    return fmt::format(
        "⚠️ Coupure incomplète — {}. Le navigateur reste coupé pour tous les agents ; nouvel essai automatique.",
        common::text::take_scalars(reason, 300));
}

std::string status_md(std::string_view name, std::string_view model, const std::optional<std::string>& effort,
                      std::string_view state, const std::optional<std::string>& session, std::size_t held,
                      std::size_t pending) {
    // A missing effort leaves no trace, while a missing session is written "aucune". Only the
    // first 8 characters of a session id are shown.
    return fmt::format("**{}** — {}\nmodèle : `{}`{}\nsession : {}\nen file : {} · validations en attente : {}",
                       plain(name), state_label(state), model,
                       effort ? fmt::format(" · effort `{}`", *effort) : std::string(),
                       session ? fmt::format("`{}`", common::text::take_scalars(*session, 8)) : std::string("aucune"),
                       held, pending);
}

std::string tasks_md(const std::vector<TaskLine>& tasks, const clock::Tz& tz) {
    if (tasks.empty()) return "🗓 aucune tâche planifiée.";
    std::string out = fmt::format("🗓 **Tâches planifiées** ({})\n", tasks.size());
    for (const auto& t : tasks) {
        std::string next = "—";
        if (t.next_ms) {
            // The stored instant is turned into local time in the owner's zone `tz`, then written
            // day first: 5 March at 9:07 gives "05/03 09:07".
            const clock::Civil c = clock::to_civil(*t.next_ms, tz);
            next = fmt::format("{:02}/{:02} {:02}:{:02}", c.day, c.month, c.hour, c.minute);
        }
        out += fmt::format("- **{}** — {} · prochain : {} · livraison : {}{}\n", plain(t.title), t.cadence, next,
                           t.delivery, t.paused ? " · ⏸ en pause" : "");
    }
    // Each row ends with an LF, so the last one has to come off.
    return trim_end(std::move(out));
}

// Reads both stores in turn and gives up at the first error, so the caller never gets a reply with
// one section missing.
std::expected<std::string, std::string> memory_md(const std::filesystem::path& agent_dir) {
    std::string out;
    for (const memory::Target target : {memory::Target::Memory, memory::Target::User}) {
        auto usage = memory::usage(agent_dir, target);
        if (!usage) return std::unexpected(usage.error().text);
        auto entries = memory::entries(agent_dir, target);
        if (!entries) return std::unexpected(entries.error().text);
        out += fmt::format("**{}** {}\n", memory::title_of(target), gauge(usage->used, usage->limit));
        for (const auto& entry : *entries) {
            std::string line = entry;
            // A line feed inside an entry would end its list item early.
            std::ranges::replace(line, '\n', ' ');
            out += fmt::format("- {}\n", line);
        }
        if (entries->empty()) out += "(vide)\n";
        out += '\n';
    }
    // Masking runs last, over the joined text, so titles and entries all pass through it.
    return common::redact::redact(trim_end(std::move(out)));
}

std::string gauge(std::uint64_t used, std::uint64_t limit) {
    // Wide enough that used × 100 never wraps.
    __extension__ using Wide = unsigned __int128;
    // A limit of 0 gives 0 % instead of a division by zero, and use beyond the limit stays at 100
    // % while the figures still show the real amounts.
    const std::uint64_t percent =
        limit == 0 ? 0 : used >= limit ? 100 : static_cast<std::uint64_t>(Wide(used) * 100 / limit);
    // Rounds down twice: 2199 of 2200 is 99 %, hence nine filled blocks. The tenth appears only
    // once the limit is reached.
    const std::uint64_t filled = percent / 10;
    std::string bar;
    for (std::uint64_t i = 0; i < 10; ++i) bar += i < filled ? "▰" : "▱";
    return fmt::format("{} {} % — {}/{}", bar, percent, thousands(used), thousands(limit));
}

std::string thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes in where the digits left are a multiple of three: "1234567" gets one at i =
        // 1 and i = 4, giving "1 234 567". Testing i > 0 keeps "123" from starting with a space.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string code(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    // Working byte by byte cannot damage accented text, since bytes of a multi-byte UTF-8
    // character never equal an ASCII one.
    for (char c : text) out += c == '`' ? '\'' : c == '\n' ? ' ' : c;
    return "`" + out + "`";
}

// Replaces marks one for one, so "a_b*c" becomes "a b c" and the byte length is unchanged.
std::string plain(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '*' || c == '[' || c == '\\' || c == ']' || c == '_' || c == '`') c = ' ';
    return out;
}

} // namespace dudove::telegram::texts
