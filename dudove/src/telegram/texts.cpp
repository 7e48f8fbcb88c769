#include "telegram/texts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "store/memory.hpp"
#include "telegram/rules.hpp"

namespace dudove::telegram::texts {

std::pair<std::string, bool> reveal_format_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool replaced = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = common::text::next_scalar(text, pos);
        if (rules::is_format_char(c) || rules::is_invisible(c)) {
            out += fmt::format("⟨U+{:04X}⟩", static_cast<std::uint32_t>(c));
            replaced = true;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return {std::move(out), replaced};
}

namespace {

bool is_line_break(char32_t c) {
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// One line of at most `max` characters for a notice: hidden characters shown, every line break a
// space, other controls gone, trimmed, cut with "…".
std::string clean_line(std::string_view text, std::size_t max) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // CR LF is one break.
        if (text.substr(pos).starts_with("\r\n")) {
            joined += '\n';
            pos += 2;
            continue;
        }
        const std::size_t start = pos;
        common::text::next_scalar(text, pos);
        joined.append(text.substr(start, pos - start));
    }
    const std::string revealed = reveal_format_chars(joined).first;
    std::string out;
    out.reserve(revealed.size());
    for (std::size_t pos = 0; pos < revealed.size();) {
        const char32_t c = common::text::next_scalar(revealed, pos);
        if (is_line_break(c) || c == U'\t')
            out += ' ';
        else if (c >= 0x20 && (c < 0x7F || c > 0x9F))
            common::text::append_utf8(out, c);
    }
    return common::text::cut_then(common::text::trim(out), max);
}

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
    return std::string(state);
}

std::string trim_end(std::string text) {
    const std::string_view kept = common::text::trim(text);
    // Only the end goes: the text starts with a visible character in every caller.
    text.resize(static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
    return text;
}

} // namespace

std::string skill_info(std::string_view author, std::string_view skill, bool created, std::string_view sha) {
    return fmt::format("ℹ️ {} {} la compétence partagée {} (SHA-256 {})", clean_line(author, 60),
                       created ? "a créé" : "a modifié", clean_line(skill, 64), clean_line(sha, 64));
}

std::string task_info(std::string_view author, std::string_view title, std::string_view cadence) {
    return fmt::format("ℹ️ {} a planifié {} ({})", clean_line(author, 60), clean_line(title, 120),
                       clean_line(cadence, 80));
}

std::string browser_off_incomplete(std::string_view reason) {
    return fmt::format(
        "⚠️ Coupure incomplète — {}. Le navigateur reste coupé pour tous les agents ; nouvel essai automatique.",
        common::text::take_scalars(reason, 300));
}

std::string status_md(std::string_view name, std::string_view model, const std::optional<std::string>& effort,
                      std::string_view state, const std::optional<std::string>& session, std::size_t held,
                      std::size_t pending) {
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
            const clock::Civil c = clock::to_civil(*t.next_ms, tz);
            next = fmt::format("{:02}/{:02} {:02}:{:02}", c.day, c.month, c.hour, c.minute);
        }
        out += fmt::format("- **{}** — {} · prochain : {} · livraison : {}{}\n", plain(t.title), t.cadence, next,
                           t.delivery, t.paused ? " · ⏸ en pause" : "");
    }
    return trim_end(std::move(out));
}

std::expected<std::string, std::string> memory_md(const std::filesystem::path& agent_dir) {
    std::string out;
    for (const memory::Target target : {memory::Target::Memory, memory::Target::User}) {
        auto usage = memory::usage(agent_dir, target);
        if (!usage) return std::unexpected(usage.error());
        auto entries = memory::entries(agent_dir, target);
        if (!entries) return std::unexpected(entries.error());
        out += fmt::format("**{}** {}\n", memory::title_of(target), gauge(usage->used, usage->limit));
        for (const auto& entry : *entries) {
            std::string line = entry;
            std::ranges::replace(line, '\n', ' ');
            out += fmt::format("- {}\n", line);
        }
        if (entries->empty()) out += "(vide)\n";
        out += '\n';
    }
    return common::redact::redact(trim_end(std::move(out)));
}

std::string gauge(std::uint64_t used, std::uint64_t limit) {
    // Wide enough that used × 100 never wraps.
    __extension__ using Wide = unsigned __int128;
    const std::uint64_t percent =
        limit == 0 ? 0 : used >= limit ? 100 : static_cast<std::uint64_t>(Wide(used) * 100 / limit);
    const std::uint64_t filled = percent / 10;
    std::string bar;
    for (std::uint64_t i = 0; i < 10; ++i) bar += i < filled ? "▰" : "▱";
    return fmt::format("{} {} % — {}/{}", bar, percent, thousands(used), thousands(limit));
}

std::string thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string code(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) out += c == '`' ? '\'' : c == '\n' ? ' ' : c;
    return "`" + out + "`";
}

std::string plain(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '*' || c == '[' || c == '\\' || c == ']' || c == '_' || c == '`') c = ' ';
    return out;
}

} // namespace dudove::telegram::texts
