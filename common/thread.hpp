#pragma once
// Named threads whose bodies never take the process down: an escaping exception is logged with
// the thread's full name and the thread ends quietly.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace common {

// Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes; logs use the full
// name). Fails with the system's reason when no thread can be made.
std::expected<std::thread, std::string> spawn_named(std::string name, std::function<void()> body);

// Runs one tick of a periodic loop; an exception is logged under `name` and swallowed so the loop
// goes on. Returns false when the tick threw.
bool run_guarded(std::string_view name, const std::function<void()>& tick);

// Sets the calling thread's OS name (cut to 15 bytes at a UTF-8 boundary).
void set_thread_name(std::string_view name);

} // namespace common
