/*
 * Turns one toggle into a watch for a new movie and delivers what it finds. toggle_recording
 * records which movies already exist, opens the recorder and starts a thread running watch, which
 * polls the folder until a new movie shows the same non-zero size twice in a row, then calls
 * finish to extract frames, emit the result and notify the user. The caller and the watcher
 * threads share WATCHING and WATCH_GEN: a watcher lives only while the flag is set and its own
 * generation is current. A failed extraction still delivers the movie, with an empty frame list.
 */
#include "sessions/capture.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "shell/notifications.hpp"

namespace app::sessions::capture {

namespace fs = std::filesystem;

std::atomic<bool> WATCHING{false};
std::atomic<std::uint64_t> WATCH_GEN{0};

namespace {

constexpr std::string_view CAPTURE_LOG = "kestrune::capture";
constexpr std::string_view SCREENSHOT_APP = "/System/Applications/Utilities/Screenshot.app";

// Guards current_timing, which set_timing may replace while another thread reads it.
// toggle_recording takes one copy per watch, so a running watcher keeps the values it started
// with.
std::mutex timing_mu;
Timing current_timing;

Timing timing() {
    std::lock_guard lock(timing_mu);
    return current_timing;
}

common::ThreadGroup& watchers() {
    static common::ThreadGroup group;
    return group;
}

fs::path home_or_tmp() {
    auto home = storage::home_dir();
    return home ? *home : fs::path("/tmp");
}

// A clock before 1970 gives 0: a negative value cast to unsigned would become a huge time.
std::uint64_t now_ms(const common::Clock& clock) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms())); }

void emit_state(shell::Shell& shell, bool recording) {
    nlohmann::ordered_json payload{{"recording", recording}};
    if (auto sent = shell.emit("screen_capture_state", shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
        log::warn(CAPTURE_LOG, "emit capture state failed", {{"error", sent.error()}});
}

void notify(shell::Shell& shell, std::string title, std::string body, shell::notifications::NotifKind kind) {
    shell::notifications::dispatch(shell, {.title = std::move(title), .body = std::move(body), .kind = kind, .source = "capture",
                                           .ts_ms = now_ms(common::SystemClock::instance())});
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The first match in PATH order wins, and empty PATH entries are skipped. The fixed folders come
// after it because a macOS app started from the Finder gets a short PATH that lacks Homebrew's
// folders.
std::optional<fs::path> find_ffmpeg() {
    if (const char* path = std::getenv("PATH"))
        for (auto dir : common::text::split(path, ':'))
            if (!dir.empty() && regular(fs::path(std::string(dir)) / "ffmpeg")) return fs::path(std::string(dir)) / "ffmpeg";
    for (const fs::path& p : {fs::path("/opt/homebrew/bin/ffmpeg"), fs::path("/usr/local/bin/ffmpeg"), home_or_tmp() / ".local/bin/ffmpeg"})
        if (regular(p)) return p;
    return std::nullopt;
}

// Seconds of movie as ffprobe prints them, a bare number such as "12.48". 0 stands for "unknown"
// and covers a failed or timed-out run as well as unusable output; frame_count and frame_filter
// both accept it.
double duration_of(const fs::path& ffprobe, const fs::path& recording, std::stop_token stop) {
    common::process::Spec cmd{.program = ffprobe.native(),
                              .args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                                       recording.native()}};
    cmd.in = common::process::Stdio::Null;
    auto out = common::process::run(cmd, PROBE_LIMIT, {}, 1 << 20, stop);
    if (!out || out->timed_out) return 0;
    const std::string text(common::text::trim(common::text::utf8_lossy(out->out)));
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text has to be a number, so "N/A" or trailing words give 0. strtod also parses
    // "nan" and "inf", hence the isfinite test.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d)) return 0;
    return d;
}

std::vector<std::string> frames_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".jpg") out.push_back(common::text::utf8_lossy(e.path().native()));
    // Directory order is unspecified. The names carry zero-padded numbers (f01.jpg, f02.jpg), so
    // sorting by path puts the frames in movie order.
    std::sort(out.begin(), out.end());
    return out;
}

// A reused folder would otherwise list the frames of an earlier movie of the same name.
void clear_old_frames(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().native();
        if (name.starts_with("f") && name.ends_with(".jpg")) fs::remove(e.path(), ec);
    }
}

// Returns the frame paths in movie order, or an empty list on each failure, which is logged here
// and not passed on. It blocks for as long as ffprobe and ffmpeg run, up to PROBE_LIMIT plus
// EXTRACT_LIMIT, and hands the stop token to both.
std::vector<std::string> extract(const fs::path& recording, std::stop_token stop) {
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) {
        log::info(CAPTURE_LOG, "ffmpeg absent — no frames extracted");
        return {};
    }
    // ffprobe is looked for only beside the ffmpeg that was found. Without it the duration stays
    // 0, which leads to 3 frames at one per second.
    const fs::path ffprobe = ffmpeg->parent_path() / "ffprobe";
    const double duration = regular(ffprobe) ? duration_of(ffprobe, recording, stop) : 0;
    const std::uint32_t frames = frame_count(duration);
    auto root = storage::kestrune_dir();
    if (!root) {
        log::warn(CAPTURE_LOG, "no frames dir", {{"error", root.error().text}});
        return {};
    }
    const std::string stem = recording.stem().native();
    // The folder is named after the movie: "Demo.mov" gives captures/Demo-frames. A stem that
    // isn't valid UTF-8 falls back to "capture-frames", so such movies share one folder.
    const fs::path dir = *root / "captures" / ((common::text::is_valid_utf8(stem) ? stem : std::string("capture")) + "-frames");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log::warn(CAPTURE_LOG, "create frames dir failed", {{"error", ec.message()}});
        return {};
    }
    // Has to run before ffmpeg: if an earlier movie left f01 to f08 and this one yields 3 frames,
    // frames_in would otherwise list f04 to f08 too.
    clear_old_frames(dir);
    common::process::Spec cmd{.program = ffmpeg->native(),
                              .args = {"-v", "error", "-y", "-i", recording.native(), "-vf", frame_filter(frames, duration), "-frames:v",
                                       std::to_string(frames), "-q:v", "5", (dir / "f%02d.jpg").native()}};
    cmd.in = common::process::Stdio::Null;
    auto out = common::process::run(cmd, EXTRACT_LIMIT, {}, 1 << 20, stop);
    if (!out || out->timed_out || out->status != 0) {
        const std::string why = !out ? out.error() : out->timed_out ? std::string("timed out") : std::string(common::text::trim(out->err));
        log::warn(CAPTURE_LOG, "ffmpeg frame extraction failed", {{"error", why}});
        return {};
    }
    auto list = frames_in(dir);
    log::info(CAPTURE_LOG, "frames extracted", {{"count", list.size()}, {"duration", duration}});
    return list;
}

// What one watcher needs to know about the moment it was armed. initial holds the movies already
// present, started_ms the wall-clock time that file times are compared with, and generation the
// WATCH_GEN value that must stay current.
struct Watch {
    std::vector<fs::path> folders{};
    std::set<fs::path> initial{};
    std::uint64_t generation = 0;
    std::uint64_t started_ms = 0;
};

// None means the size could not be read, for instance because the file is gone; 0 is a real, empty
// file.
std::optional<std::uint64_t> size_of(const fs::path& p) {
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return s;
}

// Body of the watcher thread. It first waits for a candidate, then for that candidate to settle.
// The deadline covers both phases and uses the steady clock, so a change of the system time
// doesn't move it.
void watch(shell::Shell& shell, Watch w, const Timing& t, std::stop_token stop) {
    const auto deadline = t.clock->steady_now() + t.give_up;
    std::optional<fs::path> candidate;
    std::optional<std::uint64_t> last_size;
    for (;;) {
        if (t.clock->steady_now() >= deadline) {
            WATCHING = false;
            emit_state(shell, false);
            log::info(CAPTURE_LOG, "watch timed out with no recording");
            notify(shell, "Aucun enregistrement détecté", "Kestrune a arrêté d'attendre. Relance la capture quand tu veux.",
                   shell::notifications::NotifKind::Warn);
            return;
        }
        // The flag alone is not enough: a cancel and a new toggle within one poll leave WATCHING
        // true again. A watcher of generation 4 then finds WATCH_GEN at 5 and leaves the work to
        // the new one. This exit emits nothing, as the cancelling toggle has already reported the
        // state.
        if (!common::wait_unless_stopped(stop, t.poll) || !WATCHING.load() || WATCH_GEN.load() != w.generation) {
            log::info(CAPTURE_LOG, "watcher exiting (cancelled/superseded)");
            return;
        }
        if (candidate) {
            auto size = size_of(*candidate);
            if (size && *size != 0) {
                // Two equal sizes one poll apart mean the recorder has stopped writing. Sizes of 4
                // MB, 9 MB and 9 MB finish at the third reading.
                if (size == last_size) {
                    finish(shell, *candidate, stop);
                    return;
                }
                last_size = size;
                continue;
            }
            // The candidate vanished or is empty, so it is dropped and the same pass searches the
            // folder again; the file can be picked up anew later.
            candidate.reset();
        }
        for (const auto& p : recordings(w.folders)) {
            if (w.initial.contains(p)) continue;
            std::error_code ec;
            const auto mtime = fs::last_write_time(p, ec);
            if (ec) continue;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
            // An older movie moved into the folder during the watch is new by path but not by
            // time, and is passed over. The sign is tested first because the cast would turn a
            // negative time into a huge one.
            if (ms < 0 || static_cast<std::uint64_t>(ms) < w.started_ms) continue;
            candidate = p;
            last_size = size_of(p);
            log::info(CAPTURE_LOG, "recording detected, waiting for it to settle",
                      {{"path", p.native()}, {"size", last_size.value_or(0)}});
            break;
        }
    }
}

} // namespace

void set_timing(Timing t) {
    std::lock_guard lock(timing_mu);
    current_timing = t;
}

// The set gives a fixed path order and drops duplicates if a folder is listed twice. A folder that
// can't be opened adds nothing.
std::set<fs::path> recordings(const std::vector<fs::path>& folders) {
    std::set<fs::path> out;
    for (const auto& f : folders) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(f, ec))
            if (common::text::ascii_lower(e.path().extension().native()) == ".mov") out.insert(e.path());
    }
    return out;
}

fs::path screenshot_folder() {
    const fs::path home = home_or_tmp();
    common::process::Spec cmd{.program = "defaults", .args = {"read", "com.apple.screencapture", "location"}};
    cmd.in = common::process::Stdio::Null;
    if (auto out = common::process::run(cmd, std::chrono::seconds(10)); out && !out->timed_out && out->status == 0) {
        const std::string value(common::text::trim(common::text::utf8_lossy(out->out)));
        // No shell expands the tilde here, so it is done by hand: "~/Movies" becomes Movies under
        // the home folder. Other values are taken as they are.
        if (!value.empty()) return value.starts_with("~/") ? home / value.substr(2) : fs::path(value);
    }
    return home / "Desktop";
}

// ceil(d / 4) held between 3 and 8: 6 s gives 2, raised to 3; 20 s gives 5; 60 s gives 15, cut to
// 8. Zero, negative and non-finite durations give 3.
std::uint32_t frame_count(double duration_s) {
    const double quarter = std::isfinite(duration_s) && duration_s > 0 ? std::ceil(duration_s / 4) : 0;
    return static_cast<std::uint32_t>(std::clamp(quarter, 3.0, 8.0));
}

// Spreads the frames over the whole movie: 5 frames in 20 s give "fps=0.2500,scale=1024:-2". The
// -2 lets ffmpeg choose an even height that keeps the aspect ratio. An unknown duration gives one
// frame per second.
std::string frame_filter(std::uint32_t frames, double duration_s) {
    const double rate = duration_s > 0 ? frames / duration_s : 1.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "fps=%.4f,scale=1024:-2", rate);
    return buf;
}

// Runs on the watcher's thread. The flag is cleared before the slow extraction, so a toggle made
// meanwhile arms a new watch and doesn't cancel one that has already found its movie.
void finish(shell::Shell& shell, const fs::path& recording, std::stop_token stop) {
    WATCHING = false;
    emit_state(shell, false);
    log::info(CAPTURE_LOG, "recording complete", {{"path", recording.native()}});
    const auto frames = extract(recording, stop);
    nlohmann::ordered_json payload{{"path", common::text::utf8_lossy(recording.native())}, {"frames", frames}};
    if (auto sent = shell.emit("screen_capture_done", shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
        log::warn(CAPTURE_LOG, "emit screen_capture_done failed", {{"error", sent.error()}});
    if (shell.window_exists("main")) (void)shell.focus_window("main");
    if (!frames.empty())
        notify(shell, "Capture ajoutée",
               std::to_string(frames.size()) + " images extraites de la vidéo, jointes à ta session — envoie le message.",
               shell::notifications::NotifKind::Success);
    else
        notify(shell, "Capture ajoutée (vidéo seule)",
               "ffmpeg est introuvable, donc aucune image n'a pu être extraite — l'IA recevra le chemin du fichier mais ne pourra pas le "
               "regarder. Installe ffmpeg pour qu'elle voie la vidéo.",
               shell::notifications::NotifKind::Warn);
}

// The flag decides the direction: set means cancel, clear means arm. A cancel doesn't wait for the
// watcher, which notices at its next check.
void toggle_recording(shell::Shell& shell) {
    using shell::notifications::NotifKind;
    // exchange tests and clears in one step, so of two simultaneous cancels only one sees true.
    if (WATCHING.exchange(false)) {
        WATCH_GEN.fetch_add(1);
        emit_state(shell, false);
        log::info(CAPTURE_LOG, "capture watch cancelled by user");
        notify(shell, "Capture annulée", "Kestrune n'attend plus d'enregistrement.", NotifKind::Info);
        return;
    }
    const Timing t = timing();
    Watch w{.folders = {screenshot_folder()}};
    // Taken before the recorder opens, so a movie made with it can't end up among the ones to
    // ignore.
    w.initial = recordings(w.folders);
    w.started_ms = now_ms(*t.clock);
    w.generation = WATCH_GEN.load();
    WATCHING = true;
    emit_state(shell, true);
    common::process::Spec open{.program = "open", .args = {"-a", std::string(SCREENSHOT_APP)}};
    open.in = common::process::Stdio::Null;
    auto opened = common::process::run(open, std::chrono::seconds(30));
    if (opened && !opened->timed_out && opened->status == 0) {
        notify(shell, "Choisis ce que tu veux filmer",
               "Sélectionne « Enregistrer » dans la barre macOS, puis la zone ou l'écran. La vidéo sera jointe à ta session dès que tu arrêtes.",
               NotifKind::Info);
    } else {
        const std::string why = opened ? "open exited " + std::to_string(opened->status) : "open Screenshot.app: " + opened.error();
        log::warn(CAPTURE_LOG, "could not open the native recorder", {{"error", why}});
        // The user is told a recording made by hand is still picked up: the watch goes on.
        notify(shell, "Impossible d'ouvrir l'outil de capture",
               "Ouvre-le à la main (⌘⇧5 sur macOS, Win+Maj+R sur Windows) — l'enregistrement sera quand même récupéré.", NotifKind::Error);
    }
    // Logged before the start because w is moved into the thread's body below.
    log::info(CAPTURE_LOG, "watching for a new recording", {{"folders", w.folders.front().native()}, {"generation", w.generation}});
    // The thread holds shell by reference, so shell must outlive it; w and t are its own copies.
    auto started = watchers().start(
        [](std::string name, std::function<void(std::stop_token)> body) { return common::spawn_owned(std::move(name), std::move(body)); },
        "capture-watch", [&shell, w = std::move(w), t](std::stop_token stop) { watch(shell, w, t, stop); }, "the app is exiting");
    // No thread will clear the flag in this case. Left set, the next toggle would cancel a watch
    // that doesn't exist.
    if (!started) {
        WATCHING = false;
        emit_state(shell, false);
        log::warn(CAPTURE_LOG, "could not start the watcher", {{"error", started.error()}});
    }
}

void shutdown() { watchers().close(); }

} // namespace app::sessions::capture
