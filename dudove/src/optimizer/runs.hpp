#pragma once
// The optimizer's analysis runs: one record file per run (optimizer/runs/<id>.json), at most one
// run in progress per home, each on a thread "optimizer" of its own that hands the audits to one
// tool-less claude pass and keeps the validated recommendations. The 20 newest records stay; the
// others go to the trash.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"

namespace dudove::runner {
struct Ctx;
}

namespace dudove::optimizer::runs {

using common::json::Json;

inline constexpr std::size_t MAX_AUDITS = 20;
inline constexpr std::size_t KEPT = 20;
inline constexpr std::chrono::milliseconds PASS_LIMIT{900'000};
inline constexpr std::size_t MAX_TEXT_CHARS = 200'000;
inline constexpr std::string_view BUSY = "une analyse est déjà en cours";
inline constexpr std::string_view INTERRUPTED = "analyse interrompue (service redémarré)";

// "o-" and 12 lower-case hexadecimal digits.
bool valid_id(std::string_view id);

// A run's "state" in its record.
enum class RunState { running, done, failed };
std::string_view state_name(RunState state);
// None for a record whose "state" is missing or none of the three.
std::optional<RunState> state_of(const Json& record);

// The claim on a home's single analysis. Dropping it frees the home only while it still holds
// this run's id.
class Slot {
public:
    static std::optional<Slot> take(const home::Home& home, std::string id);
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();
    const std::string& id() const { return id_; }

private:
    Slot(std::string home, std::string id) : home_(std::move(home)), id_(std::move(id)) {}
    std::string home_;
    std::string id_;
};

// Claims the home, writes the record "running" and starts the run's thread in `threads`; never
// waits for the pass. `limit` is the pass's time limit. Refusals: invalid for the model or the
// audits, busy (BUSY) while another run holds the home, conflict when no subscription can run it,
// io when the record or the thread cannot be made.
std::expected<std::string, common::Error> start(const std::shared_ptr<runner::Ctx>& ctx, common::ThreadGroup& threads,
                                                std::string model, const Json& audits, bool daily,
                                                std::chrono::milliseconds limit = PASS_LIMIT);
std::optional<std::string> running_id(const home::Home& home);
// None: the machine's own login; else a subscription id; conflict when none can run a pass.
std::expected<std::optional<std::string>, common::Error> pick_account(runner::Ctx& ctx);

// A record "running" that this process does not run reads as failed (interrupted); the file
// itself is left as it is.
std::optional<Json> load(const home::Home& home, std::string_view id);
// invalid for a record without a run id, io when it cannot be written.
std::expected<void, common::Error> save(const home::Home& home, const Json& record);
// Saves the final record and frees the home's mark in one step.
std::expected<void, common::Error> finish(const home::Home& home, const Json& record);
// At most 20, newest first.
std::vector<Json> list(const home::Home& home);
// Marks the run and the older finished ones seen; false when the run does not load.
bool seen(const home::Home& home, std::string_view id);
void prune(const home::Home& home);
// The newest finished daily run, while unseen and with recommendations.
std::optional<Json> waiting_item(const home::Home& home);

} // namespace dudove::optimizer::runs
