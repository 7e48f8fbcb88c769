#pragma once
// The front-end command bridge: a table of commands fixed when the program is built, the decoding
// of their arguments, and the bridge thread that runs the handler commands one after the other.
//
// A command is one `Command` row: its name, where it runs, its arguments in declaration order and
// the operation. The app's table (app/table.cpp) lists every row; a layer gives the operations of
// its own commands as plain functions of the `Op` shape. The bridge decodes the arguments in
// order (the first failure is the reply and the operation does not run), then calls the operation
// with the decoded values and sends what it returns.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>
#include <condition_variable>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/machine_codes.hpp"
#include "common/error.hpp"
#include "shell/pool.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::shell {

// `handler` on the bridge thread in call order; `async` on the pool; `store` on the pool too, but
// in call order with the other commands of its lane (one lane per store file), so a store's save
// waits for its own store's writes and never for another's.
enum class Runs { handler, async, store };

// The reader's message when a value has not the argument's shape, or nothing when it has.
using Check = std::optional<std::string> (*)(const nlohmann::ordered_json& value);

struct Arg {
    std::string_view key;
    Check check = nullptr;
    bool optional = false;
    // An injected shared state object, looked up by its type; never read from the payload.
    const std::type_info* state = nullptr;
};

namespace arg {
std::optional<std::string> is_text(const nlohmann::ordered_json&);
std::optional<std::string> is_bool(const nlohmann::ordered_json&);
std::optional<std::string> is_u64(const nlohmann::ordered_json&);
std::optional<std::string> is_u32(const nlohmann::ordered_json&);
std::optional<std::string> is_u16(const nlohmann::ordered_json&);
std::optional<std::string> is_any(const nlohmann::ordered_json&);
std::optional<std::string> is_texts(const nlohmann::ordered_json&);
std::optional<std::string> is_object(const nlohmann::ordered_json&);

inline Arg text(std::string_view key) { return {key, is_text}; }
inline Arg opt_text(std::string_view key) { return {key, is_text, true}; }
inline Arg flag(std::string_view key) { return {key, is_bool}; }
inline Arg opt_flag(std::string_view key) { return {key, is_bool, true}; }
inline Arg count(std::string_view key) { return {key, is_u64}; }
inline Arg opt_count(std::string_view key) { return {key, is_u64, true}; }
inline Arg opt_count16(std::string_view key) { return {key, is_u16, true}; }
inline Arg value(std::string_view key) { return {key, is_any}; }
inline Arg opt_value(std::string_view key) { return {key, is_any, true}; }
inline Arg texts(std::string_view key) { return {key, is_texts}; }
inline Arg record(std::string_view key) { return {key, is_object}; }
inline Arg of_shape(std::string_view key, Check check, bool optional = false) { return {key, check, optional}; }
template <class T>
Arg state(std::string_view name) {
    return {name, nullptr, false, &typeid(T)};
}
} // namespace arg

// The decoded arguments of one call, by key: a value argument that passed its check, or nothing
// for an absent optional one.
class Args {
public:
    const nlohmann::ordered_json* find(std::string_view key) const;
    // A required text argument (checked before the operation runs).
    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::optional<std::uint64_t> opt_count(std::string_view key) const;
    const nlohmann::ordered_json& value(std::string_view key) const;

    void put(std::string_view key, const nlohmann::ordered_json* value) { values_.emplace_back(key, value); }

private:
    std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> values_;
};

// What an operation may reach besides its arguments: the shell, the shared state objects, the
// calling window and its own name.
struct Ctx {
    Shell& shell;
    const States& states;
    std::string_view command;
    std::string_view window;
    // The calling page's number (`Call::page`).
    std::uint64_t page = 0;

    template <class T>
    T& state() const {
        return *states.get<T>(); // present: decoding checked it
    }
};

// The success value of an operation; an ordered object keeps the record's declared key order.
using Value = nlohmann::ordered_json;
using Result = std::expected<Value, std::string>;
using Op = Result (*)(Ctx& ctx, const Args& args);

// A typed layer's operation: its failure keeps its kind up to the shell's edge.
using Outcome = std::expected<Value, common::Error>;
using TypedOp = Outcome (*)(Ctx& ctx, const Args& args);

// The shell's edge for a typed operation: the page reads a failure as its protocol text.
template <TypedOp op>
Result typed(Ctx& ctx, const Args& args) {
    auto out = op(ctx, args);
    if (!out) return std::unexpected(codes::protocol_text(out.error()));
    return std::move(*out);
}

struct Command {
    std::string_view name;
    Runs runs;
    std::vector<Arg> args;
    Op op;
    // The lane of a `store` command: commands of one lane run one after the other.
    std::string_view lane = {};
};

// "invalid args `{key}` for command `{name}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view name, std::string_view detail);

class Bridge {
public:
    // `table` stays alive as long as the bridge. No thread runs before `start`. A row whose name is
    // not 8 to 31 bytes long aborts the program.
    Bridge(std::span<const Command> table, Shell& shell, const States& states);
    ~Bridge() { close(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts the bridge thread and `pool_threads` workers for the async commands; the system's
    // reason when the bridge thread cannot be made.
    std::expected<void, std::string> start(std::size_t pool_threads);

    // Queues a front-end call for the bridge thread and returns at once. A name that is not in the
    // table is answered "Command {} not found". After `close` every call is answered with an
    // error at once.
    void call(Call call, ReplyFn reply);
    // Runs `work` on the bridge thread after the calls queued before it (window events).
    void post(std::move_only_function<void()> work);
    // The window's page went (a load, a reload, the window gone): calls that arrive from now on
    // are its next page's. Gives that next page's number. Called on the shell's loop, as `call`
    // is, so that every call is numbered after the page that made it.
    std::uint64_t page_gone(std::string_view window);

    // One call on the calling thread: a handler command is decoded, run and answered before it
    // returns; an async one is handed to the pool. False, and no reply, when the name is not in
    // the table.
    bool dispatch(Call& call, ReplyFn& reply);

    const Command* find(std::string_view name) const;

    // Refuses new calls, lets the queued ones finish, and joins the bridge thread and the pool.
    void close();

private:
    struct Lane {
        std::deque<std::move_only_function<void()>> calls;
        bool draining = false;
    };

    void run_call(const Command& row, Call& call, ReplyFn& reply);
    void loop(std::stop_token stop);
    // Queues the call on its lane; the lane's first call starts a pool task that drains it.
    bool enqueue(std::string_view lane, std::move_only_function<void()> work);
    void drain(Lane& lane);

    std::span<const Command> table_;
    std::vector<const Command*> by_name_;
    Shell& shell_;
    const States& states_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    bool closing_ = false;
    std::map<std::string, std::uint64_t, std::less<>> pages_;
    std::unique_ptr<Pool> pool_;
    std::mutex lanes_mu_;
    std::map<std::string_view, Lane> lanes_;
    std::jthread thread_;
};

} // namespace app::shell
