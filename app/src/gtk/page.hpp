#pragma once
// What the window's app scheme serves: the built-in pages, the script that gives every page the
// command bridge, the content-security policy, and files of a front-end folder.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <glib.h>

namespace app::gtk::page {

inline constexpr std::string_view SCHEME = "kestrune";
// Every app page lives under this address; a relative page ("index.html?…") is joined to it.
inline constexpr std::string_view ORIGIN = "kestrune://localhost/";

std::string_view content_security_policy();

// Run at the start of every top-level document. `window.__KESTRUNE__.invoke(cmd, args)` answers
// a promise; `listen(event, handler)` calls the handler with {event, payload}. The shell hands the
// page its replies and events as messages, a batch at a time, through the relay's `take` in the
// shell's own world.
std::string_view bridge_script();
// The script world that alone holds the shell's message handler, and its script, run in the top
// frame of app documents only: it hands on what the top document posts to itself.
inline constexpr std::string_view BRIDGE_WORLD = "kestrune-bridge";
std::string_view relay_script();
// Run at the start of every frame inside an app page, in the page's world: the microphone is the
// top document's alone.
std::string_view frames_script();

// The message that settles call `id`: `value` is the reply's JSON text, or the error text.
std::string settle_message(std::uint64_t id, bool ok, std::string_view value);
// The message that delivers an event; `payload` is its JSON text (empty: null).
std::string event_message(std::string_view event, std::string_view payload);

// The body of the asynchronous function, run in BRIDGE_WORLD, that hands the page one batch, its messages in the
// argument `m` (batch_arguments). The messages are data for JSON.parse, never script text: the
// page parses each on its own (one that fails does not stop the next) and the call settles once
// the page has taken what they gave. A listener may answer a promise for an event it takes later
// (a terminal writing its output), awaited for at most BATCH_WAIT_MS.
inline constexpr int BATCH_WAIT_MS = 10000;
std::string_view batch_function();
// `m`: the messages in order as one string, each after the one before and BATCH_SEPARATOR: one
// string crosses to the page and between its worlds as one copy, where a string each was converted
// and copied one by one. Text that is not UTF-8 (which GLib's strings cannot carry) is mended with
// U+FFFD rather than lost. A floating reference: the caller sinks and drops it, since WebKit's
// call takes none.
inline constexpr char BATCH_SEPARATOR = '\x1e';
GVariant* batch_arguments(std::span<const std::string> messages);

// The page of `--selftest`: it calls commands through the bridge, hears the events of a
// notification and of a secondary window it opens and closes, then posts
// {"selftest":"passed"} or {"selftest":"failed: …"}.
std::string_view selftest_page();
// Its script, served as "selftest.js": the policy runs no inline script.
std::string_view selftest_script();
// The page shown when no front-end folder is given and the program carries none.
std::string_view placeholder_page();

// A file of the page compiled into the program, by its path relative to the page's root.
struct File {
    std::string_view path;
    std::string_view body;
};
std::optional<std::string_view> find(std::span<const File> files, std::string_view relative);

// The file a request names, relative to the front-end folder: the percent-decoded path of the
// address, "index.html" for the root. Nothing for a path that could leave the folder or is not a
// plain name ("..", ".", empty segments, a NUL byte, a backslash).
std::optional<std::string> relative_path(std::string_view decoded);

// The whole file `relative` under the folder open as `dirfd`, never outside it (links included);
// the errno of the failure.
std::expected<std::string, int> read_beneath(int dirfd, const std::string& relative);

std::string_view mime_type(std::string_view path);

} // namespace app::gtk::page
