/*
 * Collects requests to wake the Chief and decides, when asked, whether one wake-up may go out now.
 * ask stores cleaned labels in pending; take then tests mail, spacing, the hourly and daily caps
 * and idleness, in that order, and on success turns the pending labels into one message. take only
 * reads the history it is given, so its caller must add the time of a wake-up and call
 * save_history for the caps to count it.
 */
#include "chief/wake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace dudove::chief::wake {

namespace {

constexpr std::int64_t SPACING_MS = 120'000;
constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t DAY_MS = 86'400'000;
constexpr std::size_t HOURLY_MAX = 6;
constexpr std::size_t DAILY_MAX = 20;

bool label_char(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
        c == '.' || c == '_')
        return true;
    if (c < 0x80) return false;
    return common::unicode::is_alnum(c);
}

// The bound is strict: a wake-up exactly one hour or one day old no longer counts, which agrees
// with the pruning in load_history.
std::size_t since(const std::vector<std::int64_t>& history, std::int64_t from) {
    return static_cast<std::size_t>(std::ranges::count_if(history, [&](std::int64_t t) { return t > from; }));
}

} // namespace

std::string clean_from(std::string_view text) {
    constexpr std::size_t MAX = 40;
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < MAX) {
        char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) c = U' ';
        // Refused characters do not use up the 40, but skipped spaces do. Two spaces, "a", a
        // newline, a tab, "b" and "!" give "a b" with a count of 6.
        if (!label_char(c)) continue;
        // Runs of spaces become one, and none opens the label.
        if (c == U' ' && (out.empty() || out.back() == ' ')) {
            ++count;
            continue;
        }
        common::text::append_utf8(out, c);
        ++count;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "?" : out;
}

void Wake::ask(std::string_view from) {
    std::string label = clean_from(from);
    // The comparison is on cleaned labels, so two raw names that clean to the same text count
    // once. When the list is full, only the name is lost: the wake-up itself is already pending.
    if (pending.size() >= PENDING_MAX || std::ranges::find(pending, label) != pending.end()) return;
    pending.push_back(std::move(label));
}

Outcome Wake::take(std::int64_t now_ms, bool has_mail, bool idle, const std::vector<std::int64_t>& history) {
    using Kind = Outcome::Kind;
    auto outcome = [](Kind kind, std::string why = {}) { return Outcome{kind, std::move(why), {}, {}}; };
    if (pending.empty()) return outcome(Kind::Nothing);
    if (!has_mail) {
        pending.clear();
        return outcome(Kind::Dropped);
    }
    // last lives in memory only, so after a restart the spacing starts afresh while the caps still
    // hold through the history.
    if (last && now_ms - *last < SPACING_MS) return outcome(Kind::Wait, "moins de 2 min depuis le dernier réveil");
    std::string cap;
    if (since(history, now_ms - HOUR_MS) >= HOURLY_MAX)
        cap = "6 réveils dans l'heure";
    else if (since(history, now_ms - DAY_MS) >= DAILY_MAX)
        cap = "20 réveils dans la journée";
    if (!cap.empty()) {
        // Capped is returned once, then the same refusal comes back as Wait until a wake-up resets
        // told. The pending labels are kept either way.
        if (told) return outcome(Kind::Wait, std::move(cap));
        told = true;
        return outcome(Kind::Capped, std::move(cap));
    }
    if (!idle) return outcome(Kind::Wait, "chef occupé ou en pause");
    told = false;
    last = now_ms;
    Outcome woken = outcome(Kind::Woken);
    woken.senders = common::text::join(pending, ", ");
    pending.clear();
    woken.text = fmt::format("[dudove] du courrier t'attend dans ta boîte (de {}) — lis-la avec chief_inbox", woken.senders);
    return woken;
}

std::vector<std::int64_t> load_history(const home::Home& home, std::int64_t now_ms) {
    auto bytes = common::file::read(home.root / HISTORY_FILE);
    if (!bytes) return {};
    std::vector<std::int64_t> history;
    std::string fault;
    auto parsed = common::json::parse(*bytes);
    if (!parsed)
        fault = parsed.error();
    else if (!parsed->is_array())
        fault = "tableau JSON attendu";
    else
        for (const auto& t : *parsed) {
            // A value above INT64_MAX would turn negative when converted, then be pruned as old
            // and loosen the caps.
            if (!t.is_number_integer() ||
                (t.is_number_unsigned() && t.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
                fault = "entier attendu";
                break;
            }
            history.push_back(t.get<std::int64_t>());
        }
    if (!fault.empty()) {
        // Fail closed: a history nobody can read must not lift the caps.
        common::log::warn("[chef-courrier] historique des réveils illisible : plafond appliqué", {{"error", fault}});
        return std::vector<std::int64_t>(DAILY_MAX, now_ms);
    }
    std::erase_if(history, [&](std::int64_t t) { return t <= now_ms - DAY_MS; });
    return history;
}

void save_history(const home::Home& home, const std::vector<std::int64_t>& history) {
    common::json::Json list = history;
    if (auto written = home::write_private(home.root / HISTORY_FILE, common::json::compact(list)); !written)
        common::log::warn("[chef-courrier] historique des réveils non écrit", {{"error", written.error()}});
}

} // namespace dudove::chief::wake
