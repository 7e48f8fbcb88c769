#pragma once
// Files and voice notes sent to a bot: the polling thread only queues them; each bot's media
// thread downloads, stores or transcribes them, one at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "telegram/updates.hpp"

namespace dudove::telegram {

// Set once a voice note's job is over; the acknowledgement's typing loop waits on it.
class DoneFlag {
public:
    void set();
    bool is_set() const;
    // Waits until the flag is set or `until`; whether it is set.
    bool wait_until(std::chrono::steady_clock::time_point until) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// One queued media message. Dropping it, however it ends, sets `voice_done`.
struct MediaJob {
    rules::Incoming incoming;
    std::string text; // the text or caption, without the bot's mention
    std::shared_ptr<DoneFlag> voice_done;

    MediaJob(rules::Incoming m, std::string t, std::shared_ptr<DoneFlag> done)
        : incoming(std::move(m)), text(std::move(t)), voice_done(std::move(done)) {}
    MediaJob(MediaJob&&) = default;
    MediaJob& operator=(MediaJob&&) = default;
    ~MediaJob() {
        if (voice_done) voice_done->set();
    }
};

// A bot's bounded media queue: offering never waits.
class MediaQueue {
public:
    static constexpr std::size_t CAPACITY = 8;
    enum class Offer { accepted, full, closed };

    Offer offer(MediaJob job);
    // The next job; none once the queue is closed or `stop` is requested.
    std::optional<MediaJob> take(const std::stop_token& stop);
    // Refuses every later offer; the jobs still queued are handed back.
    std::deque<MediaJob> close();

private:
    std::mutex mu_;
    std::condition_variable_any ready_;
    std::deque<MediaJob> jobs_;
    bool closed_ = false;
};

namespace inbound {

// Repeats `action` every `period` from now until `done` is set or `max` has passed.
void hold_typing(const DoneFlag& done, std::chrono::milliseconds period, std::chrono::milliseconds max,
                 const std::function<void()>& action);

} // namespace inbound

} // namespace dudove::telegram
