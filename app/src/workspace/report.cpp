/*
 * Polls a folder of JSON cards by modification time and emits one event per new or altered card,
 * while a command returns the cards' texts on request. Both paths walk the folder through
 * each_card, so they agree on which names count as cards. The event carries only the stem, and a
 * listener gets the text through the command. The only memory between passes is the previous
 * scan's map, a local of poll_loop.
 */
#include "workspace/report.hpp"

#include <sys/stat.h>

#include "common/error.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/watch.hpp"

namespace app::workspace::report {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::report";

// The stem of a card's file name: ".json" exactly, a UTF-8 stem.
std::optional<std::string> card_stem(const fs::directory_entry& entry) {
    const fs::path& p = entry.path();
    // A file named just ".json" has no extension in std::filesystem and is refused here;
    // "a.b.json" passes and gives the stem "a.b".
    if (p.extension() != ".json") return std::nullopt;
    std::error_code ec;
    if (entry.is_directory(ec)) return std::nullopt;
    std::string stem = p.stem().native();
    if (stem.empty() || !common::text::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

template <class F>
void each_card(const fs::path& dir, F&& f) {
    std::error_code ec;
    // The error_code overloads end the walk instead of throwing when the folder is missing or a
    // step fails, so the callback keeps whatever it was given so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto stem = card_stem(*it)) f(*stem, it->path());
}

} // namespace

std::expected<fs::path, common::Error> reports_dir() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    return *home / ".kestrune" / "reports";
}

std::expected<std::map<std::string, std::string>, common::Error> list_reports() {
    auto dir = reports_dir();
    if (!dir) return std::unexpected(dir.error());
    std::map<std::string, std::string> cards;
    each_card(*dir, [&](const std::string& stem, const fs::path& path) {
        auto text = common::file::read(path);
        // One unreadable or non-UTF-8 card is left out without failing the whole list.
        if (text && common::text::is_valid_utf8(*text)) cards[stem] = std::move(*text);
    });
    return cards;
}

Seen scan(const fs::path& dir) {
    Seen seen;
    each_card(dir, [&](const std::string& stem, const fs::path& path) {
        struct stat st {};
        // Stays 0 when stat fails or the time precedes the epoch; the stem is still recorded, so
        // the card does not look new on the next pass.
        std::uint64_t ms = 0;
        if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
            ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
        seen[stem] = ms;
    });
    return seen;
}

std::vector<std::string> changed(const Seen& before, const Seen& now) {
    std::vector<std::string> out;
    // Any difference counts, even an older time, and deletions are not reported: {a:5, b:7}
    // against {a:5, b:6, c:9} gives b and c.
    for (const auto& [stem, ms] : now)
        if (auto it = before.find(stem); it == before.end() || it->second != ms) out.push_back(stem);
    return out;
}

void poll_loop(std::stop_token stop, shell::Shell& shell, const fs::path& dir, std::chrono::milliseconds period) {
    common::watch::FolderWaiter changes(dir, period);
    // Starts empty, so the first pass announces every card already in the folder.
    Seen before;
    do {
        common::run_guarded("reports-watch", [&] {
            Seen now = scan(dir);
            for (const auto& stem : changed(before, now)) {
                log::debug(TARGET, "session-report-updated", {{"term_id", stem}});
                common::json::Ordered payload{{"term_id", stem}};
                if (auto sent = shell.emit(EVENT, shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
                    log::warn(TARGET, "emit failed", {{"error", sent.error()}});
            }
            // Replaced even when an emit failed, so that card is announced again only after its
            // time changes.
            before = std::move(now);
        });
    } while (changes.wait(stop));
}

shell::Outcome list_reports_command(shell::Ctx&, const shell::Args&) {
    auto cards = list_reports();
    if (!cards) return std::unexpected(cards.error());
    shell::Value out = shell::Value::object();
    for (auto& [stem, text] : *cards) out[stem] = std::move(text);
    return out;
}

} // namespace app::workspace::report
