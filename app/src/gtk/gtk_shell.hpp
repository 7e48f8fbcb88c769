#pragma once
// The Linux window of the app: GTK 3 windows each holding a WebKitGTK view of the app page.
//
// Pages come from the app scheme (page::ORIGIN) under the app's content-security policy; a page
// calls the core through a script-message handler, taken only from a document of that scheme, and
// hears replies and events through evaluated script, batched while the page is busy. Everything
// GTK runs on the thread that calls `prepare` and `run`; the core's threads hand their work to
// that loop and wait for it (events are posted in order, not waited for). Desktop
// notifications go over the session bus; the global shortcut is a key grab on the X display.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "gtk/page.hpp"
#include "gtk/reload_backoff.hpp"
#include "shell/shell.hpp"

namespace app::gtk {

struct Options {
    // Serve the front end from this folder; else from the files compiled into the program; else a
    // built-in page says none is loaded.
    std::optional<std::filesystem::path> page_dir;
    std::span<const page::File> bundle;
    // Accept one WebDriver session (WebKitWebDriver starts the program so): its browsing context
    // is the main window's view. Never on by default.
    bool automation = false;
    // Load the built-in self-test page; `run` answers 0 once it has passed, 1 when it fails or
    // does not finish in time.
    bool selftest = false;
    // Synthetic capture devices in place of the machine's, so that a window under test can
    // dictate without a microphone. The program sets it only with `automation`.
    bool mock_microphone = false;
    // A page whose web process ends again soon after it was loaded again waits each of these in
    // turn before its next load, then is left to the person (ReloadBackoff); read on this clock
    // (the system's when null).
    std::vector<std::chrono::milliseconds> reload_waits = ReloadBackoff::usual_waits();
    const common::Clock* clock = nullptr;
};

class Shell final : public shell::Shell {
public:
    explicit Shell(Options options);
    ~Shell() override;

    std::expected<void, std::string> prepare() override;
    int run(shell::Host& host) override;

    std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override;
    void wait_for_room(std::stop_token stop) override;
    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
    bool window_exists(std::string_view label) override;
    std::expected<void, std::string> build_window(const shell::WindowSpec& spec) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(shell::Pick kind) override;
    std::expected<void, std::string> register_shortcut(std::string_view accelerator) override;
    std::expected<bool, std::string> hold_activity(std::uint64_t options, std::string_view reason) override;
    std::expected<void, std::string> quit(int status, bool restart) override;
    // Whether the loop ended on a request to start the program again.
    bool restart_requested() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace app::gtk
