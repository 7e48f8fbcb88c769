/*
 * Follows a session's sub-agents by polling their folder and sends the front end condensed
 * updates. Each watch has a thread running watch_body, whose DirTracker finds the transcripts and
 * hands them to poll_agent, which rereads the description file, reads the bytes added since the
 * last poll and turns complete lines into steps through condense. An AgentTrack per agent carries
 * the read offset, the unfinished last line and the last reported state from one poll to the next.
 * SubagentWatchers guards its map of threads with mu_ and joins those threads outside the lock.
 */
#include "workspace/subagents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::workspace::subagents {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view TARGET = "kestrune::subagents";
// Only string values under these keys are kept from a tool call's input. Their order here does not
// show in the result, because plain nlohmann::json sorts object keys.
constexpr std::array<std::string_view, 9> PICKED{"file_path", "path", "notebook_path", "pattern", "url",
                                                 "query",     "command", "description",   "prompt"};

// Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12345.
std::int64_t ms_of(const statx_timestamp& t) { return t.tv_sec * 1000 + t.tv_nsec / 1'000'000; }

struct FileTimes {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0, created_ms = 0;
};

// Uses statx because plain stat has no creation time. Not every file system records one, so the
// returned mask is checked and the modification time stands in when it is absent.
std::optional<FileTimes> times_of(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0) return std::nullopt;
    FileTimes t;
    t.size = sx.stx_size;
    t.mtime_ms = (sx.stx_mask & STATX_MTIME) ? std::max<std::int64_t>(0, ms_of(sx.stx_mtime)) : 0;
    t.created_ms = (sx.stx_mask & STATX_BTIME) ? ms_of(sx.stx_btime) : t.mtime_ms;
    return t;
}

std::string text_or_empty(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the value whatever its type, not only strings; null stands for a missing key.
Json string_or_null(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it != obj.end() ? *it : Json(nullptr);
}

// Step 1: the description file; true when a value changed.
bool read_meta(const fs::path& path, const std::string& id, AgentTrack& track) {
    struct stat st {};
    // With no description file the track keeps the values it already has, and the agent can still
    // be reported from its transcript.
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Nanoseconds, not milliseconds, so that two writes within one millisecond are still told
    // apart. An unchanged time skips the read and the parse.
    if (track.meta_mtime_ns == mtime) return false;
    track.meta_mtime_ns = mtime;
    auto bytes = common::file::read(path);
    if (!bytes) return false;
    auto doc = common::json::parse(*bytes);
    if (!doc || !doc->is_object()) return false;
    const auto finished_it = doc->find("finished");
    // Only a JSON true counts; a missing key or the string "true" leaves the agent unfinished.
    const bool finished = finished_it != doc->end() && finished_it->is_boolean() && finished_it->get<bool>();
    std::string tool = text_or_empty(*doc, "toolUseId"), desc = text_or_empty(*doc, "description"),
                type = text_or_empty(*doc, "agentType");
    const bool background = text_or_empty(*doc, "requestShape") == "background";
    // A rewrite with the same values is no change, so it does not cause an update by itself.
    if (tool == track.tool_use_id && desc == track.description && type == track.agent_type &&
        background == track.background && finished == track.finished)
        return false;
    track.tool_use_id = std::move(tool);
    track.description = std::move(desc);
    track.agent_type = std::move(type);
    track.background = background;
    track.finished = finished;
    log::debug(TARGET, "fiche lue", {{"agent", id}, {"finished", finished}, {"desc", track.description}});
    return true;
}

// Bytes [from, to) of the transcript, or the system's text.
std::expected<std::string, std::string> read_range(const fs::path& path, std::uint64_t from, std::uint64_t to) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; it makes no difference for a
    // regular file.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(common::errno_text(errno));
    std::string out(to - from, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(common::errno_text(errno));
        // The file may have shrunk since its size was taken. The result is then shorter than asked
        // for, and the caller must advance by its real length.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

} // namespace

// The id becomes part of a path in subagents_dir. With '/' and '.' refused it stays a single path
// component and cannot name a parent folder.
bool session_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 128 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::string clip_start(std::string_view text) { return common::text::cut_then(text, 200); }

// Keeps the end of the text, counted in Unicode scalars so that no character is split: 700 scalars
// become the ellipsis plus the last 600, and exactly 600 pass unchanged.
std::string clip_end(std::string_view text) {
    if (common::text::scalar_count(text) <= 600) return std::string(text);
    return "…" + std::string(common::text::last_scalars(text, 600));
}

// Reduces one transcript line to the steps worth showing, or nothing when the line is not valid
// UTF-8 or JSON, has another type, or yields no step. The result keeps the type/message/content
// nesting of the input line.
std::optional<Json> condense(std::string_view line) {
    if (!common::text::is_valid_utf8(line)) return std::nullopt;
    auto doc = common::json::parse(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    const std::string type = text_or_empty(*doc, "type");
    if (type != "assistant" && type != "user") return std::nullopt;
    const auto message = doc->find("message");
    if (message == doc->end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return std::nullopt;
    Json steps = Json::array();
    for (const auto& el : *content) {
        if (!el.is_object()) continue;
        const std::string kind = text_or_empty(el, "type");
        // The kind is accepted only under its own line type, so a text block in a user line or a
        // tool result in an assistant line is ignored.
        if (type == "assistant" && kind == "tool_use") {
            Json input = Json::object();
            if (const auto in = el.find("input"); in != el.end() && in->is_object())
                for (std::string_view key : PICKED)
                    if (const auto v = in->find(key); v != in->end() && v->is_string())
                        input[std::string(key)] = clip_start(v->get<std::string>());
            steps.push_back({{"type", "tool_use"}, {"id", string_or_null(el, "id")}, {"name", string_or_null(el, "name")},
                             {"input", std::move(input)}});
        } else if (type == "assistant" && kind == "text") {
            const auto t = el.find("text");
            if (t == el.end() || !t->is_string()) continue;
            const std::string s = t->get<std::string>();
            const std::string_view trimmed = common::text::trim(s);
            if (trimmed.empty()) continue;
            steps.push_back({{"type", "text"}, {"text", clip_end(trimmed)}});
        } else if (type == "user" && kind == "tool_result") {
            const auto err = el.find("is_error");
            const bool is_error = err != el.end() && err->is_boolean() && err->get<bool>();
            // Only the outcome is kept, not the result's content; tool_use_id lets the receiver
            // match it with the earlier tool_use step's id.
            steps.push_back({{"type", "tool_result"}, {"tool_use_id", string_or_null(el, "tool_use_id")}, {"is_error", is_error}});
        }
    }
    if (steps.empty()) return std::nullopt;
    return Json{{"type", type}, {"message", {{"content", std::move(steps)}}}};
}

// One poll of one agent. The update is a full snapshot of the agent's state, but its lines hold
// only the steps read in this call. Nothing is returned when the transcript cannot be examined or
// there is no news.
std::optional<Ordered> poll_agent(const fs::path& dir, const std::string& id, AgentTrack& track, bool is_new,
                                  bool first_poll, std::int64_t now_ms) {
    // read_meta stands first so that it runs for new agents too; with is_new on the left, || would
    // skip it.
    bool changed = read_meta(dir / ("agent-" + id + ".meta.json"), id, track) || is_new;
    const fs::path transcript = dir / ("agent-" + id + ".jsonl");
    const auto times = times_of(transcript);
    if (!times) return std::nullopt;
    const std::uint64_t size = times->size;
    // A sub-agent first seen finished (a fast one, or any after a reload) is read once, like the
    // others: its steps are what the page shows of it.
    if (is_new) {
        if (size > TAIL_BYTES) {
            track.offset = size - TAIL_BYTES;
            // The tail most likely begins in the middle of a line, so everything up to the first
            // newline must be thrown away rather than parsed.
            track.drop_first = true;
        } else {
            track.offset = 0;
        }
    }
    // A file shorter than the offset has been rewritten. The pending bytes belong to the old
    // content and would corrupt the first new line if kept. This test must also precede the
    // subtraction below, which is unsigned and would wrap.
    if (size < track.offset) {
        log::info(TARGET, "transcription raccourcie — relue du début", {{"agent", id}, {"len", size}, {"offset", track.offset}});
        track.offset = 0;
        track.pending.clear();
        track.drop_first = false;
    }
    // Bounds how much one poll reads. The jump leaves a gap, so the pending half line no longer
    // joins up with what follows and is cleared.
    if (size - track.offset > BEHIND_BYTES) {
        log::info(TARGET, "trop en retard — saut à la fin", {{"agent", id}, {"behind", size - track.offset}});
        track.offset = size - TAIL_BYTES;
        track.pending.clear();
        track.drop_first = true;
    }
    Json lines = Json::array();
    if (size > track.offset) {
        auto bytes = read_range(transcript, track.offset, size);
        if (!bytes) {
            log::warn(TARGET, "lecture échouée", {{"agent", id}, {"error", bytes.error()}});
        } else {
            // Advances by the bytes received, not to size, so a short read continues from the
            // right place. After a failed read the offset is unchanged and the next poll asks for
            // the range again.
            track.offset += bytes->size();
            track.pending += *bytes;
            std::size_t start = 0;
            // Only lines ended by a newline are handled, as the last one may still be being
            // written. Pending bytes "a\nb\nc" give the lines a and b, and c waits for the next
            // poll.
            for (std::size_t nl; (nl = track.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string_view line(track.pending.data() + start, nl - start);
                if (track.drop_first) {
                    // Cleared only once a newline is found, so a partial line longer than this
                    // read goes on being dropped in later polls.
                    track.drop_first = false;
                    continue;
                }
                if (auto steps = condense(line)) lines.push_back(std::move(*steps));
            }
            // Done after the loop because each line is a view into pending.
            track.pending.erase(0, start);
        }
    }
    // A finished agent is never stale. The flag also falls back to false once the transcript is
    // written again, and either switch is enough to send an update.
    const bool stale = !track.finished && now_ms - times->mtime_ms > STALE_MS;
    const bool stale_changed = stale != track.stale;
    if (!stale_changed && lines.empty() && !changed && !first_poll) return std::nullopt;
    if (stale_changed) {
        log::info(TARGET, "agent sans écriture depuis longtemps", {{"agent", id}, {"stale", stale}});
        track.stale = stale;
    }
    if (!lines.empty()) log::debug(TARGET, "étapes", {{"agent", id}, {"lines", lines.size()}});
    Ordered update = Ordered::object();
    update["agentId"] = id;
    update["toolUseId"] = track.tool_use_id;
    update["description"] = track.description;
    update["agentType"] = track.agent_type;
    update["background"] = track.background;
    update["finished"] = track.finished;
    update["stale"] = track.stale;
    update["mtimeMs"] = times->mtime_ms;
    update["createdMs"] = times->created_ms;
    update["lines"] = Ordered(lines);
    return update;
}

// Looks at every transcript in the folder, but agents that are finished or stale are polled less
// often. Updates come out in sorted id order, as directory order is unspecified.
std::vector<Ordered> DirTracker::poll(std::int64_t now_ms) {
    const std::uint64_t number = polls_++;
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The prefix and suffix take 6 characters each, so "agent-a1b2.jsonl", 16 long, gives the
        // 4 characters "a1b2". The ".meta.json" files fail the suffix test.
        if (name.size() >= 12 && name.starts_with("agent-") && name.ends_with(".jsonl"))
            ids.push_back(name.substr(6, name.size() - 12));
    }
    std::sort(ids.begin(), ids.end());
    std::vector<Ordered> updates;
    for (const auto& id : ids) {
        auto [it, is_new] = agents_.try_emplace(id);
        AgentTrack& track = it->second;
        const bool resting = track.finished || track.stale;
        // A resting agent last read on poll 5 is skipped until polls_ reaches 5 + REST_POLLS. It
        // is not dropped, since it may be written to again.
        if (!is_new && resting && polls_ - track.last_poll < REST_POLLS) continue;
        track.last_poll = polls_;
        if (auto update = poll_agent(dir_, id, track, is_new, number == 0, now_ms)) updates.push_back(std::move(*update));
    }
    return updates;
}

// The folder sits beside the session's transcript and bears its name without the extension:
// "x/abc.jsonl" leads to "x/abc/subagents".
fs::path subagents_dir(const fs::path& project_cwd, std::string_view session_id) {
    fs::path transcript = claude_paths::predict_jsonl_path(project_cwd, session_id);
    transcript.replace_extension();
    return transcript / "subagents";
}

namespace {

// The event goes to all windows, so watchId and sessionId are what let a receiver pick out its
// own.
void emit(shell::Shell& shell, const std::string& watch_id, const std::string& session_id, bool initial,
          std::vector<Ordered> agents) {
    Ordered payload = Ordered::object();
    payload["watchId"] = watch_id;
    payload["sessionId"] = session_id;
    payload["initial"] = initial;
    payload["agents"] = Ordered::array();
    for (auto& a : agents) payload["agents"].push_back(std::move(a));
    if (auto sent = shell.emit(EVENT, shell::ALL_WINDOWS, common::json::compact(payload)); !sent)
        log::warn(TARGET, "emit échoué", {{"watch_id", watch_id}, {"error", sent.error()}});
}

void watch_body(std::stop_token stop, shell::Shell& shell, WatchOptions options, std::string watch_id, fs::path dir,
                std::string session_id) {
    DirTracker tracker(std::move(dir));
    bool first = true;
    while (!stop.stop_requested()) {
        common::run_guarded("subagents-watch", [&] {
            auto updates = tracker.poll(options.clock->now_ms());
            // The first event goes out even with no agents, which tells the front end that the
            // initial state is complete; later passes with no updates stay silent.
            if (first) {
                log::info(TARGET, "premier passage", {{"watch_id", watch_id}, {"agents", updates.size()}});
                emit(shell, watch_id, session_id, true, std::move(updates));
            } else if (!updates.empty()) {
                emit(shell, watch_id, session_id, false, std::move(updates));
            }
        });
        first = false;
        // The wait ends early on a stop request, so stopping does not have to sit out a whole
        // period.
        if (!common::wait_unless_stopped(stop, options.period)) break;
    }
    log::info(TARGET, "suivi arrêté", {{"watch_id", watch_id}});
}

} // namespace

// Starts a watch, replacing one with the same id. The thread holds shell by reference, so the
// shell must outlive it; the other values are copied into the thread's closure.
std::expected<void, common::Error> SubagentWatchers::watch(shell::Shell& shell, std::string watch_id, const fs::path& dir,
                                                         std::string session_id) {
    // Joins the old thread before the new one starts, so their events do not mix. If the new
    // thread then fails to start, the old watch is already gone.
    stop(watch_id);
    auto thread = common::spawn_owned("subagents-watch",
                                      [&shell, options = options_, watch_id, dir, session_id](std::stop_token stop) mutable {
                                          watch_body(stop, shell, options, std::move(watch_id), std::move(dir),
                                                     std::move(session_id));
                                      });
    if (!thread) return std::unexpected(common::Error::io(std::move(thread.error())));
    // Catches a watch that another call stored under this id after the stop above. Declared
    // outside the locked block, it is stopped and joined by its destructor once mu_ is free.
    std::jthread replaced;
    {
        std::lock_guard lock(mu_);
        auto& slot = watches_[watch_id];
        replaced = std::move(slot);
        slot = std::move(*thread);
    }
    return {};
}

bool SubagentWatchers::stop(std::string_view watch_id) {
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        const auto it = watches_.find(watch_id);
        if (it == watches_.end()) return false;
        thread = std::move(it->second);
        watches_.erase(it);
    }
    // Joined outside the lock: the thread may be sending its last event.
    thread.request_stop();
    // The jthread destructor joins on return, so the watch sends nothing more once this call is
    // over.
    return true;
}

void SubagentWatchers::stop_all() {
    std::map<std::string, std::jthread, std::less<>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(watches_);
    }
    // All are asked to stop before the first join, which comes when the local map is destroyed, so
    // the wait is about that of the slowest thread, not the sum.
    for (auto& [_, t] : all) t.request_stop();
}

std::size_t SubagentWatchers::size() const {
    std::lock_guard lock(mu_);
    return watches_.size();
}

shell::Outcome subagents_watch(shell::Ctx& ctx, const shell::Args& args) {
    const std::string& watch_id = args.text("watchId");
    const std::string& session_id = args.text("sessionId");
    if (common::text::trim(watch_id).empty() || common::text::trim(session_id).empty())
        return std::unexpected(common::Error::invalid("session_id / watch_id vides"));
    // Must come before the path is built from the id. The rejected id is made valid UTF-8 and
    // written as a JSON string, so odd bytes and quotes stay readable in the message.
    if (!session_id_ok(session_id))
        return std::unexpected(common::Error::invalid("invalid session id: " + common::json::compact(common::json::Json(common::text::utf8_lossy(session_id)))));
    auto& watchers = ctx.state<SubagentWatchers>();
    const fs::path dir = subagents_dir(args.text("projectCwd"), session_id);
    log::info(TARGET, "suivi armé", {{"watch_id", watch_id}, {"session_id", session_id}, {"dir", common::text::utf8_lossy(dir.native())}});
    if (auto started = watchers.watch(ctx.shell, watch_id, dir, session_id); !started) return std::unexpected(started.error());
    return shell::Value(nullptr);
}

shell::Outcome subagents_unwatch(shell::Ctx& ctx, const shell::Args& args) {
    const std::string& watch_id = args.text("watchId");
    // An unknown id is not an error, so the front end may unwatch twice; the log alone records
    // whether a watch existed.
    const bool had = ctx.state<SubagentWatchers>().stop(watch_id);
    log::info(TARGET, "suivi désarmé", {{"watch_id", watch_id}, {"had", had}});
    return shell::Value(nullptr);
}

} // namespace app::workspace::subagents
