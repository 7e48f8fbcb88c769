#pragma once
// The in-process broadcast of everything another part of the system must see. The same immutable
// event is offered to every subscriber; only a reader that sends it out (the HTTP event stream)
// writes its compact JSON ("kind" first). Publishing never waits: a subscriber 1024 events behind
// is cut off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "events/msg.hpp"

namespace dudove::events {

struct Event {
    struct TurnStart {
        std::string agent;
        std::optional<MsgOrigin> origin = {}; // written as null when absent
    };
    struct AgentState {
        std::string agent;
        std::string state; // "paused", "working", "waiting", "idle"
    };
    struct Message {
        std::string agent;
        std::optional<std::uint64_t> id = {};
        std::string role;
        std::string text;
        std::int64_t ms = 0;
        bool notice = false;
        std::optional<MsgOrigin> origin = {};           // key left out when absent
        bool voice = false;                             // written only when true
        std::optional<std::vector<FileRef>> files = {}; // key left out when absent
    };
    struct TurnEnd {
        std::string agent;
        bool is_error = false;
        bool stopped = false;
    };
    struct ApprovalAsked {
        Ordered pending; // the pending approval as its own serialiser writes it
    };
    struct ApprovalResolved {
        std::string id;
        std::string agent;
        std::string outcome;
    };
    struct SkillWritten {
        std::string name;
        std::optional<std::string> author = {};
        std::string action;
    };
    struct Background {
        std::string agent;
        std::string work;
        std::string status;
        std::string text;
    };
    struct TelegramPending {
        std::int64_t user = 0;
        std::optional<std::string> username = {};
    };
    struct AccountLogin {
        std::string account;
        std::string state;
        std::optional<std::string> url = {};
        std::optional<std::string> error = {};
    };
    struct SkillsSyncRequested {
        std::string agent;
    };
    struct BrowserChanged {
        std::uint64_t version = 0;
    };
    struct BrowserCutAll {
        std::uint64_t version = 0;
        std::string by;
        bool complete = false;
    };
    struct AgentChanged {
        std::string agent;
    };
    struct ChiefTask {
        std::string id;
        std::string agent;
    };

    using Kind = std::variant<TurnStart, AgentState, Message, TurnEnd, ApprovalAsked, ApprovalResolved, SkillWritten,
                              Background, TelegramPending, AccountLogin, SkillsSyncRequested, BrowserChanged,
                              BrowserCutAll, AgentChanged, ChiefTask>;

    template <class T>
        requires std::is_constructible_v<Kind, T&&>
    Event(T&& kind) : value(std::forward<T>(kind)) {}

    Kind value;

    // "turn_start", "agent_state", "message"…
    std::string_view kind_name() const;
    // {"kind":…, fields in their declared order}.
    Ordered to_json() const;
    // The compact text the text readers receive; empty should writing fail.
    std::string to_text() const;
};

using SharedEvent = std::shared_ptr<const Event>;

// The reading end of one subscriber queue. Dropping it closes the queue; the bus then forgets it
// at its next emit.
class Subscription {
public:
    enum class Status { text, timeout, closed };
    struct Next {
        Status status;
        std::string text;
    };
    // The event itself, for readers in the process: nothing is written or parsed on the way.
    struct Received {
        Status status;
        SharedEvent event; // set with Status::text
    };

    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The next text, waiting for it; nothing once the bus let go of this queue and it is drained.
    std::optional<std::string> recv();
    // The same, waiting at most `limit`.
    Next recv_for(std::chrono::steady_clock::duration limit);
    // The same, cut short by `stop`: a timeout as soon as the stop is requested.
    Next recv_for(std::chrono::steady_clock::duration limit, const std::stop_token& stop);
    // Never waits.
    Next try_recv();
    // The typed forms of recv_for (cut short by `stop`) and try_recv.
    Received next_for(std::chrono::steady_clock::duration limit, const std::stop_token& stop);
    Received try_next();

    struct Queue;

private:
    friend class Bus;
    explicit Subscription(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_;
};

// A cheap handle: copies reach the same subscriber list.
class Bus {
public:
    static constexpr std::size_t capacity = 1024;

    Bus();

    // Receives every event emitted from now on, in emission order.
    Subscription subscribe() const;
    // Offers the event to every subscriber without waiting; never fails.
    void emit(Event event) const;
    // Ends every subscription, present and to come: readers drain what they hold, then see the end.
    void close() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace dudove::events
