#include "events/bus.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"

namespace dudove::events {
namespace {

Ordered nullable(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }

struct Writer {
    Ordered& o;

    void operator()(const Event::TurnStart& e) {
        o["agent"] = e.agent;
        o["origin"] = e.origin ? e.origin->event_form() : Ordered(nullptr);
    }
    void operator()(const Event::AgentState& e) {
        o["agent"] = e.agent;
        o["state"] = e.state;
    }
    void operator()(const Event::Message& e) {
        o["agent"] = e.agent;
        if (e.id) o["id"] = *e.id;
        o["role"] = e.role;
        o["text"] = e.text;
        o["ms"] = e.ms;
        o["notice"] = e.notice;
        if (e.origin) o["origin"] = e.origin->event_form();
        if (e.voice) o["voice"] = true;
        if (e.files) o["files"] = files_json(*e.files);
    }
    void operator()(const Event::TurnEnd& e) {
        o["agent"] = e.agent;
        o["is_error"] = e.is_error;
        o["stopped"] = e.stopped;
    }
    void operator()(const Event::ApprovalAsked& e) { o["pending"] = e.pending; }
    void operator()(const Event::ApprovalResolved& e) {
        o["id"] = e.id;
        o["agent"] = e.agent;
        o["outcome"] = e.outcome;
    }
    void operator()(const Event::SkillWritten& e) {
        o["name"] = e.name;
        o["author"] = nullable(e.author);
        o["action"] = e.action;
    }
    void operator()(const Event::Background& e) {
        o["agent"] = e.agent;
        o["work"] = e.work;
        o["status"] = e.status;
        o["text"] = e.text;
    }
    void operator()(const Event::TelegramPending& e) {
        o["user"] = e.user;
        o["username"] = nullable(e.username);
    }
    void operator()(const Event::AccountLogin& e) {
        o["account"] = e.account;
        o["state"] = e.state;
        o["url"] = nullable(e.url);
        o["error"] = nullable(e.error);
    }
    void operator()(const Event::SkillsSyncRequested& e) { o["agent"] = e.agent; }
    void operator()(const Event::BrowserChanged& e) { o["version"] = e.version; }
    void operator()(const Event::BrowserCutAll& e) {
        o["version"] = e.version;
        o["by"] = e.by;
        o["complete"] = e.complete;
    }
    void operator()(const Event::AgentChanged& e) { o["agent"] = e.agent; }
    void operator()(const Event::ChiefTask& e) {
        o["id"] = e.id;
        o["agent"] = e.agent;
    }
};

// In the order the kinds are declared.
constexpr std::string_view kind_names[] = {
    "turn_start",       "agent_state",    "message",         "turn_end",     "approval_asked",
    "approval_resolved", "skill_written", "background",      "telegram_pending", "account_login",
    "skills_sync_requested", "browser_changed", "browser_cut_all", "agent_changed", "chief_task",
};
static_assert(std::size(kind_names) == std::variant_size_v<Event::Kind>);

} // namespace

std::string_view Event::kind_name() const { return kind_names[value.index()]; }

Ordered Event::to_json() const {
    Ordered o = Ordered::object();
    o["kind"] = kind_name();
    std::visit(Writer{o}, value);
    return o;
}

std::string Event::to_text() const {
    try {
        return common::json::compact(to_json());
    } catch (...) {
        return {};
    }
}

// ---- Subscriber queue ----

struct Subscription::Queue {
    enum class Push { placed, full, closed };

    std::mutex mu;
    std::condition_variable ready;
    std::deque<SharedEvent> events;
    bool writer_gone = false;
    bool reader_gone = false;

    Push try_push(const SharedEvent& event) {
        std::lock_guard lock(mu);
        if (reader_gone) return Push::closed;
        if (events.size() >= Bus::capacity) return Push::full;
        events.push_back(event);
        ready.notify_one();
        return Push::placed;
    }

    void close_writer() {
        std::lock_guard lock(mu);
        writer_gone = true;
        ready.notify_all();
    }

    void close_reader() {
        std::lock_guard lock(mu);
        reader_gone = true;
        events.clear();
    }

    // Under `mu`: an event when one waits, closed when the writer left and nothing is left.
    std::optional<Received> take_locked() {
        if (!events.empty()) {
            Received next{Status::text, std::move(events.front())};
            events.pop_front();
            return next;
        }
        if (writer_gone) return Received{Status::closed, nullptr};
        return std::nullopt;
    }
};

namespace {

// Written outside the queue's lock: the publisher never waits on a reader's serialising.
Subscription::Next as_text(Subscription::Received received) {
    if (received.status != Subscription::Status::text) return {received.status, {}};
    return {Subscription::Status::text, received.event->to_text()};
}

} // namespace

Subscription::Subscription(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

Subscription::Subscription(Subscription&&) noexcept = default;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->close_reader();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

Subscription::~Subscription() {
    if (queue_) queue_->close_reader();
}

std::optional<std::string> Subscription::recv() {
    if (!queue_) return std::nullopt;
    std::optional<Received> next;
    {
        std::unique_lock lock(queue_->mu);
        queue_->ready.wait(lock, [&] { return (next = queue_->take_locked()).has_value(); });
    }
    if (next->status == Status::closed) return std::nullopt;
    return next->event->to_text();
}

Subscription::Next Subscription::recv_for(std::chrono::steady_clock::duration limit) {
    if (!queue_) return {Status::closed, {}};
    std::optional<Received> next;
    {
        std::unique_lock lock(queue_->mu);
        if (!queue_->ready.wait_for(lock, limit, [&] { return (next = queue_->take_locked()).has_value(); }))
            return {Status::timeout, {}};
    }
    return as_text(std::move(*next));
}

Subscription::Next Subscription::recv_for(std::chrono::steady_clock::duration limit, const std::stop_token& stop) {
    return as_text(next_for(limit, stop));
}

Subscription::Received Subscription::next_for(std::chrono::steady_clock::duration limit, const std::stop_token& stop) {
    if (!queue_) return {Status::closed, nullptr};
    // Registered before the lock is taken: an already requested stop runs it at once.
    std::stop_callback wake(stop, [queue = queue_] {
        std::lock_guard lock(queue->mu);
        queue->ready.notify_all();
    });
    std::unique_lock lock(queue_->mu);
    std::optional<Received> next;
    if (!queue_->ready.wait_for(lock, limit, [&] {
            return stop.stop_requested() || (next = queue_->take_locked()).has_value();
        }) ||
        !next)
        return {Status::timeout, nullptr};
    return std::move(*next);
}

Subscription::Next Subscription::try_recv() { return as_text(try_next()); }

Subscription::Received Subscription::try_next() {
    if (!queue_) return {Status::closed, nullptr};
    std::lock_guard lock(queue_->mu);
    if (auto next = queue_->take_locked()) return std::move(*next);
    return {Status::timeout, nullptr};
}

// ---- Bus ----

struct Bus::Shared {
    std::mutex mu;
    std::vector<std::shared_ptr<Subscription::Queue>> subscribers;
    bool closed = false;

    // With the last handle gone nothing more can come: readers drain and see the end.
    ~Shared() {
        for (auto& queue : subscribers) queue->close_writer();
    }
};

Bus::Bus() : shared_(std::make_shared<Shared>()) {}

Subscription Bus::subscribe() const {
    auto queue = std::make_shared<Subscription::Queue>();
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) queue->close_writer();
    else shared_->subscribers.push_back(queue);
    return Subscription(std::move(queue));
}

void Bus::close() const {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    for (auto& queue : shared_->subscribers) queue->close_writer();
    shared_->subscribers.clear();
}

void Bus::emit(Event event) const {
    const auto shared = std::make_shared<const Event>(std::move(event));
    common::log::debug("évènement", {{"kind", shared->kind_name()}});

    std::lock_guard lock(shared_->mu);
    auto& subs = shared_->subscribers;
    std::erase_if(subs, [&](const std::shared_ptr<Subscription::Queue>& queue) {
        switch (queue->try_push(shared)) {
        case Subscription::Queue::Push::placed:
            return false;
        case Subscription::Queue::Push::full:
            common::log::warn(fmt::format("abonné aux évènements trop lent ({} en attente) — débranché", capacity));
            queue->close_writer();
            return true;
        case Subscription::Queue::Push::closed:
            return true;
        }
        return false;
    });
}

} // namespace dudove::events
