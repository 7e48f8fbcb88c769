#pragma once
// The messages one window's page has still to take (replies and events, page::settle_message and
// page::event_message), in the order they came. They go to the page as batches, each one call of
// page::batch_function(), at most IN_FLIGHT batches at a time: a page busy with earlier ones gets
// the next messages together instead of one call each. What is queued or with the page is
// counted, so that a producer faster than the page can wait for it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app::gtk {

class MessageQueue {
public:
    static constexpr unsigned IN_FLIGHT = 4;
    // A batch stops growing past this size, so that a reply queued behind a stream of output
    // waits for little of it, and a page taking a flood of events (a chat's long turn) gets a
    // few hundred at a time: one batch is one script, which holds the page's frames until done.
    static constexpr std::size_t BATCH_BYTES = 128u << 10;

    struct Batch {
        std::uint64_t id = 0;
        std::vector<std::string> messages; // in order
    };

    void add(std::string message);
    // The next batch for the page, when one may go now.
    std::optional<Batch> take();
    // The page has taken batch `id`; an id it does not hold (a page since gone) changes nothing.
    void done(std::uint64_t id);
    // The page's process ended: what it was taking will not come back.
    void forget_in_flight();
    // Bytes of messages queued or with the page.
    std::size_t held() const { return held_; }
    unsigned in_flight() const { return static_cast<unsigned>(flying_.size()); }

private:
    std::deque<std::string> queued_;
    std::map<std::uint64_t, std::size_t> flying_; // batch id -> its bytes
    std::uint64_t next_id_ = 0;
    std::size_t held_ = 0;
};

} // namespace app::gtk
