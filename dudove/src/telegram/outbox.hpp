#pragma once
// The one persistent queue of outgoing Telegram messages, edits and files. The file is rewritten
// after every change, so an operation stays until its send succeeded or was given up: delivery is
// at least once. One worker sends one operation at a time; within one chat of one agent the order
// holds strictly, while other chats and agents go ahead of an item waiting for its retry.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "telegram/bot_api.hpp"

namespace dudove::telegram::outbox {

namespace fs = std::filesystem;

struct Send {
    std::int64_t chat_id = 0;
    std::string text{};
    bool html = false;
    std::optional<std::int64_t> reply_to{};
    std::optional<Json> keyboard{}; // reply markup, passed on as is
    std::optional<std::string> approval{};
    bool operator==(const Send&) const = default;
};
struct Edit {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::string text;
    // A message sent as plain text is edited as plain text: its text may hold a bare "<" or "&".
    bool html = true;
    bool operator==(const Edit&) const = default;
};
struct File {
    std::int64_t chat_id = 0;
    std::string path; // a copy prepared by the caller
    std::optional<std::string> caption{};
    std::optional<std::int64_t> reply_to{};
    bool operator==(const File&) const = default;
};
using Op = std::variant<Send, Edit, File>;

std::int64_t chat_of(const Op& op);

struct Item {
    std::uint64_t id = 0;
    std::string agent;
    Op op;
    std::uint32_t attempts = 0;
    std::int64_t not_before_ms = 0;
    std::int64_t created_ms = 0;
    bool operator==(const Item&) const = default;
};

struct Saved {
    std::uint64_t next_id = 0; // the last id given
    std::vector<Item> items;   // oldest first
    bool operator==(const Saved&) const = default;
};

inline constexpr std::size_t TEXT_CAP = 65'536;
inline constexpr std::size_t QUEUE_CAP = 500;
inline constexpr std::int64_t AGE_LIMIT_MS = 86'400'000;

// A text of at most 65,536 bytes whole, else cut at a character boundary with "… (tronqué)".
std::string cap_text(std::string_view text);

// The file's compact form, keys in their fixed order.
std::string serialize(const Saved& saved);
struct ReadError {
    common::json::ParseError::Kind category = common::json::ParseError::Kind::data;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string message;
};
std::expected<Saved, ReadError> parse(std::string_view text);

struct Retry {
    std::int64_t not_before_ms = 0;
    bool operator==(const Retry&) const = default;
};
struct Plain {
    bool operator==(const Plain&) const = default;
};
struct GiveUp {
    std::string why;
    bool operator==(const GiveUp&) const = default;
};
using FailureStep = std::variant<Retry, Plain, GiveUp>;

// What a failed send leads to; pure.
FailureStep after_failure(const Item& item, const TgError& error, std::int64_t now_ms);
// The short code logged with a failure: the Bot API code, "réseau" or "local".
std::string err_code(const TgError& error);

// Success with the message id when there is one.
using SendResult = std::expected<std::optional<std::int64_t>, TgError>;
// Called with a copy of the item and no outbox lock held; it may see the same item again after a
// failure and must not assume it was never sent.
using Sender = std::function<SendResult(const Item&)>;
using DropHook = std::function<void(const Item&)>;

class Outbox {
public:
    // Never fails: an unreadable file gives an empty queue (see the log).
    static std::shared_ptr<Outbox> open(fs::path path, const common::Clock& clock = common::SystemClock::instance());
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Approval cards left from the previous run go out without their buttons, with `note` added.
    std::size_t expire_approvals(std::string_view note);
    void set_on_drop(DropHook hook);
    std::uint64_t push(std::string_view agent, Op op);
    // Blocks until a push (or `notify`) or the timeout; an early return is harmless.
    void wait(std::chrono::milliseconds timeout);
    // Wakes the worker to look at the queue again (a stop, or a clock moved by a test).
    void notify();
    std::size_t queued() const;
    Saved snapshot() const;
    bool persist_ok() const { return persist_ok_; }

    // The worker's body, until `stop` is seen true.
    void run_forever(const std::atomic<bool>& stop, const Sender& sender);
    // One cycle: sends one due item, or waits for one.
    void run_once(const Sender& sender);

private:
    Outbox(fs::path path, const common::Clock& clock) : path_(std::move(path)), clock_(clock) {}
    void load();
    void persist(); // `state_` held
    void dropped(const std::vector<Item>& items);
    void cycle(const Sender& sender, const std::atomic<bool>* stop);
    // Waits on `wake_` unless something changed since `seen` or the stop is set; `lock` holds
    // `state_`.
    void wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t seen, std::chrono::milliseconds timeout,
                     const std::atomic<bool>* stop);

    const fs::path path_;
    const common::Clock& clock_;
    mutable std::mutex state_;
    std::condition_variable wake_;
    Saved saved_;
    std::uint64_t changes_ = 0; // counts pushes and nudges, so a wake-up is never lost
    std::mutex on_drop_mu_;
    std::shared_ptr<DropHook> on_drop_;
    bool persist_ok_ = true;
};

// The thread "tg-outbox", owned: stopped and joined when this object goes.
class Worker {
public:
    static std::expected<std::unique_ptr<Worker>, std::string> start(std::shared_ptr<Outbox> outbox, Sender sender);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    Worker() = default;
    std::shared_ptr<Outbox> outbox_;
    std::atomic<bool> stop_{false};
    std::jthread thread_;
};

} // namespace dudove::telegram::outbox
