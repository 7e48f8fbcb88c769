#pragma once
// Schedules: a fixed prompt sent to one Claude session once at a time or again and again at an
// interval. The records, ~/.kestrune/schedules.json, the one shared list and its commands; the
// ticker and the firing are in scheduler.hpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/clock.hpp"
#include "shell/bridge.hpp"

namespace app::automation::schedules {

using Ordered = nlohmann::ordered_json;

struct Cadence {
    enum class Kind { once, interval };
    Kind kind = Kind::once;
    std::uint64_t value = 0; // "at_ms" of a once, "every_seconds" of an interval

    bool operator==(const Cadence&) const = default;
};

struct Schedule {
    std::string id;
    std::string name;
    std::string target_session_id;
    std::string target_project_id;
    std::string prompt;
    Cadence cadence;
    bool paused = false;
    std::optional<std::uint64_t> last_run_ms;
    std::uint64_t next_run_ms = 0;
    std::uint64_t created_ms = 0;

    bool operator==(const Schedule&) const = default;
};

struct CreateArgs {
    std::string name, target_session_id, target_project_id, prompt;
    Cadence cadence;
};

struct UpdateArgs {
    std::string id;
    std::optional<std::string> name = {}, prompt = {};
    std::optional<Cadence> cadence = {};
    std::optional<bool> paused = {};
};

Ordered to_json(const Cadence& c);
Ordered to_json(const Schedule& s);
std::expected<Cadence, common::Error> cadence_from_json(const Ordered& o);
std::expected<Schedule, common::Error> from_json(const Ordered& o);
std::expected<CreateArgs, common::Error> create_args(const Ordered& o);
std::expected<UpdateArgs, common::Error> update_args(const Ordered& o);

// The time from which a cadence is due, counted from `now`; an interval too long for 64 bits
// saturates instead of wrapping into the past.
std::uint64_t next_run(const Cadence& c, std::uint64_t now);
bool is_due(const Schedule& s, std::uint64_t now);

// ~/.kestrune/schedules.json; "no home dir". Creates nothing.
std::expected<std::filesystem::path, common::Error> schedules_path();
std::expected<void, common::Error> save_to_disk(const std::vector<Schedule>& list);
struct Loaded {
    std::vector<Schedule> list;
    // Why the file that is there could not be read or parsed; the list is then empty.
    std::optional<std::string> unreadable;
};
Loaded read_from_disk();
// The list of the file, or an empty list when it is missing or does not parse.
std::vector<Schedule> load_from_disk();

// The one list of the app, in creation order; the memory is authoritative and the whole list is
// written back after each change, under the same lock.
class SchedulesState {
public:
    // `unreadable_file`: the file there did not parse; the first save sets it aside before writing.
    explicit SchedulesState(std::vector<Schedule> list, const common::Clock& clock = common::SystemClock::instance(),
                            bool unreadable_file = false)
        : clock_(clock), list_(std::move(list)), unreadable_file_(unreadable_file) {}
    // An unreadable file is logged, and starts an empty list.
    static std::shared_ptr<SchedulesState> load();
    // What the person is told of a file that did not read at the start: its name, the parser's
    // text and that it is set aside before the first save; none when it read.
    const std::optional<std::string>& told() const { return told_; }

    std::vector<Schedule> list() const;
    std::expected<Schedule, common::Error> create(CreateArgs args);
    std::expected<Schedule, common::Error> update(const UpdateArgs& args);
    std::expected<void, common::Error> remove(std::string_view id);

    // The ticker's two short holds of the lock, around a firing done without it.
    std::vector<Schedule> due(std::uint64_t now) const;
    // Marks the fired schedules that are still due at `now`; saves when one changed.
    void record_pass(const std::vector<std::string>& fired, std::uint64_t now);
    // Skipped ones (their session not open) move on as after a run, but have not run: no
    // "last_run_ms", and their skip is told once until they run again.
    void record_skips(const std::vector<std::string>& skipped, std::uint64_t now);
    bool skip_told(std::string_view id) const;
    // A firing by hand: the copy to fire, then its bookkeeping and the save.
    std::expected<Schedule, common::Error> find(std::string_view id) const;
    std::expected<void, common::Error> record_manual(std::string_view id, std::uint64_t now);

    std::uint64_t now() const;

private:
    // Under `mu_`.
    std::expected<void, common::Error> save();

    const common::Clock& clock_;
    mutable std::mutex mu_;
    std::vector<Schedule> list_;
    bool unreadable_file_;
    std::optional<std::string> told_;
    std::set<std::string, std::less<>> skips_told_;
};

// The checks of the bridge: the reader's message when the "args" have not the shape.
std::optional<std::string> is_create_args(const Ordered& value);
std::optional<std::string> is_update_args(const Ordered& value);

shell::Outcome list_schedules(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome create_schedule(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome update_schedule(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome delete_schedule(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::schedules
