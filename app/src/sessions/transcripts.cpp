/*
 * Reads transcripts as lines of JSON, one record per line, and answers small questions about them.
 * Message text goes from message_text, which parses a line, to value_text, which picks role and
 * words out of the record. The check for an untouched transcript first runs the cheap byte search
 * of is_automated_transcript and parses the whole file only when that says yes. Its answers sit in
 * a process-wide map guarded by a mutex; the other functions share no state and can be called in
 * any order.
 */
#include "sessions/transcripts.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "base/claude_paths.hpp"
#include "base/storage.hpp"
#include "base/task_notification.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::sessions::transcripts {

namespace fs = std::filesystem;

std::optional<fs::path> transcript_dir(const fs::path& project) {
    auto home = storage::home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "projects" / claude_paths::project_dir_name(project);
}

std::optional<std::pair<std::string, std::string>> value_text(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto type = record.find("type");
    if (type == record.end() || !type->is_string()) return std::nullopt;
    const std::string role = type->get<std::string>();
    if (role != "assistant" && role != "user") return std::nullopt;
    // Tested before the content is looked at, because a notification can come as a user record and
    // would otherwise pass for the owner's words.
    if (task_notification::is_task_notification(record, task_notification::Source::Transcript, "transcript"))
        return std::nullopt;
    auto message = record.find("message");
    if (message == record.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    std::string text;
    if (content->is_string()) {
        text = std::string(common::text::trim(content->get_ref<const std::string&>()));
    } else if (content->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& item : *content) {
            // Items of other types are passed over, so a message made only of tool calls ends with
            // an empty text and gives none.
            if (!item.is_object() || common::json::text_at(item, "type") != "text") continue;
            auto t = item.find("text");
            if (t == item.end() || !t->is_string()) continue;
            // A flag rather than a test for an empty `joined`: after a first item with empty text
            // the separator is still added, and the trim below takes it off.
            if (!first) joined += ' ';
            joined += t->get_ref<const std::string&>();
            first = false;
        }
        text = std::string(common::text::trim(joined));
    } else {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return std::pair{role, std::move(text)};
}

std::optional<std::pair<std::string, std::string>> message_text(std::string_view line) {
    auto value = common::json::parse(line);
    if (!value) return std::nullopt;
    return value_text(*value);
}

// A run of white space is only remembered, and becomes one space when the next visible character
// arrives. Leading and trailing runs thus leave nothing: "  a \n b " becomes "a b". The limit
// applies to the collapsed text, not to the raw input.
std::string clip(std::string_view text, std::size_t max) {
    std::string one;
    bool space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = common::text::next_scalar(text, pos);
        if (common::text::is_white_space(c)) {
            space = true;
            continue;
        }
        if (space && !one.empty()) one += ' ';
        space = false;
        // Copies the scalar's original bytes; next_scalar has moved `pos` just past them.
        one.append(text.substr(start, pos - start));
    }
    return common::text::cut_then(one, max);
}

std::uint64_t mtime_ms(const fs::path& path) {
    struct stat st {};
    // A negative time is refused because the cast to unsigned would turn it into a huge one.
    // Otherwise 5 s and 250,000,000 ns give 5250.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Searches raw bytes instead of parsing, and reads at most 2 MiB (2,097,152 bytes) in chunks of 64
// KiB. The pattern must match exactly, with no blank after the colon. An unreadable file, or one
// without the pattern in that range, gives false.
bool is_automated_transcript(const fs::path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    static constexpr std::string_view pattern = "\"entrypoint\":\"";
    constexpr std::size_t chunk = 65'536, limit = 2'097'152;
    std::string window;   // the kept tail of the previous chunk, then the new chunk
    std::string value;    // the value read so far once the pattern was found
    bool found = false;
    std::size_t total = 0;
    char buf[chunk];
    while (total < limit) {
        const ssize_t n = ::read(fd.get(), buf, std::min(chunk, limit - total));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        std::string_view data(buf, static_cast<std::size_t>(n));
        if (!found) {
            window.append(data);
            const auto at = window.find(pattern);
            if (at == std::string::npos) {
                // The pattern is 14 bytes long, so the last 13 are kept: enough to complete a
                // match split between two chunks, too few to hold a whole one that was already
                // missed.
                if (window.size() > pattern.size() - 1) window.erase(0, window.size() - (pattern.size() - 1));
                continue;
            }
            found = true;
            // `data` now points into `window`, which therefore must not be cleared until the
            // value's bytes are copied below.
            data = std::string_view(window).substr(at + pattern.size());
            value.clear();
        }
        const auto quote = data.find('"');
        value.append(data.substr(0, quote));
        // Only the first value decides; a later entrypoint in the same file is not looked at.
        if (quote != std::string_view::npos) return value == "sdk-py";
        // Bounds the memory used when the closing quote does not come.
        if (value.size() > 64) return false;
        window.clear();
    }
    return false;
}

namespace {

// The size and the modification time, to the nanosecond, that the file had when `result` was
// worked out; all three must still match for it to be reused.
struct Seen {
    std::uintmax_t size;
    std::int64_t sec, nsec;
    bool result;
};
std::mutex cache_mu;
std::map<fs::path, Seen> cache;

// Tells a prompt the owner typed from other user records: meta and sidechain records, tool results
// and texts that open with '<' do not count.
bool counts_as_prompt(const nlohmann::json& line) {
    if (!line.is_object() || common::json::text_at(line, "type") != "user") return false;
    for (const char* mark : {"isMeta", "isSidechain"}) {
        auto it = line.find(mark);
        if (it != line.end() && it->is_boolean() && it->get<bool>()) return false;
    }
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return false;
    auto content = message->find("content");
    if (content == message->end()) return false;
    std::string text;
    if (content->is_string()) {
        text = content->get<std::string>();
    } else if (content->is_array()) {
        bool have = false;
        for (const auto& item : *content) {
            // A pass of its own before any text is taken, so a tool result rules the record out
            // even when it stands after a text item.
            if (item.is_object() && common::json::text_at(item, "type") == "tool_result") return false;
        }
        for (const auto& item : *content) {
            if (!item.is_object()) continue;
            auto t = item.find("text");
            if (t != item.end() && t->is_string()) {
                text = t->get<std::string>();
                have = true;
                break;
            }
        }
        if (!have) return false;
    } else {
        return false;
    }
    const auto trimmed = common::text::trim(text);
    return !trimmed.empty() && trimmed.front() != '<';
}

} // namespace

bool is_untouched_review(const fs::path& path) {
    struct stat st {};
    // Taken before the file is read: if the transcript grows meanwhile, the entry carries the
    // older stamp and the next call reads again.
    if (::stat(path.c_str(), &st) != 0) return false;
    {
        std::lock_guard lock(cache_mu);
        auto it = cache.find(path);
        if (it != cache.end() && it->second.size == static_cast<std::uintmax_t>(st.st_size) &&
            it->second.sec == st.st_mtim.tv_sec && it->second.nsec == st.st_mtim.tv_nsec)
            return it->second.result;
    }
    bool result = false;
    if (is_automated_transcript(path)) {
        auto text = common::file::read(path);
        // A failed read is not remembered, so the next call tries once more.
        if (!text) return false;
        int prompts = 0;
        for (auto line : common::text::split(*text, '\n')) {
            // Lines that do not parse, such as the empty piece after the last line break, are
            // skipped.
            auto value = common::json::parse(line);
            if (value && counts_as_prompt(*value)) ++prompts;
        }
        result = prompts < 2;
    }
    // The lock was not held during the read, so two threads may both work out the same path; the
    // later one overwrites the entry.
    std::lock_guard lock(cache_mu);
    cache[path] = Seen{static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, result};
    return result;
}

} // namespace app::sessions::transcripts
