/*
 * Keeps the latest decisions in memory, newest first, with one mutex guarding the list. One
 * command stamps a decision with the system clock, stores it and sends the stored form to every
 * window; the other returns the list.
 */
#include "app/inbox_decided.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app {

InboxDecided::Entry InboxDecided::note(std::string_view key, std::string_view title, std::string_view outcome, std::int64_t ms) {
    // Cut before the comparison below, since stored keys are cut too and a longer raw key would
    // not match its own entry.
    Entry entry{common::text::cut_with(key, TEXT_MAX), common::text::cut_with(title, TEXT_MAX),
                common::text::cut_with(outcome, TEXT_MAX), ms};
    std::lock_guard lock(mu_);
    // Erasing first keeps a key from appearing twice. With 50 entries held, a repeated key leaves
    // 50; a new one makes 51 and the resize drops the oldest, at the back.
    std::erase_if(entries_, [&](const Entry& e) { return e.key == entry.key; });
    entries_.push_front(entry);
    if (entries_.size() > KEPT) entries_.resize(KEPT);
    return entry;
}

std::vector<InboxDecided::Entry> InboxDecided::list() const {
    // Copied under the lock, so callers walk the result without holding it.
    std::lock_guard lock(mu_);
    return {entries_.begin(), entries_.end()};
}

shell::Value to_json(const InboxDecided::Entry& entry) {
    shell::Value out = shell::Value::object();
    out["key"] = entry.key;
    out["title"] = entry.title;
    out["outcome"] = entry.outcome;
    out["ms"] = entry.ms;
    return out;
}

shell::Result inbox_decided(shell::Ctx& ctx, const shell::Args&) {
    shell::Value out = shell::Value::array();
    for (const auto& entry : ctx.state<InboxDecided>().list()) out.push_back(to_json(entry));
    return out;
}

shell::Result inbox_decided_note(shell::Ctx& ctx, const shell::Args& args) {
    const auto entry = ctx.state<InboxDecided>().note(args.text("key"), args.text("title"), args.text("outcome"),
                                                      common::SystemClock::instance().now_ms());
    auto out = to_json(entry);
    if (auto told = ctx.shell.emit(INBOX_DECIDED_EVENT, shell::ALL_WINDOWS, common::json::compact(out)); !told)
        log::warn("kestrune::inbox", "inbox_decided not sent", {{"error", told.error()}});
    return out;
}

} // namespace app
