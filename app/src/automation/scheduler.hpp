#pragma once
// The schedule ticker and the firing: every tick the due schedules are copied out, fired without
// the list's lock (a live chat child first, else the session's terminal), then recorded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "automation/schedules.hpp"
#include "common/clock.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::automation::scheduler {

inline constexpr std::chrono::milliseconds TICK{5000};

// Where a prompt can go: the chat children and the terminals, each behind its own lock.
class Targets {
public:
    virtual ~Targets() = default;
    virtual std::optional<std::string> chat_term(std::string_view session_id) = 0;
    virtual std::expected<void, common::Error> send_chat(std::string_view term, std::string_view text) = 0;
    virtual std::optional<std::string> pty_term(std::string_view session_id) = 0;
    // Typed as a board's button types it: text for the model, refused when the CLI would read it
    // as its own command or as keys.
    virtual std::expected<void, common::Error> type_prompt(std::string_view term, std::string_view prompt) = 0;
    // The project's name as the owner sees it; none when no such project is open in the app.
    virtual std::optional<std::string> project_name(std::string_view project_id) = 0;
};

// The app's ChatManager and TerminalManager; none while either is not registered.
std::unique_ptr<Targets> managed_targets(const shell::States& states);

// The notice to the front end ("kestrune-notification", keys in byte order) and to the desktop.
void emit_notification(shell::Shell& shell, std::string_view title, std::string_view body, std::string_view kind,
                       std::string_view source, std::uint64_t now);

enum class Fired { sent, failed, skipped };

// What a firing tells the owner, sent once the schedule is recorded: a page that reads the
// schedules on the notice then sees the run.
struct Notice {
    std::string title, body, kind, source;
};
struct Firing {
    Fired fired;
    std::optional<Notice> notice;
};

// Reports through logs and the notice it returns; never changes the schedule. A skip is told only
// when `tell_skip` (the first of a row).
Firing fire_schedule(Targets& targets, const schedules::Schedule& s, bool manual, bool tell_skip = true);

// One pass at `now`: the due schedules fired in list order, then recorded. Without targets the
// pass is skipped and nothing is marked.
void pass(schedules::SchedulesState& state, Targets* targets, shell::Shell& shell, std::uint64_t now);

// The ticker's body: a pass every `period`, the first one period after start, until `stop`.
// `targets` is asked afresh at each pass.
void run_ticker(std::stop_token stop, schedules::SchedulesState& state, shell::Shell& shell,
                std::function<std::unique_ptr<Targets>()> targets, const common::Clock& clock,
                std::chrono::milliseconds period = TICK);

shell::Outcome run_schedule_now(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::automation::scheduler
