/*
 * Finds display titles for conversation transcripts, one JSON object per line, without reading a
 * whole file each time. auto_title looks in a mutex-guarded cache keyed by path, then has
 * scan_from read only what was appended, or the end of a file it has no usable scan of. scan_from
 * hands whole lines to process, which sorts them into title lines and user lines that update one
 * TitleScan. session_auto_title answers a request from that scan and adds the generated title.
 * user_excerpt reads the cache alone, so it has an answer only after auto_title has scanned the
 * path.
 */
#include "sessions/transcript_titles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/state.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "sessions/session_titles.hpp"
#include "sessions/tabs.hpp"
#include "sessions/transcripts.hpp"

namespace app::sessions::titles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SCAN_LOG = "kestrune::conversations";
constexpr std::uint64_t TAIL = 65'536;
constexpr std::size_t CHUNK = 1'048'576;
constexpr std::size_t TITLE_LINE_MAX = 8'192;
constexpr std::size_t USER_LINE_MAX = 262'144;
constexpr std::size_t CARRY_MAX = 65'536;
constexpr std::size_t EXCERPT_CHARS = 400;
constexpr std::size_t SHOWN_CHARS = 160;

// The lock covers lookups and stores, not file reads: two threads may scan the same path at once,
// and the later store wins.
struct Cache {
    std::mutex mu;
    std::map<fs::path, TitleScan> scans;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Absent, non-string and blank values all give nullopt, so a blank title line never overwrites an
// earlier title.
std::optional<std::string> trimmed_string(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    std::string t(common::text::trim(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

bool flag(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The type is checked again on the parsed object, because the pattern that led here may have
// matched inside a nested one. Each later line replaces the value, so the newest title and prompt
// win.
void title_line(std::string_view line, TitleScan& scan) {
    if (line.size() > TITLE_LINE_MAX) return;
    auto v = common::json::parse(line);
    if (!v || !v->is_object()) return;
    const std::string type = common::json::text_at(*v, "type");
    if (type == "last-prompt") {
        if (auto t = trimmed_string(*v, "lastPrompt")) scan.last_prompt = *t;
    } else if (type == "ai-title") {
        if (auto t = trimmed_string(*v, "aiTitle")) scan.ai_title = *t;
    }
}

// Counts what the person typed: tool results, meta and sidechain lines, and text that starts with
// '<' are left out. The substring test comes before the parse to spare parsing large tool output.
// `first` keeps the first two excerpts of the scanned part, `last` the newest.
void user_line(std::string_view line, TitleScan& scan) {
    if (line.size() > USER_LINE_MAX || line.find("\"tool_use_id\"") != std::string_view::npos) return;
    auto v = common::json::parse(line);
    if (!v || !v->is_object() || flag(*v, "isMeta") || flag(*v, "isSidechain")) return;
    auto text = transcripts::value_text(*v);
    if (!text || text->first != "user") return;
    if (!text->second.empty() && text->second.front() == '<') return;
    if (scan.user_msgs < UINT32_MAX) ++scan.user_msgs;
    std::string clipped = transcripts::clip(text->second, EXCERPT_CHARS);
    if (scan.first.size() < 2) scan.first.push_back(clipped);
    scan.last = std::move(clipped);
}

// Each line once, by the first of the three patterns found in it.
void process(std::string_view part, TitleScan& scan) {
    // These match compact JSON only, with no space after the colon.
    static constexpr std::string_view AI = R"("type":"ai-title")", LAST = R"("type":"last-prompt")", USER = R"("type":"user")";
    std::vector<std::pair<std::size_t, int>> hits;
    for (auto [pattern, kind] : {std::pair{AI, 0}, {LAST, 0}, {USER, 1}})
        for (std::size_t at = part.find(pattern); at != std::string_view::npos; at = part.find(pattern, at + 1)) hits.emplace_back(at, kind);
    // Hits were gathered pattern by pattern. File order is needed both for the newest line to win
    // and for done_until to skip repeats.
    std::sort(hits.begin(), hits.end());
    std::size_t done_until = 0;
    bool any = false;
    for (auto [at, kind] : hits) {
        // rfind gives the newline before the hit, so the line starts one past it; at 0 is handled
        // apart because at - 1 would wrap.
        const std::size_t start = at == 0 ? 0 : (part.rfind('\n', at - 1) == std::string_view::npos ? 0 : part.rfind('\n', at - 1) + 1);
        if (any && start < done_until) continue;
        std::size_t end = part.find('\n', at);
        if (end == std::string_view::npos) end = part.size();
        const std::string_view line = part.substr(start, end - start);
        if (kind == 0) title_line(line, scan);
        else user_line(line, scan);
        // With a newline at 50 this becomes 51: another hit in the same line starts below it and
        // is skipped, while the next line starts at 51 and is taken.
        done_until = end + 1;
        any = true;
    }
}

// Fallback for a transcript without a last-prompt line: looks for the first user text within the
// first CHUNK bytes. pread leaves the descriptor's position alone, and a read error just ends the
// head early.
void first_prompt(int fd, std::uint64_t size, TitleScan& scan) {
    scan.head_scanned = true;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, CHUNK));
    std::string head(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    // The cut at CHUNK bytes can split a character, hence the lossy conversion; a line cut there
    // fails to parse and is passed over.
    const std::string text = common::text::utf8_lossy(head);
    for (auto line : common::text::split(text, '\n')) {
        if (line.find("\"user\"") == std::string_view::npos) continue;
        auto v = common::json::parse(line);
        if (!v || !v->is_object() || flag(*v, "isMeta")) continue;
        auto m = transcripts::value_text(*v);
        if (m && m->first == "user" && (m->second.empty() || m->second.front() != '<')) {
            scan.first_prompt = m->second;
            return;
        }
    }
}

// The newest prompt is preferred to the first one. gen_title stays empty here; session_auto_title
// fills it.
AutoTitle answer(const TitleScan& s) {
    return {s.ai_title, transcripts::clip(s.last_prompt.empty() ? s.first_prompt : s.last_prompt, SHOWN_CHARS), ""};
}

} // namespace

nlohmann::ordered_json to_json(const AutoTitle& t) {
    return {{"ai_title", t.ai_title}, {"last_prompt", t.last_prompt}, {"gen_title", t.gen_title}};
}

// Reads from `start` to the end of the file, adding to what `scan` already holds. At most
// CARRY_MAX bytes are carried between reads, so the buffer never outgrows its reservation.
std::expected<void, common::Error> scan_from(int fd, std::uint64_t start, TitleScan& scan) {
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
    std::string buf;
    buf.reserve(CHUNK + CARRY_MAX);
    std::uint64_t base = start; // file offset of buf[0]
    for (;;) {
        const std::size_t had = buf.size();
        buf.resize(had + CHUNK);
        ssize_t n;
        do n = ::read(fd, buf.data() + had, CHUNK);
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(common::Error::io(common::errno_text(errno)));
        buf.resize(had + static_cast<std::size_t>(n));
        if (n == 0) {
            // An unterminated last line is processed, but scan.offset stays at its start, so a
            // later resume reads it again once it is complete.
            process(buf, scan);
            return {};
        }
        const std::size_t nl = buf.rfind('\n');
        if (nl == std::string::npos) {
            if (buf.size() > CARRY_MAX) {
                base += buf.size();
                buf.clear();
            }
            continue;
        }
        process(std::string_view(buf).substr(0, nl + 1), scan);
        // From start 1000, a full read whose last newline is at index 1,040,000 gives offset
        // 1,041,001 and a rest of 8,575 bytes, which is carried. With the newline at 900,000 the
        // rest is 148,575, too long to carry: it is dropped and base moves to 1,049,576, where the
        // next read begins.
        scan.offset = base + nl + 1;
        const std::size_t rest = buf.size() - nl - 1;
        // A line longer than the carry spanning two reads is lost, as Claude Code's huge tool outputs are.
        if (rest <= CARRY_MAX) buf.erase(0, nl + 1);
        else buf.clear();
        base = scan.offset + (rest <= CARRY_MAX ? 0 : rest);
    }
}

// `size` and `modified_ms` come from the caller and serve as the cache's freshness test. A file
// that can't be opened or read gives empty titles and leaves the cache as it was.
AutoTitle auto_title(const fs::path& path, std::uint64_t size, std::uint64_t modified_ms) {
    std::optional<TitleScan> cached;
    {
        std::lock_guard lock(cache().mu);
        if (auto it = cache().scans.find(path); it != cache().scans.end()) cached = it->second;
    }
    if (cached && cached->size == size && cached->modified_ms == modified_ms) return answer(*cached);
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    TitleScan scan;
    std::expected<void, common::Error> scanned;
    // A file that shrank is scanned afresh. The offset is tested as well because an earlier scan
    // reads to the real end of the file, which may lie past the size its caller gave.
    if (cached && size >= cached->size && size >= cached->offset) {
        scan = *cached;
        const std::uint64_t from = scan.offset;
        scanned = scan_from(fd.get(), from, scan);
        if (scanned) log::debug(SCAN_LOG, "auto-title: suite lue", {{"path", path.native()}, {"from", from}, {"size", size}});
    } else {
        // A 200,000-byte file is read from 134,464. That usually falls inside a line, whose
        // remainder then fails to parse and is ignored.
        scanned = scan_from(fd.get(), size > TAIL ? size - TAIL : 0, scan);
        if (scanned && size > TAIL && scan.ai_title.empty()) {
            log::debug(SCAN_LOG, "auto-title: pas de titre dans la fin — parcours complet", {{"size", size}});
            // Starting from an empty scan keeps the messages at the end from being counted twice.
            // A file no longer than TAIL was already read whole, so it needs no second pass.
            scan = TitleScan{};
            scanned = scan_from(fd.get(), 0, scan);
        }
    }
    if (!scanned) {
        log::warn(SCAN_LOG, "auto-title: lecture impossible", {{"path", path.native()}, {"error", scanned.error()}});
        return {};
    }
    if (scan.last_prompt.empty() && !scan.head_scanned) first_prompt(fd.get(), size, scan);
    // Set even when the head was not read: last_prompt is never emptied once found, so later
    // resumes of this scan don't need the head.
    scan.head_scanned = true;
    scan.size = size;
    scan.modified_ms = modified_ms;
    {
        std::lock_guard lock(cache().mu);
        cache().scans[path] = scan;
    }
    return answer(scan);
}

std::vector<AutoTitle> auto_titles(const std::vector<std::tuple<fs::path, std::uint64_t, std::uint64_t>>& items) {
    std::vector<AutoTitle> out(items.size());
    if (items.empty()) return out;
    if (items.size() == 1) {
        out[0] = auto_title(std::get<0>(items[0]), std::get<1>(items[0]), std::get<2>(items[0]));
        return out;
    }
    // Rounds up, so at most four threads start: 10 items give chunks of 3, 3, 3 and 1, and 5 items
    // give 2, 2 and 1. Each thread writes its own slots of `out`, so these need no lock; `begin`
    // is captured by value because the loop goes on changing it.
    const std::size_t chunk = (items.size() + 3) / 4;
    std::vector<std::jthread> threads;
    for (std::size_t begin = 0; begin < items.size(); begin += chunk)
        threads.emplace_back([&, begin] {
            for (std::size_t i = begin; i < std::min(items.size(), begin + chunk); ++i)
                out[i] = auto_title(std::get<0>(items[i]), std::get<1>(items[i]), std::get<2>(items[i]));
        });
    return out;
}

std::optional<UserExcerpt> user_excerpt(const fs::path& path) {
    std::lock_guard lock(cache().mu);
    auto it = cache().scans.find(path);
    if (it == cache().scans.end()) return std::nullopt;
    return UserExcerpt{it->second.first, it->second.last, it->second.user_msgs};
}

shell::Outcome session_auto_title(shell::Ctx& ctx, const shell::Args& args) {
    const std::string& project = args.text("projectPath");
    const std::string& id = args.text("sessionId");
    // The id becomes a file name below, so only letters, digits and '-' pass, never '/' or '.'. A
    // bad id is the one case answered with an error; a missing folder or file gives empty titles.
    const bool valid = !id.empty() && id.size() <= 128 &&
                       std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    if (!valid) {
        log::warn(SCAN_LOG, "session_auto_title: id refusé", {{"session_id", id}});
        return std::unexpected(common::Error::invalid("invalid session id"));
    }
    auto dir = transcripts::transcript_dir(project);
    if (!dir) return to_json(AutoTitle{});
    const fs::path file = *dir / (id + ".jsonl");
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return to_json(AutoTitle{});
    // Must run before consider, since this fills the cache entry that user_excerpt reads.
    AutoTitle t = auto_title(file, size, transcripts::mtime_ms(file));
    if (auto service = global()) {
        // Read before consider is called, so this reply carries the title known until then.
        t.gen_title = service->title_of(id).value_or("");
        if (t.ai_title.empty()) {
            std::string label;
            if (auto* state = ctx.states.get<state::AppState>())
                for (const auto& p : state->snapshot().projects)
                    if (p.path == project)
                        if (auto tabs = tabs::load_sessions(p.id))
                            for (const auto& tab : *tabs)
                                if (tab.session_id == id) label = tab.label;
            // Offered for naming only when the transcript has no title of its own. The label is
            // that of the project's tab holding this session, or empty when none does.
            NameCandidate candidate{.session_id = id, .label = label, .ai_title = "", .transcript = file,
                                    .modified_ms = transcripts::mtime_ms(file), .open = true};
            service->consider({candidate}, user_excerpt, ai_oneshot::global(), emitter(ctx.shell));
        }
    }
    log::debug(SCAN_LOG, "session_auto_title",
               {{"session_id", id}, {"has_ai", !t.ai_title.empty()}, {"has_prompt", !t.last_prompt.empty()}, {"has_gen", !t.gen_title.empty()}});
    return to_json(t);
}

} // namespace app::sessions::titles
