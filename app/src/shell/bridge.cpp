/*
 * Takes front-end calls from a queue, finds their command by name, decodes the arguments and sends
 * back one reply. `call` and `post` fill the queue and `loop` empties it on the bridge thread,
 * where `dispatch` either runs a command at once or passes it to the pool, directly or through a
 * lane. All these ways meet in `run_call`. One mutex guards the queue, the closing flag and the
 * page numbers, another the lanes. `start` has to come before calls can be served, and `close`
 * lets the queued work finish first.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace app::shell {

using json = nlohmann::ordered_json;

namespace {

// The shortest and the longest name a row may have: a longer or shorter one is looked up in vain.
constexpr std::size_t SHORTEST = 8, LONGEST = 31;

std::string_view found(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

// Names the shape that came and the one wanted: the number 5 for a text argument gives "invalid
// type: integer, expected a string".
std::string wrong_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// The library also counts unsigned numbers as integers, so the unsigned test comes first and the
// second one is left with signed values such as -1. For u16, 70000 is over 65535 and gives
// "invalid value: integer, expected u16"; 3.0 is a float and gives an invalid type instead.
std::optional<std::string> unsigned_up_to(const json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= max) return std::nullopt;
        return fmt::format("invalid value: integer, expected {}", name);
    }
    if (v.is_number_integer()) return fmt::format("invalid value: integer, expected {}", name);
    return wrong_type(v, name);
}

} // namespace

namespace arg {
std::optional<std::string> is_text(const json& v) {
    if (v.is_string()) return std::nullopt;
    return wrong_type(v, "a string");
}
std::optional<std::string> is_bool(const json& v) {
    if (v.is_boolean()) return std::nullopt;
    return wrong_type(v, "a boolean");
}
std::optional<std::string> is_u64(const json& v) { return unsigned_up_to(v, UINT64_MAX, "u64"); }
std::optional<std::string> is_u32(const json& v) { return unsigned_up_to(v, UINT32_MAX, "u32"); }
std::optional<std::string> is_u16(const json& v) { return unsigned_up_to(v, UINT16_MAX, "u16"); }
// Refuses null only. An optional argument never gets here with null, since decoding has already
// taken it as absent.
std::optional<std::string> is_any(const json& v) {
    if (!v.is_null()) return std::nullopt;
    return wrong_type(v, "any valid JSON value");
}
// An empty array passes; otherwise the message describes the first item that is not a string, not
// the array.
std::optional<std::string> is_texts(const json& v) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    for (const auto& item : v)
        if (!item.is_string()) return wrong_type(item, "a string");
    return std::nullopt;
}
std::optional<std::string> is_object(const json& v) {
    if (v.is_object()) return std::nullopt;
    return wrong_type(v, "a map");
}
} // namespace arg

// Null stands both for an absent optional argument and for a key the command's row does not
// declare.
const json* Args::find(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    return nullptr;
}

// Does not test for null: the key must be declared as a required text in the command's row. The
// reference points into the call's payload and lasts only as long as that call.
const std::string& Args::text(std::string_view key) const { return find(key)->get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Args::opt_flag(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint64_t> Args::opt_count(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    return v->get<std::uint64_t>();
}

// As with `text`, only for a key the row declares as required.
const json& Args::value(std::string_view key) const { return *find(key); }

std::string invalid_args(std::string_view key, std::string_view name, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name, detail);
}

namespace {

// Decodes every argument in declaration order; the first failure is the reply.
std::optional<std::string> decode(const Command& row, const Call& call, const States& states, Args& out) {
    for (const Arg& a : row.args) {
        if (a.state) {
            if (!states.has(std::type_index(*a.state)))
                return fmt::format("state `{}` is not registered for command `{}`", a.key, row.name);
            // Nothing is put in `out` for a state; the operation gets it through Ctx::state.
            continue;
        }
        // Reached only for a value argument, so a command that takes none, or only states, also
        // accepts a bytes payload.
        if (std::holds_alternative<Bytes>(call.payload))
            return invalid_args(a.key, row.name,
                                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            row.name, a.key));
        const json& payload = std::get<json>(call.payload);
        const json* v = nullptr;
        if (payload.is_object())
            if (auto it = payload.find(a.key); it != payload.end()) v = &*it;
        // A payload that is not an object leaves `v` null and counts as a missing key. Null for a
        // required argument goes on to its check, which words the refusal.
        if (!v || (a.optional && v->is_null())) {
            if (a.optional) {
                out.put(a.key, nullptr);
                continue;
            }
            return invalid_args(a.key, row.name, fmt::format("command {} missing required key {}", row.name, a.key));
        }
        if (auto wrong = a.check(*v)) return invalid_args(a.key, row.name, *wrong);
        // Stores a pointer into the payload, not a copy, so the call must outlive `out` and its
        // payload must stay unchanged meanwhile.
        out.put(a.key, v);
    }
    return std::nullopt;
}

} // namespace

Bridge::Bridge(std::span<const Command> table, Shell& shell, const States& states)
    : table_(table), shell_(shell), states_(states) {
    for (const Command& row : table_) {
        // `find` skips other lengths: such a row could never be called. The table is fixed at build
        // time, so this is a fault of the program, caught at its first start.
        if (row.name.size() < SHORTEST || row.name.size() > LONGEST) {
            std::fprintf(stderr, "command table: the name `%.*s` is not %zu to %zu bytes long\n",
                         static_cast<int>(row.name.size()), row.name.data(), SHORTEST, LONGEST);
            std::abort();
        }
        by_name_.push_back(&row);
    }
    // `find` does a binary search by name and relies on this order.
    std::ranges::sort(by_name_, {}, &Command::name);
}

const Command* Bridge::find(std::string_view name) const {
    if (name.size() < SHORTEST || name.size() > LONGEST) return nullptr;
    auto it = std::ranges::lower_bound(by_name_, name, {}, &Command::name);
    // lower_bound gives the first name not less than the one asked for, which may be a different
    // command, hence the comparison.
    if (it == by_name_.end() || (*it)->name != name) return nullptr;
    return *it;
}

std::expected<void, std::string> Bridge::start(std::size_t pool_threads) {
    // Made before the thread, whose first call may already need it.
    pool_ = std::make_unique<Pool>("bridge-async", pool_threads);
    auto thread = common::spawn_owned("bridge", [this](std::stop_token stop) { loop(stop); });
    if (!thread) return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
}

// Each path through the try block fills `out` once: a decoding failure, the operation's value as
// compact JSON, its error, or the text of an exception.
void Bridge::run_call(const Command& row, Call& call, ReplyFn& reply) {
    Ctx ctx{shell_, states_, row.name, call.window, call.page};
    Args args;
    Reply out;
    try {
        if (auto wrong = decode(row, call, states_, args)) {
            out = std::unexpected(std::move(*wrong));
        } else if (auto value = row.op(ctx, args)) {
            out = common::json::compact(*value);
        } else {
            out = std::unexpected(std::move(value.error()));
        }
    } catch (const std::exception& e) {
        common::log::error("command failed", {{"command", row.name}, {"error", e.what()}});
        out = std::unexpected(fmt::format("command {} failed: {}", row.name, e.what()));
    }
    // Outside the try block, so an exception thrown by the reply itself cannot lead to a second
    // reply.
    reply(std::move(out));
}

bool Bridge::dispatch(Call& call, ReplyFn& reply) {
    const Command* row = find(call.cmd);
    // Returns before anything is moved, so the caller still holds the call and the reply and can
    // answer itself.
    if (!row) return false;
    if (row->runs == Runs::handler) {
        run_call(*row, call, reply);
        return true;
    }
    // The reply stays reachable if the pool refuses the task.
    auto shared = std::make_shared<std::pair<Call, ReplyFn>>(std::move(call), std::move(reply));
    // Holds a pointer to the row, which is valid because the table outlives the bridge, and shares
    // the call with the refusal below.
    auto work = [this, row, shared] { run_call(*row, shared->first, shared->second); };
    const bool queued = row->runs == Runs::store ? enqueue(row->lane, std::move(work)) : pool_ && pool_->submit(std::move(work));
    if (!queued) shared->second(std::unexpected(fmt::format("command {}: the async pool is closed", row->name)));
    return true;
}

bool Bridge::enqueue(std::string_view lane, std::move_only_function<void()> work) {
    if (!pool_) return false;
    std::lock_guard lock(lanes_mu_);
    // The reference stays valid after the lock is released, because a std::map does not move its
    // nodes and lanes are not erased.
    Lane& queue = lanes_[lane];
    queue.calls.push_back(std::move(work));
    // The task already draining this lane will reach the new call, so no second one is started;
    // two would break the lane's order.
    if (queue.draining) return true;
    // Under the lock, so that a call queued behind this one cannot be taken out in its place.
    if (!pool_->submit([this, &queue] { drain(queue); })) {
        queue.calls.pop_back();
        return false;
    }
    // Set while the lock is still held, so the new task cannot look at the lane before the flag is
    // up. For the same reason `submit` must not run the task on this thread: `drain` takes this
    // very mutex.
    queue.draining = true;
    return true;
}

// Keeps one pool worker until the lane is empty.
void Bridge::drain(Lane& lane) {
    for (;;) {
        std::move_only_function<void()> work;
        {
            std::lock_guard lock(lanes_mu_);
            if (lane.calls.empty()) {
                // Cleared under the same lock that found the lane empty. A call queued before that
                // moment is seen here, and one queued after it finds the flag down and starts a
                // new task.
                lane.draining = false;
                return;
            }
            work = std::move(lane.calls.front());
            lane.calls.pop_front();
        }
        // Run without the lock, so calls can be queued on any lane while this one works.
        common::run_guarded("bridge-lane", [&] { work(); });
    }
}

void Bridge::call(Call call, ReplyFn reply) {
    std::unique_lock lock(mu_);
    if (closing_ || !thread_.joinable()) {
        // Released first, so that a reply that calls back into the bridge does not block on this
        // mutex.
        lock.unlock();
        // A call that comes in while the app exits is answered, never lost.
        reply(std::unexpected(fmt::format("command {}: the app is exiting", call.cmd)));
        return;
    }
    // The number is fixed on arrival, not when the call runs: a call that waits in the queue while
    // its page goes away still carries the old page's number.
    if (auto page = pages_.find(call.window); page != pages_.end()) call.page = page->second;
    queue_.push_back([this, call = std::move(call), reply = std::move(reply)]() mutable {
        if (!dispatch(call, reply)) reply(std::unexpected(fmt::format("Command {} not found", call.cmd)));
    });
    lock.unlock();
    cv_.notify_one();
}

void Bridge::post(std::move_only_function<void()> work) {
    {
        std::lock_guard lock(mu_);
        // Unlike a call, work posted before `start` or after `close` is dropped without notice, as
        // there is no reply to send.
        if (closing_ || !thread_.joinable()) return;
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

std::uint64_t Bridge::page_gone(std::string_view window) {
    std::lock_guard lock(mu_);
    auto page = pages_.find(window);
    // A window enters at 0 and is raised below, so its first departure gives 1 and the next one 2.
    if (page == pages_.end()) page = pages_.emplace(std::string(window), 0).first;
    return ++page->second;
}

void Bridge::loop(std::stop_token) {
    for (;;) {
        std::move_only_function<void()> work;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            // The wait ends with an empty queue only when the bridge is closing. Work still queued
            // at that time is therefore run before the thread ends.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        common::run_guarded("bridge", [&] { work(); });
    }
}

// Must not be called on the bridge thread, which would then join itself. The destructor calls it
// again after an explicit close; the thread is no longer joinable by then, but the pool is asked
// to close a second time.
void Bridge::close() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    // Joined before the pool closes, because the calls still in the queue may hand work to the
    // pool.
    if (thread_.joinable()) thread_.join();
    if (pool_) pool_->close();
}

} // namespace app::shell
