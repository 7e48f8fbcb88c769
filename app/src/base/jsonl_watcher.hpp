#pragma once
// Follows a file that other processes append lines to, and hands each complete, non-empty line
// to a callback, in file order, on the watcher's own thread. It polls: the file is reopened every
// pass, from the offset after the last line read, so a file made or replaced later is picked up.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace app::jsonl_watcher {

enum class From {
    Beginning, // every line of the file, those already there included
    End,       // only what is appended after the start, from the line under way at the start
};

class JsonlWatcher {
public:
    using Callback = std::function<void(std::string_view line)>;
    static constexpr std::chrono::milliseconds PERIOD{500};

    // The first pass runs at once, the next every `period`, or, with `Wake::on_change`, each time
    // an entry of the file's folder changes (`period` then only where the folder cannot be watched).
    // The error is "failed to spawn thread: …".
    enum class Wake { every_period, on_change };
    static std::expected<JsonlWatcher, std::string> start(std::filesystem::path path, Callback on_line,
                                                          From from = From::Beginning,
                                                          std::chrono::milliseconds period = PERIOD,
                                                          Wake wake = Wake::every_period);
    JsonlWatcher(JsonlWatcher&&) noexcept = default;
    JsonlWatcher& operator=(JsonlWatcher&&) noexcept = default;
    // Stops the thread and joins it: at most the read in progress (8 KiB) and the delivery of its lines.
    ~JsonlWatcher();

private:
    explicit JsonlWatcher(std::jthread thread) : thread_(std::move(thread)) {}
    std::jthread thread_;
};

// One pass's reading, apart for tests: the complete lines of `bytes` appended to `pending`
// (carriage return before the line feed dropped, empty lines skipped, invalid UTF-8 replaced),
// with the unfinished rest left in `pending`.
void split_lines(std::string& pending, std::string_view bytes, const std::function<void(std::string_view)>& emit);

} // namespace app::jsonl_watcher
