#pragma once
// What the owner decided lately from the Inbox, kept by the core for the app's run: a reloaded
// page, or another window, lists the same decisions. Each is the item's key (its source, machine
// and id), its title, the answer in the page's words and when the core heard of it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"

namespace app {

// Sent to every window with the decision just noted.
inline constexpr std::string_view INBOX_DECIDED_EVENT = "inbox_decided";

class InboxDecided {
public:
    // As many as the page lists.
    static constexpr std::size_t KEPT = 50;
    // Titles and words are the page's: cut so that a long one costs the list little.
    static constexpr std::size_t TEXT_MAX = 300;

    struct Entry {
        std::string key, title, outcome;
        std::int64_t ms = 0;
    };

    // The newest first; a key noted again (two windows, or the daemon's word after the page's)
    // comes back to the front with its new words. The oldest go past `KEPT`.
    Entry note(std::string_view key, std::string_view title, std::string_view outcome, std::int64_t ms);
    std::vector<Entry> list() const;

private:
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
};

shell::Value to_json(const InboxDecided::Entry& entry);

// `inbox_decided`: the list, newest first. `inbox_decided_note` {key, title, outcome}: the entry
// as kept, also sent as `INBOX_DECIDED_EVENT`.
shell::Result inbox_decided(shell::Ctx& ctx, const shell::Args&);
shell::Result inbox_decided_note(shell::Ctx& ctx, const shell::Args& args);

} // namespace app
