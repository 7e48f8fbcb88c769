#pragma once
// A shell without a window: the app's core behind JSON lines, for tests and scripted runs.
//
// In, one object a line: {"id":7,"cmd":"list_dir","args":{…}} (or "bytes":"…" for a raw body,
// "window":"<label>" for the calling window), or a control line {"ctl":…}:
//   {"ctl":"pick","paths":[…]|null}            answers the next picker (null: cancelled);
//   {"ctl":"pick","close":true}                 the next picker goes away without an answer;
//   {"ctl":"window","delay_ms":300}             every later build takes that long;
//   {"ctl":"window","fail":"text"}              the next build fails with that text;
//   {"ctl":"window","destroy":"<label>"}        the user closes that window;
//   {"ctl":"drop","window":"main","paths":[…]}  files dropped on a window;
//   {"ctl":"loaded","window":"main"}            a new page took the window's place (a reload);
//   {"ctl":"shortcut","pressed":true|false}     the global shortcut;
//   {"ctl":"exit"}                              the app quits, as at the end of the input.
// Out, one object a line: {"id":7,"ok":…} or {"id":7,"err":"…"}; {"event":"…","to":"*"|"<label>",
// "payload":…} with the payload as the core serialised it; {"system_notification":{"title":…,
// "body":…}}. At the end of the input, waiting pickers are closed, every call still running is
// answered, and the app exits.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace app::headless {

class Shell final : public shell::Shell {
public:
    // Reads `in`, writes to `out` (flushed line by line).
    Shell(std::istream& in, std::FILE* out) : in_(in), out_(out) {}

    // Instead of reading `in`: sends this one call, writes its reply, then whatever the core
    // writes during `linger`, and exits.
    void call_once(shell::Call call, std::chrono::milliseconds linger) {
        once_ = std::move(call);
        linger_ = linger;
    }

    std::expected<void, std::string> prepare() override { return {}; }
    int run(shell::Host& host) override;

    std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override;
    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
    bool window_exists(std::string_view label) override;
    std::expected<void, std::string> build_window(const shell::WindowSpec& spec) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(shell::Pick kind) override;
    std::expected<void, std::string> register_shortcut(std::string_view accelerator) override;
    std::expected<bool, std::string> hold_activity(std::uint64_t options, std::string_view reason) override;

private:
    struct Answer {
        bool closed = false;
        std::optional<std::vector<std::string>> paths;
    };

    void write_line(const std::string& line);
    void control(const nlohmann::ordered_json& line);
    void send(shell::Call call, nlohmann::ordered_json id);
    void close_pickers();
    void wait_replies();

    std::istream& in_;
    std::FILE* out_;
    std::optional<shell::Call> once_;
    std::chrono::milliseconds linger_{0};
    shell::Host* host_ = nullptr;

    std::mutex out_mu_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string, std::less<>> windows_;
    std::chrono::milliseconds build_delay_{0};
    std::optional<std::string> build_failure_;
    std::deque<Answer> answers_;
    bool pickers_closed_ = false;
    bool exiting_ = false;
    std::size_t in_flight_ = 0;
};

} // namespace app::headless
