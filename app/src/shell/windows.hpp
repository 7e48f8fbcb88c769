#pragma once
// The secondary window: one terminal entry shown in a second window (label "secondary") beside
// the main one. At most one exists, for one terminal; a close asked while it is being built is
// carried out by the opener once the build ends, and the main window learns when it is gone.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::shell::windows {

inline constexpr std::string_view MAIN = "main";
inline constexpr std::string_view SECONDARY = "secondary";
inline constexpr std::string_view CLOSED_EVENT = "secondary_window_closed";
inline constexpr std::size_t MAX_ENTRY_BYTES = 16384;

struct Held {
    std::optional<std::string> term;
    bool creating = false;
    bool cancel_pending = false;
};

enum class OpenDecision { Create, Focus, Occupied };
enum class AfterBuild { Keep, DestroyCancelled, Failed };
enum class FocusDecision { Focus, Pending, Gone };
enum class CloseWithoutWindow { CancelledCreation, ForgotStaleTerm };

class SecondaryWindowState {
public:
    Held held() const {
        std::lock_guard lock(mu_);
        return held_;
    }

private:
    friend Result open_secondary_window(Ctx&, const Args&);
    friend Result focus_secondary_window(Ctx&, const Args&);
    friend Result close_secondary_window(Ctx&, const Args&);
    friend void on_window_destroyed(Shell&, const States&, std::string_view);
    mutable std::mutex mu_;
    Held held_;
};

// "index.html?window=secondary&entry=…", or the refusal of the entry.
std::expected<std::string, std::string> secondary_page(std::string_view term_id, std::string_view entry_json);
OpenDecision decide_open(bool exists, const Held& held, std::string_view term_id);

Result open_secondary_window(Ctx& ctx, const Args& args);
Result focus_secondary_window(Ctx& ctx, const Args& args);
Result close_secondary_window(Ctx& ctx, const Args& args);

// Every window destruction the shell reports.
void on_window_destroyed(Shell& shell, const States& states, std::string_view label);

} // namespace app::shell::windows
