/*
 * Builds one list of past conversations from three engines. collect_conversations reads the Claude
 * and Grok files on disk, list_codex then adds threads from the app-server through a cache, and
 * list_conversations puts in generated titles and the opened flag before the command turns the
 * rows into JSON. The rows vector and the per-project sets of seen ids pass through these steps:
 * the rows keep an id from being listed again by a later engine, and the sets go to
 * tabs::prune_labels. So pruning has to wait until the sources have been read.
 */
#include "sessions/conversations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/error.hpp"
#include "base/log.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "engines/app_server.hpp"
#include "engines/codex_history.hpp"
#include "engines/grok_history.hpp"
#include "sessions/tabs.hpp"
#include "sessions/transcript_titles.hpp"
#include "sessions/transcripts.hpp"

namespace app::sessions::conversations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LIST_LOG = "kestrune::conversations";
constexpr std::string_view CODEX_LOG = "kestrune::codex";
constexpr std::uint64_t LAST_TAIL = 65'536;
constexpr std::size_t SHOWN = 160;

// Saved tabs and stored labels of one project, loaded once so that rows can be looked up without
// reading them again.
struct ProjectTabs {
    std::vector<tabs::PersistedSession> saved;
    std::map<std::string, std::string> labels;
    // The pointer refers into saved, so it holds only while this object lives and saved is
    // unchanged. Null means the conversation has no saved tab.
    const tabs::PersistedSession* tab(std::string_view id) const {
        for (const auto& s : saved)
            if (s.session_id == id) return &s;
        return nullptr;
    }
};

ProjectTabs tabs_of(const state::Project& p) {
    ProjectTabs t;
    // A failed load leaves saved empty: the project's conversations are still listed, but with
    // saved false and no model taken from a tab.
    if (auto s = tabs::load_sessions(p.id)) t.saved = std::move(*s);
    t.labels = tabs::read_session_labels(p.id);
    return t;
}

// A non-empty label on the tab wins over the stored one. With tab label "A" and stored label "B"
// the result is "A"; with an empty tab label it is "B"; with neither it is an empty string.
std::string label_of(const tabs::PersistedSession* tab, const std::map<std::string, std::string>& labels, const std::string& id) {
    if (tab && !tab->label.empty()) return tab->label;
    auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
}

// Fills the fields that are common to the engines. Time, size and last message stay at their
// defaults for the caller to set.
ConversationEntry row(const state::Project& p, const ProjectTabs& t, const std::string& id, std::string engine) {
    const auto* tab = t.tab(id);
    // The path need not be valid UTF-8, and nlohmann's default dump throws on invalid bytes, hence
    // the lossy conversion.
    ConversationEntry e{.project_id = p.id, .project_name = p.name, .project_path = common::text::utf8_lossy(p.path), .session_id = id,
                        .label = label_of(tab, t.labels, id), .saved = tab != nullptr, .engine = std::move(engine)};
    if (tab) e.model = tab->model;
    return e;
}

// Compares ids alone, whatever the project or engine, so the first row with an id keeps its place.
// This is a linear scan of the rows for each call.
bool listed(const std::vector<ConversationEntry>& rows, const std::string& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const ConversationEntry& r) { return r.session_id == id; });
}

void sort_rows(std::vector<ConversationEntry>& rows) {
    // Newest first. The sort is stable, so rows with equal times keep the order in which they were
    // collected.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
}

// Adds the threads of one thread/list answer to the rows. The answer may be fresh, cached or left
// from before a failure.
void push_codex_threads(std::vector<ConversationEntry>& rows, std::map<std::string, std::set<std::string>>& seen, const state::Project& p,
                        const nlohmann::json& value) {
    auto threads = engines::parse_thread_list(value);
    if (threads.empty()) return;
    const ProjectTabs t = tabs_of(p);
    for (auto& th : threads) {
        // Recorded before the duplicate check, so the id counts as seen for this project even when
        // another row already carries it.
        seen[p.id].insert(th.id);
        if (listed(rows, th.id)) continue;
        ConversationEntry e = row(p, t, th.id, "codex");
        // A negative time becomes 0. Cast directly, -1 would turn into 18446744073709551615 and
        // sort the thread above everything else.
        e.modified_ms = th.updated_at_ms < 0 ? 0 : static_cast<std::uint64_t>(th.updated_at_ms);
        // For a Codex row this is the byte length of the preview, not the size of a file.
        e.size_bytes = th.preview.size();
        e.last_text = transcripts::clip(th.preview, SHOWN);
        e.last_role = "user"; // a thread's preview is the first message the person wrote in it
        rows.push_back(std::move(e));
    }
}

// Asks for the threads project by project, going to the app-server only when the cache has no
// fresh answer. The final sort mixes the new rows with those collected from disk.
void list_codex(std::vector<ConversationEntry>& rows, std::map<std::string, std::set<std::string>>& seen,
                const std::vector<state::Project>& projects, ThreadSource& codex, ThreadListCache& cache) {
    std::size_t hits = 0, fetched = 0;
    for (const auto& p : projects) {
        const std::string key = common::text::utf8_lossy(p.path);
        std::optional<nlohmann::json> value = cache.fresh(key);
        if (value) {
            ++hits;
        } else {
            // Reached only on a cache miss, so a listing answered wholly from the cache doesn't
            // start the app-server. If it can't start, the loop ends, but the rows gathered so far
            // are kept and sorted.
            if (auto up = codex.ensure_started(); !up) {
                log::debug(LIST_LOG, "list_conversations: pas d'app-server Codex — threads non listés", {{"error", up.error()}});
                break;
            }
            auto got = codex.thread_list(key, THREAD_LIST_LIMIT);
            if (got) {
                cache.store(key, *got);
                value = std::move(*got);
                ++fetched;
            } else {
                log::info(CODEX_LOG, "list_conversations: thread/list failed — backing off for one TTL", {{"project", p.name}});
                // Falls back on the previous answer whatever its age, or on JSON null when there
                // has been none.
                value = cache.last(key).value_or(nullptr);
                // Storing the old answer again gives it a new timestamp, which is what makes the
                // back-off work: for the next 120 seconds fresh() returns it and the server isn't
                // asked for this project. A stored null counts as a hit too, since the optional
                // holds a value.
                cache.store(key, *value);
                // A hung app-server costs one wait per listing, not one per project.
                if (got.error() == ThreadSource::Failure::timed_out) {
                    // The break skips the push after the if block, so the older threads of this
                    // project are added here first.
                    push_codex_threads(rows, seen, p, *value);
                    break;
                }
            }
        }
        push_codex_threads(rows, seen, p, *value);
    }
    log::debug(CODEX_LOG, "list_conversations: codex thread/list", {{"cache_hits", hits}, {"fetched", fetched}});
    sort_rows(rows);
}

} // namespace

nlohmann::ordered_json to_json(const ConversationEntry& e) {
    return {{"project_id", e.project_id},   {"project_name", e.project_name}, {"project_path", e.project_path},
            {"session_id", e.session_id},   {"label", e.label},               {"saved", e.saved},
            {"opened", e.opened},           {"engine", e.engine},             {"model", common::json::or_null(e.model)},
            {"modified_ms", e.modified_ms}, {"size_bytes", e.size_bytes},     {"last_text", e.last_text},
            {"last_role", e.last_role},     {"ai_title", e.ai_title},         {"last_prompt", e.last_prompt},
            {"gen_title", e.gen_title}};
}

std::optional<nlohmann::json> ThreadListCache::fresh(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // Measured on the steady clock, so changes to the wall clock don't matter. The cast drops
    // fractions: at 119.9 seconds the age is 119 and the entry is fresh, at 120 it has expired.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - it->second.first);
    if (age >= THREAD_LIST_TTL) return std::nullopt;
    return it->second.second;
}

// Unlike fresh(), ignores the age. Expired entries stay in the map, which is why there is
// something to return after a failed request.
std::optional<nlohmann::json> ThreadListCache::last(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.second;
}

void ThreadListCache::store(const std::string& key, nlohmann::json value) {
    // The lock covers only the map access. Callers make the request between fresh() and store(),
    // so a slow server doesn't block other users of the cache.
    std::lock_guard lock(mu_);
    map_[key] = {clock_.steady_now(), std::move(value)};
}

ThreadListCache& ThreadListCache::global() {
    static ThreadListCache cache;
    return cache;
}

namespace {

// The model an assistant line names, unless it is one the CLI wrote itself.
std::optional<std::string> answer_model(std::string_view line) {
    // A cheap text search that spares the JSON parser lines that can't match. The word may also
    // stand inside a message, so the type is checked again after parsing.
    if (line.find(R"("assistant")") == std::string_view::npos) return std::nullopt;
    // With exceptions off, a malformed line gives a discarded value, which the is_object test
    // turns away.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("type", "") != "assistant") return std::nullopt;
    const auto message = v.find("message");
    if (message == v.end() || !message->is_object()) return std::nullopt;
    const auto model = message->find("model");
    if (model == message->end() || !model->is_string()) return std::nullopt;
    std::string name = model->get<std::string>();
    if (name.empty() || name == "<synthetic>") return std::nullopt;
    return name;
}

} // namespace

// Reads only the tail of the file and walks its lines backwards. A file that can't be opened,
// positioned or read gives an empty result, not an error.
TranscriptEnd transcript_end(const fs::path& path, std::uint64_t size) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    const bool inside = size > LAST_TAIL;
    // With a size of 100,000 the read starts at byte 34,464. A file of 65,536 bytes or less is
    // read from its start.
    if (inside && ::lseek(fd.get(), static_cast<off_t>(size - LAST_TAIL), SEEK_SET) < 0) return {};
    // The limit is twice the tail, which leaves room for lines appended after the caller took the
    // size.
    auto raw = common::file::read_fd(fd.get(), LAST_TAIL + 65'536);
    if (!raw) return {};
    const std::string text = common::text::utf8_lossy(*raw);
    // These are views into text, which therefore has to outlive them.
    std::vector<std::string_view> lines;
    for (auto line : common::text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    // A read that starts inside the file usually lands in the middle of a line, so the first piece
    // is dropped.
    if (inside && !lines.empty()) lines.erase(lines.begin());
    TranscriptEnd end;
    bool said = false;
    // Runs until both a message and a model are found, and they may come from different lines. If
    // the last line is the person's question, role and text come from it and the model from an
    // earlier answer.
    for (auto it = lines.rbegin(); it != lines.rend() && (!said || !end.model); ++it) {
        if (!said)
            if (auto m = transcripts::message_text(*it)) {
                end.role = m->first;
                end.text = transcripts::clip(m->second, SHOWN);
                said = true;
            }
        if (!end.model) end.model = answer_model(*it);
    }
    return end;
}

std::pair<std::string, std::string> last_message(const fs::path& path, std::uint64_t size) {
    auto end = transcript_end(path, size);
    return {std::move(end.role), std::move(end.text)};
}

// Reads the Claude transcripts first and the Grok sessions second, and fills seen as it goes. A
// project whose folder can't be opened is passed over for that engine.
std::vector<ConversationEntry> collect_conversations(const std::vector<state::Project>& projects,
                                                     std::map<std::string, std::set<std::string>>& seen) {
    std::vector<ConversationEntry> rows;
    std::vector<std::tuple<fs::path, std::uint64_t, std::uint64_t>> scans;
    // Positions in rows of the Claude entries, growing in step with scans so that the title for
    // scan i can be put back on its row.
    std::vector<std::size_t> claude_rows;
    std::size_t hidden = 0;
    for (const auto& p : projects) {
        const ProjectTabs t = tabs_of(p);
        auto dir = transcripts::transcript_dir(p.path);
        if (!dir) continue;
        std::error_code ec;
        fs::directory_iterator it(*dir, ec);
        if (ec) continue;
        for (const auto& entry : it) {
            const fs::path& path = entry.path();
            if (path.extension() != ".jsonl") continue;
            const std::string id = path.stem().native();
            if (!common::text::is_valid_utf8(id)) continue;
            std::error_code sec;
            const auto size = fs::file_size(path, sec);
            if (sec) continue;
            // Comes before the tests for empty and automated files: such a transcript gets no row,
            // yet its id is still in the set handed to prune_labels.
            seen[p.id].insert(id);
            if (size == 0) continue;
            const std::uint64_t modified = transcripts::mtime_ms(path);
            const auto* tab = t.tab(id);
            // A transcript with a saved tab is shown even if a tool wrote it; only those without a
            // tab are tested.
            if (!tab && transcripts::is_automated_transcript(path)) {
                ++hidden;
                continue;
            }
            ConversationEntry e = row(p, t, id, "claude");
            e.modified_ms = modified;
            e.size_bytes = size;
            auto end = transcript_end(path, size);
            e.last_role = std::move(end.role);
            e.last_text = std::move(end.text);
            // A closed tab took its model with it: the one the conversation last answered with.
            if (!e.model) e.model = std::move(end.model);
            scans.emplace_back(path, size, modified);
            claude_rows.push_back(rows.size());
            rows.push_back(std::move(e));
        }
    }
    if (hidden) log::debug("kestrune::commands", "conversations: transcripts written by tools (sdk-py) hidden", {{"automated_skipped", hidden}});
    // Titles are fetched in one call for all scanned files. They must be assigned before
    // sort_rows, which would make the stored positions point at other rows.
    const auto titled = titles::auto_titles(scans);
    for (std::size_t i = 0; i < titled.size(); ++i) {
        rows[claude_rows[i]].ai_title = titled[i].ai_title;
        rows[claude_rows[i]].last_prompt = titled[i].last_prompt;
    }
    for (const auto& p : projects) {
        auto root = engines::grok::grok_sessions_root(p.path);
        if (!root) continue;
        std::error_code ec;
        fs::directory_iterator it(*root, ec);
        if (ec) continue;
        const ProjectTabs t = tabs_of(p);
        for (const auto& entry : it) {
            const std::string id = entry.path().filename().native();
            if (!common::text::is_valid_utf8(id)) continue;
            // Here the session id is the name of the directory, and an entry without this history
            // file is skipped when its size can't be read.
            const fs::path history = entry.path() / "chat_history.jsonl";
            std::error_code sec;
            const auto size = fs::file_size(history, sec);
            if (sec) continue;
            seen[p.id].insert(id);
            if (size == 0 || listed(rows, id)) continue;
            ConversationEntry e = row(p, t, id, "grok");
            e.modified_ms = transcripts::mtime_ms(history);
            e.size_bytes = size;
            if (auto last = engines::grok::grok_last_message(history)) {
                e.last_role = last->first;
                e.last_text = transcripts::clip(last->second, SHOWN);
            }
            rows.push_back(std::move(e));
        }
    }
    sort_rows(rows);
    return rows;
}

// Sources that are missing just drop their part: Codex needs both the source and the cache,
// generated titles need both the service and the queue.
std::vector<ConversationEntry> list_conversations(const std::vector<state::Project>& projects, const Sources& sources) {
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, std::set<std::string>> seen;
    auto rows = collect_conversations(projects, seen);
    if (sources.codex && sources.cache) list_codex(rows, seen, projects, *sources.codex, *sources.cache);
    if (sources.titles && sources.queue) {
        std::vector<titles::NameCandidate> candidates;
        // Remembers the transcript folder for each project path, so it is worked out once per
        // project and not once per row.
        std::map<std::string, std::optional<fs::path>> dirs;
        for (auto& r : rows) {
            r.gen_title = sources.titles->title_of(r.session_id).value_or("");
            if (!dirs.contains(r.project_path)) dirs[r.project_path] = transcripts::transcript_dir(r.project_path);
            const auto& dir = dirs[r.project_path];
            candidates.push_back({.session_id = r.session_id, .label = r.label, .ai_title = r.ai_title,
                                  .transcript = dir ? std::optional(*dir / (r.session_id + ".jsonl")) : std::nullopt,
                                  .modified_ms = r.modified_ms, .open = r.saved});
        }
        sources.titles->consider(candidates, titles::user_excerpt, *sources.queue, sources.emit);
    }
    // A project with no id seen has no entry in the map, so its labels are left alone.
    for (const auto& [project_id, ids] : seen) tabs::prune_labels(project_id, ids);
    log::debug(LIST_LOG, "list_conversations",
               {{"count", rows.size()},
                {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}});
    const auto opened = tabs::opened::load();
    // A saved tab counts as opened even when its id is missing from the opened set.
    for (auto& r : rows) r.opened = r.saved || opened.contains(r.session_id);
    return rows;
}

namespace {

// "thread/list" on the shared app-server.
class AppServerThreads final : public ThreadSource {
public:
    AppServerThreads(shell::Shell& shell, engines::AppServerProcess& server) : shell_(shell), server_(server) {}
    // Has to succeed before thread_list, which fails at once while there is no client.
    std::expected<void, common::Error> ensure_started() override {
        auto c = server_.ensure_started(shell_);
        if (!c) return std::unexpected(std::move(c.error()));
        client_ = std::move(*c);
        return {};
    }
    std::expected<nlohmann::json, Failure> thread_list(const std::string& cwd, std::chrono::milliseconds limit) override {
        if (!client_) return std::unexpected(Failure::failed);
        const auto started = std::chrono::steady_clock::now();
        auto r = client_->request_timeout("thread/list", {{"cwd", cwd}, {"limit", 100}}, limit);
        if (r) return std::move(*r);
        // The kind of failure is judged by elapsed time: with a 30 second limit, an error after 2
        // seconds is failed, one after 30 is timed_out. list_codex gives up on the remaining
        // projects only for the latter.
        return std::unexpected(std::chrono::steady_clock::now() - started >= limit ? Failure::timed_out : Failure::failed);
    }

private:
    shell::Shell& shell_;
    engines::AppServerProcess& server_;
    std::optional<engines::RpcClient> client_;
};

} // namespace

shell::Outcome list_conversations_command(shell::Ctx& ctx, const shell::Args&) {
    std::vector<state::Project> projects;
    if (auto* s = ctx.states.get<state::AppState>()) projects = s->snapshot().projects;
    // Declared before sources, which keeps a raw pointer to it. It stays empty when no app-server
    // is registered, and Codex is then left out.
    std::optional<AppServerThreads> codex;
    if (auto* server = ctx.states.get<engines::AppServerProcess>()) codex.emplace(ctx.shell, *server);
    Sources sources{.codex = codex ? &*codex : nullptr, .cache = &ThreadListCache::global(), .titles = titles::global(),
                    .queue = &ai_oneshot::global(), .emit = titles::emitter(ctx.shell)};
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : list_conversations(projects, sources)) out.push_back(to_json(r));
    return out;
}

} // namespace app::sessions::conversations
