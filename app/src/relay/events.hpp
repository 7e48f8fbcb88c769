#pragma once
// The relay of one machine's daemon event stream to the front end: GET /events read on a thread
// of its own, every event tagged with its machine and emitted as "agents_event", the link's state
// as "agents_link". It reconnects with a growing wait across daemon restarts, lost tunnels and
// silent connections. One relay at a time: starting it for another machine moves it, and once a
// stop or a move returns, nothing of the old relay reaches the front end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/remote.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::relay::events {

// Sends one front-end event; the shell's error when it cannot.
using Emit = std::function<std::expected<void, common::Error>(std::string_view event, std::string payload)>;

inline constexpr std::size_t MAX_LINE = 1'048'576;
inline constexpr std::size_t MAX_EVENT = 4'194'304;
inline constexpr std::int64_t SILENCE_S = 44;

// Server-sent events, fed in chunks as they come.
class SseReader {
public:
    using Event = std::function<void(nlohmann::json)>;
    explicit SseReader(Event on_event) : on_event_(std::move(on_event)) {}
    void feed(std::string_view bytes);
    // Drops the pending data of the current event and ignores the rest of it.
    void skip_event();

private:
    void line(std::string_view text);

    Event on_event_;
    std::vector<std::string> data_;
    std::size_t size_ = 0;
    bool skip_ = false;
    std::string pending_;
    bool discarding_ = false;
};

nlohmann::json tag_event(nlohmann::json value, const std::string& machine);
// The wait after `attempt` failures in a row: 1, 2, 4 … seconds, at most 30.
std::chrono::milliseconds backoff(std::uint32_t attempt);

struct Gate {
    std::mutex mu;
    bool closed = false;
};

// The one daemon stream relayed during the app's run: its machine, its thread's stop, the gate
// its events pass.
struct Slot {
    struct Relayed {
        std::string key;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<Gate> gate;
    };
    std::mutex mu;
    std::optional<Relayed> current;
};

// Starts or moves the relay; false when this machine is already relayed.
std::expected<bool, common::Error> start(std::shared_ptr<Slot> slot, const link::LinkState& link, const std::optional<std::string>& machine,
                                       Emit emit);
std::expected<bool, common::Error> start_with(std::shared_ptr<Slot> slot, const link::remote::Ctx& ctx,
                                            const std::optional<std::string>& machine, Emit emit);
// True when a relay was stopped.
bool stop_relay(Slot& slot);

} // namespace app::relay::events
