#pragma once
// How a window shell plugs into the app's core.
//
// A shell is the program's window system: the GTK window of kestrune-agent, or the JSON-lines
// driver of appcore. It implements `Shell` (what the core asks of it) and drives a `Host` (the
// core, app::Core) through `run`:
//  1. the core calls `prepare` once (the configuration context: opening the display); a failure
//     makes the program exit with status 101;
//  2. the core calls `run(host)`: the shell makes its main window (label "main"), calls
//     `host.setup()` once, then loops until the app quits, and calls `host.exiting()` once as the
//     loop ends (it returns after every owned thread of the core has been joined); `run` returns
//     the exit status.
//  3. While it runs, the shell hands each front-end call to `host.call(call, reply)`, which returns
//     at once: handler commands run one after the other on the core's bridge thread, async ones
//     on its pool. `reply` is called exactly once, from one of those threads, never from the
//     shell's own loop; a GTK shell marshals it back to its loop before it evaluates the script.
//     The shell passes window destructions, file drops and the global shortcut's presses the same
//     way (`window_event`, `shortcut`); the core takes them onto its bridge thread.
//  4. The core calls the `Shell` operations below from its own threads (bridge thread, pool,
//     watchers), never from the shell's loop: each may be called from any thread, and a shell whose
//     toolkit lives on one thread marshals the work to that thread and waits for it. None of them
//     may call back into the host and wait for it. Before it calls `host.exiting()`, the shell
//     answers every waiting `pick` with the closed-channel error and every operation still waiting
//     for its loop with an error; from then on its operations fail at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::shell {

// The payload of a front-end call: normally a JSON object of named arguments; a raw byte body,
// which no command reads, is kept apart so that decoding can refuse it. Keys keep the order the
// front end gave them, so that a value stored as it came (a layout) comes back as it was.
struct Bytes {
    std::string data;
};
using Payload = std::variant<nlohmann::ordered_json, Bytes>;

struct Call {
    std::string cmd;
    Payload payload = nlohmann::ordered_json::object();
    std::string window = "main"; // label of the calling window
    // Which of that window's pages made the call, as the core numbers them at the call's arrival:
    // 0 for the first page, one more at each load or reload.
    std::uint64_t page = 0;
};

// The one reply to a call: the compact JSON text of the value, or the error text itself (not
// quoted). The text keeps the key order the core gave its records.
using Reply = std::expected<std::string, std::string>;
using ReplyFn = std::move_only_function<void(Reply)>;

// Events of a window that the core acts on; the shell drops every other one.
struct Dropped {
    std::vector<std::string> paths;
};
struct Destroyed {};
// A new document took the window's place (a load or a reload): what the page it replaced had
// asked for and never ended is the core's to end.
struct Loaded {};
using WindowEvent = std::variant<Dropped, Destroyed, Loaded>;

// Every window of the app, for `emit`.
inline constexpr std::string_view ALL_WINDOWS = "*";

// A window of the app page, built by `build_window`. Sizes in logical units.
struct WindowSpec {
    std::string label;
    std::string page;  // relative address in the app scheme: "index.html?window=secondary&entry=…"
    std::string title;
    int width = 800, height = 640;
    int min_width = 0, min_height = 0;
};

enum class Pick { Folder, File, Files };

// The core, as a shell drives it.
class Host {
public:
    virtual ~Host() = default;
    virtual void setup() = 0;
    virtual void call(Call call, ReplyFn reply) = 0;
    virtual void window_event(std::string label, WindowEvent event) = 0;
    // A press (true) or a release (false) of the one registered global shortcut.
    virtual void shortcut(bool pressed) = 0;
    virtual void exiting() = 0;
};

// The shell, as the core uses it. Errors are the shell's own texts.
class Shell {
public:
    virtual ~Shell() = default;

    virtual std::expected<void, std::string> prepare() = 0;
    virtual int run(Host& host) = 0;

    // A front-end event to every window (`ALL_WINDOWS`) or to the window of that label; `payload`
    // is the event's JSON text, passed on as it is.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string_view to,
                                                  std::string payload) = 0;
    // Waits while a window holds more of the events sent to it than its page has taken (a
    // bounded amount), so that a producer faster than a page (a terminal's output) goes at the
    // page's pace without losing anything. Returns at once on the shell's own loop, as soon as
    // `stop` is requested, when the window goes, or once the loop has ended. A shell with no
    // pages does not wait.
    virtual void wait_for_room(std::stop_token) {}
    // A notification of the desktop, outside the app's windows.
    virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;

    virtual bool window_exists(std::string_view label) = 0;
    // Returns once the window is built (or its build failed).
    virtual std::expected<void, std::string> build_window(const WindowSpec& spec) = 0;
    virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    // The shell then reports the destruction through `Host::window_event`, as for any window.
    virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;

    // Waits for the user's choice: nothing when the picker was cancelled, else the chosen entries
    // as the picker gives them (paths, or file URLs); one entry at most for Folder and File. The
    // error "receiving on a closed channel" when the picker goes away without an answer.
    virtual std::expected<std::optional<std::vector<std::string>>, std::string> pick(Pick kind) = 0;

    // A global shortcut such as "CmdOrCtrl+Alt+R"; presses reach `Host::shortcut`.
    virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator) = 0;
    // Keeps the system from throttling the app while its windows are hidden, for the life of the
    // process (App Nap on macOS): true once held. A shell whose system does not throttle holds
    // nothing and answers false.
    virtual std::expected<bool, std::string> hold_activity(std::uint64_t options, std::string_view reason) = 0;

    // Ends the event loop, as closing the last window does, so that the app exits with `status`;
    // with `restart`, the program then starts again with the arguments it was given. A shell
    // that cannot end on request says so.
    virtual std::expected<void, std::string> quit(int status, bool restart);

    // The app's resource folder, where the daemon executables it carries lie ("dudove/…"); none
    // when the shell cannot tell. Linux has no bundle: the folder "resources" beside the program.
    virtual std::optional<std::filesystem::path> resource_dir();
};

} // namespace app::shell
