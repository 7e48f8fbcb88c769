/*
 * Produces the texts an app page is built from and spoken to with, and finds the files it asks
 * for; nothing here changes after it is first set. For a request, `relative_path` turns the
 * decoded path into the name that `find` looks up among compiled-in files and `read_beneath` opens
 * under a folder, while `mime_type` judges the content by extension. Toward the page,
 * `settle_message` and `event_message` each make one JSON array, `batch_arguments` joins several
 * into the argument `m`, and `batch_function` is the script body that passes `m` on.
 */
#include "gtk/page.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::gtk::page {

// The bridge's two scripts, compiled in from web/app/src/bridge, where the page's type check reads
// them beside the client that talks to them.
namespace embedded {
// `extern` is needed: a const at namespace scope would otherwise be private to this file and would
// need its value here.
extern const std::string_view bridge_js, relay_js, frames_js;
}

namespace {

// The page names no remote host: its fonts, scripts and images are its own. Scripts come only
// from its own files, so that text shown by the page can never run: no inline script, no eval
// (the bridge and its replies run as the window's own scripts, outside the policy). Inline styles
// stay: rendered text carries style attributes, and with images and connections kept to the app
// a style reaches no other machine. No frame or object loads a document from anywhere: a blob: one
// would share the page's origin, a data: one would run its scripts; the page's own frames are
// sandboxed srcdoc documents, which the policy does not fetch.
constexpr std::string_view CSP = "default-src 'self' kestrune: blob: data: media:; "
                                 "script-src 'self'; "
                                 "style-src 'self' 'unsafe-inline'; "
                                 "font-src 'self' data:; "
                                 "img-src 'self' blob: data: kestrune:; "
                                 "connect-src 'self' kestrune:; "
                                 "frame-src 'none'; "
                                 "object-src 'none'; "
                                 "media-src 'self' blob: data: mediastream:";

// The script writes its verdict into the element `state`, so that id has to stay in step with it.
// The relative `src` resolves beside the page's own address, which `script-src 'self'` accepts.
constexpr std::string_view SELFTEST = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Kestrune Agent self-test</title></head>
<body><p id="state">running</p>
<script src="selftest.js"></script></body></html>
)html";

// The self-test's script, a file of its own like every script the policy lets run.
constexpr std::string_view SELFTEST_SCRIPT = R"js((async () => {
  // The secondary window opened below shows this page too: it only has to load.
  if (new URLSearchParams(location.search).get('window') === 'secondary') return;
  const bridge = window.__KESTRUNE__;
  const finish = (verdict) => {
    document.getElementById('state').textContent = verdict;
    window.postMessage({ kestrune: JSON.stringify({ selftest: verdict }) }, '*');
  };
  try {
    if (!bridge) throw 'the bridge script did not run';
    if (location.protocol !== 'kestrune:') throw 'page served from ' + location.href;
    const violated = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (e) => resolve(e.violatedDirective), { once: true }));
    new Image().src = 'http://127.0.0.1:9/selftest.png';
    const directive = await Promise.race([violated, new Promise((r) => setTimeout(() => r('none'), 5000))]);
    if (!directive.startsWith('img-src')) throw 'the content-security policy did not hold: ' + directive;
    const refusedScript = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (e) => resolve(e.violatedDirective), { once: true }));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true';
    document.body.appendChild(inline);
    const scriptDirective = await Promise.race([refusedScript, new Promise((r) => setTimeout(() => r('none'), 5000))]);
    if (!scriptDirective.startsWith('script-src') || window.__inlineRan)
      throw 'an inline script was not refused: ' + scriptDirective;
    const kind = await bridge.invoke('file_kind', { path: 'notes.md' });
    if (kind !== 'text') throw 'file_kind answered ' + JSON.stringify(kind);
    const refused = await bridge.invoke('no_such_command').then(() => 'a value', (e) => e);
    if (refused !== 'Command no_such_command not found') throw 'an unknown command answered ' + refused;
    const token = 'Kestrune Agent self-test ' + Date.now();
    const heard = new Promise((resolve) => bridge.listen('kestrune-notification', (e) => resolve(e.payload)));
    const answer = await bridge.invoke('notify_user', { title: token, source: 'selftest' });
    if (answer !== null) throw 'notify_user answered ' + JSON.stringify(answer);
    const payload = await heard;
    if (!payload || payload.title !== token || payload.kind !== 'info' || payload.source !== 'selftest')
      throw 'the event carried ' + JSON.stringify(payload);
    const closed = new Promise((resolve) => bridge.listen('secondary_window_closed', (e) => resolve(e.payload)));
    const entryJson = JSON.stringify({ id: 'selftest', label: 'Kestrune Agent self-test' });
    for (const expected of ['opened', 'focused']) {
      const opened = await bridge.invoke('open_secondary_window', { termId: 'selftest', entryJson });
      if (opened !== expected) throw 'open_secondary_window answered ' + JSON.stringify(opened);
    }
    const shut = await bridge.invoke('close_secondary_window');
    if (shut !== true) throw 'close_secondary_window answered ' + JSON.stringify(shut);
    const gone = await closed;
    if (!gone || gone.term_id !== 'selftest') throw 'secondary_window_closed carried ' + JSON.stringify(gone);
    finish('passed');
  } catch (e) {
    finish('failed: ' + e);
  }
})();
)js";

// It shows with no other file present: its only styling is a style attribute, which `style-src
// 'unsafe-inline'` lets through, and it needs no script.
constexpr std::string_view PLACEHOLDER = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Kestrune Agent</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1>Kestrune Agent</h1>
<p>No front end is loaded: this build carries no page. Start the app with
<code>--page DIR</code>, DIR holding its <code>index.html</code>.</p>
</body></html>
)html";

// Makes a JSON string of plain text, quotes and escapes included; the text is never parsed as
// JSON, so `true` comes out as `"true"`.
std::string json_text(std::string_view text) { return common::json::compact(common::json::Json(text)); }

} // namespace

std::string_view content_security_policy() { return CSP; }
std::string_view bridge_script() { return embedded::bridge_js; }
std::string_view relay_script() { return embedded::relay_js; }
std::string_view frames_script() { return embedded::frames_js; }
std::string_view selftest_page() { return SELFTEST; }
std::string_view selftest_script() { return SELFTEST_SCRIPT; }
std::string_view placeholder_page() { return PLACEHOLDER; }

// Call 7 answered with `true` gives `["s",7,true,true]`; failed with the text `gone` it gives
// `["s",7,false,"gone"]`. A good value is spliced in as it stands, so it must already be complete
// JSON: an empty one would leave `["s",7,true,]`, which does not parse. An error is plain text and
// gets quoted here.
std::string settle_message(std::uint64_t id, bool ok, std::string_view value) {
    std::string out = "[\"s\"," + std::to_string(id) + (ok ? ",true," : ",false,");
    out += ok ? std::string(value) : json_text(value);
    out += ']';
    return out;
}

// The name is quoted here but the payload is inserted unchecked, so it must be valid JSON. An
// event `x` without payload becomes `["e","x",null]`.
std::string event_message(std::string_view event, std::string_view payload) {
    std::string out = "[\"e\"," + json_text(event) + ",";
    out += payload.empty() ? std::string_view("null") : payload;
    out += ']';
    return out;
}

std::string_view batch_function() {
    // Built on the first call and kept for the life of the program, so the returned view stays
    // valid. In a document that has no `__kestruneTake` the function returns null instead of
    // throwing.
    static const std::string body = "return window.__kestruneTake?window.__kestruneTake(m," +
                                    std::to_string(BATCH_WAIT_MS) + "):null;";
    return body;
}

GVariant* batch_arguments(std::span<const std::string> messages) {
    std::string text;
    std::size_t bytes = 0;
    // One byte more per message for its separator. This only sizes the reservation: mending and
    // escaping can lengthen the text, and the string then grows as usual.
    for (const std::string& m : messages) bytes += m.size() + 1;
    text.reserve(bytes);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) text += BATCH_SEPARATOR;
        const std::string& m = messages[i];
        // Given an explicit length, GLib also counts a NUL byte as invalid, so it is replaced as
        // well; left in, it would cut the whole batch short at `text.c_str()` below.
        const bool valid = g_utf8_validate(m.data(), static_cast<gssize>(m.size()), nullptr);
        gchar* mended = valid ? nullptr : g_utf8_make_valid(m.data(), static_cast<gssize>(m.size()));
        // The separator is a control character that JSON text never holds raw; a message that
        // holds one anyway gets it escaped, so that no message can end early and begin another.
        std::string_view rest = valid ? std::string_view(m.c_str()) : std::string_view(mended);
        for (std::size_t at; (at = rest.find(BATCH_SEPARATOR)) != rest.npos; rest.remove_prefix(at + 1)) {
            text.append(rest.substr(0, at));
            text += "\\u001e";
        }
        text.append(rest);
        // `rest` may point into `mended`, so it can be freed only after the last append. For valid
        // text it is null, which `g_free` ignores.
        g_free(mended);
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // The key must match the name `m` used in the body from `batch_function`. The builder takes
    // over the floating string, so only the finished dictionary is left to the caller.
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(text.c_str()));
    return g_variant_builder_end(&args);
}

// Expects a path already percent-decoded: an encoded `%2e%2e` would pass as an ordinary name.
// Leading slashes are dropped first, so `/assets/a.js` gives `assets/a.js` and `//` gives
// `index.html`. Only whole segments are compared, so `..a` is accepted while `a/../b` is refused.
std::optional<std::string> relative_path(std::string_view decoded) {
    while (!decoded.empty() && decoded.front() == '/') decoded.remove_prefix(1);
    if (decoded.empty()) return "index.html";
    for (auto segment : common::text::split(decoded, '/'))
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != segment.npos ||
            segment.find('\\') != segment.npos)
            return std::nullopt;
    return std::string(decoded);
}

std::expected<std::string, int> read_beneath(int dirfd, const std::string& relative) {
    open_how how{};
    // `O_NONBLOCK` keeps the open from waiting for a writer when the name turns out to be a FIFO.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // The kernel applies these at every step of the lookup, so a symbolic link may be followed
    // within the folder, but one that is absolute or climbs out fails the open. Checking the name
    // alone could not see where a link leads.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how));
    // `errno` is read before any other call can overwrite it. A kernel without `openat2` ends up
    // here too, with `ENOSYS`; there is no fallback to a plain open.
    if (fd < 0) return std::unexpected(errno);
    common::UniqueFd file(fd);
    return common::file::read_fd(file.get());
}

// Compares exactly, case included, and the first match wins. The result views the file's own body,
// so it lasts as long as that storage does.
std::optional<std::string_view> find(std::span<const File> files, std::string_view relative) {
    for (const auto& f : files)
        if (f.path == relative) return f.body;
    return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
    // Keep the count equal to the rows. A larger one compiles but leaves empty pairs at the end,
    // and a name such as `notes.`, whose extension is empty, would match one and get an empty
    // type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TYPES{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"txt", "text/plain"},
    }};
    // The directory part is cut off first so that a dot in it is not taken for an extension:
    // `v1.2/LICENSE` has none.
    const auto slash = path.rfind('/');
    const auto name = slash == path.npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A dot in front only marks a hidden file, so `.html` counts as having no extension.
    if (dot == name.npos || dot == 0) return "application/octet-stream";
    // Only the last extension counts, in any case: `app.min.JS` is looked up as `js`.
    const std::string ext = common::text::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, type] : TYPES)
        if (e == ext) return type;
    return "application/octet-stream";
}

} // namespace app::gtk::page
