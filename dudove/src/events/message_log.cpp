/*
 * Keeps an agent's conversation as lines of JSON in one file and reads it back whole, from its
 * end, or filtered by origin. A new message goes through post: append draws an id and writes the
 * line under the log lock, and after that the event goes to the bus, so a reader told of a message
 * can already look for it in the log. Ids come from one atomic counter shared by all agents and
 * grow down the file, which lets a scan from the end stop early. A line that does not parse is
 * skipped, not treated as a failure.
 */
#include "events/message_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/checks.hpp"

namespace dudove::events {
namespace {

// The highest id drawn so far in this process. It starts at 0, so the first draw takes the clock's
// value unless the clock is negative or zero.
std::atomic<std::uint64_t> last_id{0};

// Shared by the logs of all agents: ids are issued in lock order and lines never interleave.
std::mutex& log_lock() {
    // Built on first use and not recursive: append and id_mark both hold it, so neither may call
    // the other, and read_last must not take it because id_mark calls it with the lock held.
    static std::mutex mu;
    return mu;
}

void warn_unreachable(const fs::path& file, std::string_view error) {
    common::log::warn("[fil] journal des messages inaccessible", {{"file", file.string()}, {"error", error}});
}

// Opens the log itself, never what a link in its place points to, and never a FIFO or device
// (which could block or swallow the line).
std::expected<common::UniqueFd, std::string> open_log(const fs::path& file, int flags) {
    common::UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) return std::unexpected(common::errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::errno_text(errno));
    // The type is checked on the open descriptor, not on the path, so the file judged here is the
    // very one that gets read or written.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("ce n'est pas un fichier"));
    return fd;
}

// Writes the whole line or none of it: a cut line would swallow the next one into the same
// unreadable row, so a partial write is taken back.
std::expected<void, std::string> write_line(int fd, std::string_view line) {
    // A short write is not an error: the loop goes on from the first byte not yet written. An
    // interrupted call is tried again, and any other failure ends the line.
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The error text is taken before fstat and ftruncate, which may overwrite errno.
        const std::string error = n < 0 ? common::errno_text(errno) : "écriture nulle";
        struct stat st {};
        // Taking back the last `written` bytes relies on the append mode and on the log lock,
        // which put this line's bytes at the end of the file. With a log of 1000 bytes and 120
        // bytes of a 300-byte line written, the size is 1120 and the file is cut back to 1000.
        if (written > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(written))
            (void)::ftruncate(fd, st.st_size - static_cast<off_t>(written));
        return std::unexpected(error);
    }
    return {};
}

// Accepts both number types the JSON library uses for integers, so a non-negative value passes
// however it was stored, while -1, 1.0 and "1" do not.
bool is_id(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

std::optional<std::uint64_t> id_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("id");
    if (it == value.end() || !is_id(*it)) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Every line of the log that parses, in file order, legacy lines left as they are.
std::vector<Json> parse_lines(const fs::path& agent_dir) {
    std::vector<Json> values;
    // Like the writer, never what a link in its place points to, nor a FIFO or device.
    auto content = common::file::read(agent_dir / log_file_name, {.regular_nofollow = true});
    // One invalid byte anywhere empties the whole result here, whereas the readers that start from
    // the end judge UTF-8 line by line.
    if (!content || !common::text::is_valid_utf8(*content)) return values;

    std::string_view rest = *content;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // A last line without its newline still counts: it becomes `line`, and the empty `rest`
        // ends the loop.
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto value = common::json::parse(line)) values.push_back(std::move(*value));
    }
    return values;
}

std::vector<Json> last_n(std::vector<Json> values, std::size_t n) {
    // With 5 values and n = 2, the first 3 are erased; n = 0 leaves nothing.
    if (values.size() > n) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(n));
    return values;
}

// The pointer leads into `value`, so it must not be used once that value has been moved away.
const Json* origin_of(const Json& value) {
    if (!value.is_object()) return nullptr;
    auto it = value.find("origin");
    return it != value.end() && it->is_object() ? &*it : nullptr;
}

bool string_is(const Json& obj, const char* key, std::string_view expected) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

} // namespace

// With a last id of 1000, a clock at 990 gives 1001 and a clock at 5000 gives 5000; a second draw
// in that same millisecond gives 5001. Ids therefore keep growing even when the clock steps back.
std::uint64_t next_session_msg_id(std::int64_t now_ms) {
    const std::uint64_t floor = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
    std::uint64_t last = last_id.load();
    for (;;) {
        // At the top of the range the id stays there instead of wrapping round to 0.
        const std::uint64_t after = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
        const std::uint64_t candidate = std::max(floor, after);
        // When another thread got in first, the exchange reloads `last` with the current value,
        // and the candidate is worked out again from it.
        if (last_id.compare_exchange_weak(last, candidate)) return candidate;
    }
}

Json log_line(const Msg& msg, std::uint64_t id, std::int64_t ms) {
    Json line = Json::object();
    line["id"] = id;
    line["role"] = msg.role;
    line["text"] = msg.text;
    line["ms"] = ms;
    // Flags and lists are written only when they say something, so a plain message has just id,
    // role, text and ms.
    if (msg.is_notice) line["notice"] = true;
    if (msg.origin) line["origin"] = msg.origin->stored_form();
    if (msg.is_voice) line["voice"] = true;
    if (!msg.files.empty()) {
        Json files = Json::array();
        for (const FileRef& f : msg.files) files.push_back(f.to_sorted_json());
        line["files"] = std::move(files);
    }
    return line;
}

std::uint64_t append(const fs::path& agent_dir, const Msg& msg, std::int64_t ms, std::string* failure) {
    std::lock_guard lock(log_lock());
    // The id is drawn with the lock already held; drawn before it, two threads could write their
    // lines in the opposite order to their ids and break the scans from the end.
    const std::uint64_t id = next_session_msg_id(ms);
    std::string text = common::json::compact(log_line(msg, id, ms));
    // The newline belongs to the same buffer as the JSON, so write_line takes it back along with
    // the rest if the write fails.
    text.push_back('\n');

    const fs::path file = agent_dir / log_file_name;
    auto fd = open_log(file, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) {
        warn_unreachable(file, fd.error());
        if (failure) *failure = fd.error();
        // The id stays spent after a failure: the caller still needs one for the event it
        // publishes.
        return id;
    }
    if (auto written = write_line(fd->get(), text); !written) {
        common::log::warn("[fil] écriture au journal des messages impossible",
                          {{"file", file.string()}, {"error", written.error()}});
        if (failure) *failure = written.error();
    }
    return id;
}

Posted post(const Bus& bus, const fs::path& agent_dir, std::string_view agent, Msg msg) {
    const std::int64_t ms = common::SystemClock::instance().now_ms();
    std::uint64_t id = 0;
    std::string failure;
    // The id is checked before any file is touched, because append opens the path with O_CREAT and
    // could otherwise create a log there.
    if (store::valid_agent_id(agent)) {
        id = append(agent_dir, msg, ms, &failure);
    } else {
        // A malformed id could name a path outside the agents' folders: nothing is written.
        warn_unreachable(agent_dir / log_file_name, store::invalid_id_message(agent));
        id = next_session_msg_id(ms);
    }

    // The process log gets the length of the text and the number of files, not their contents. It
    // must come before the event is built, which moves the role, text, origin and files out of
    // `msg`.
    common::log::info("[fil] message au fil", {{"agent", agent},
                                               {"id", id},
                                               {"role", msg.role},
                                               {"notice", msg.is_notice},
                                               {"voice", msg.is_voice},
                                               {"origin", origin_kind(msg.origin)},
                                               {"chars", common::text::scalar_count(msg.text)},
                                               {"files", msg.files.size()}});

    Event::Message event;
    event.agent = std::string(agent);
    event.id = id;
    event.role = std::move(msg.role);
    event.text = std::move(msg.text);
    event.ms = ms;
    event.notice = msg.is_notice;
    event.origin = std::move(msg.origin);
    event.voice = msg.is_voice;
    if (!msg.files.empty()) event.files = std::move(msg.files);
    // Copied before the event is moved into the bus, and only when a follow-up notice will need
    // it.
    std::optional<MsgOrigin> origin = failure.empty() || event.notice ? std::nullopt : event.origin;
    bus.emit(std::move(event));
    if (failure.empty()) return {id, ms, true};
    // The message was delivered all the same; its reader must know that no later read finds it.
    if (!msg.is_notice) {
        Event::Message notice;
        notice.agent = std::string(agent);
        // The notice goes to the bus alone and is not appended to the log. Its own draw gives it
        // an id above the message's: after 5000 it gets at least 5001.
        notice.id = next_session_msg_id(ms);
        notice.role = "agent";
        notice.text = fmt::format("⚠️ message ci-dessus non gardé dans l'historique ({}) : il n'y sera pas relu.", failure);
        notice.ms = ms;
        notice.notice = true;
        notice.origin = std::move(origin);
        bus.emit(std::move(notice));
    }
    return {id, ms, false};
}

std::vector<Json> read_all(const fs::path& agent_dir) {
    std::vector<Json> values = parse_lines(agent_dir);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Json& value = values[i];
        // Numbering ends at the first line that has an id; a later line without one is left as it
        // is.
        if (id_of(value)) break;
        // The number is the position among parsed values, so a value that is not an object uses up
        // its number: object, array, object gives ids 1 and 3.
        if (value.is_object()) value["id"] = static_cast<std::uint64_t>(i + 1);
    }
    return values;
}

std::optional<Json> read_last(const fs::path& agent_dir) {
    auto fd = open_log(agent_dir / log_file_name, O_RDONLY);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The size is read once, so a line appended during the scan is not seen.
    if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A window that grows until it holds a whole line that parses, or the whole file.
    for (std::uint64_t window = 65'536;; window *= 4) {
        // For a log of 100,000 bytes the first window starts at 34,464; the next, of 262,144
        // bytes, starts at 0 and covers it all.
        const std::uint64_t start = window >= size ? 0 : size - window;
        std::string buf(static_cast<std::size_t>(size - start), '\0');
        std::size_t got = 0;
        while (got < buf.size()) {
            ssize_t n = ::pread(fd->get(), buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            // An error or an early end of file keeps the bytes already read, and the resize below
            // drops the unfilled tail.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        std::string_view rest = buf;
        // The window's first piece may be the end of a longer line: only whole lines count.
        const bool whole_first = start == 0;
        while (!rest.empty()) {
            // The file's closing newline is found first and gives an empty line, which is skipped;
            // the next turn takes the last real line.
            const auto lf = rest.rfind('\n', rest.size() - 1);
            std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
            const bool first = lf == std::string_view::npos;
            rest = first ? std::string_view{} : rest.substr(0, lf);
            if (first && !whole_first) break;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty() || !common::text::is_valid_utf8(line)) continue;
            if (auto value = common::json::parse(line)) return std::move(*value);
        }
        // The window already held the whole file, so a larger one would find nothing more.
        if (start == 0) return std::nullopt;
    }
}

std::uint64_t id_mark(const fs::path& agent_dir) {
    // Under the log lock: no line slips in between the read and the draw. The log's own last id
    // counts too, since a former process's ids may run ahead of this one's.
    std::lock_guard lock(log_lock());
    std::uint64_t last = 0;
    if (auto line = read_last(agent_dir))
        if (auto own = id_of(*line)) last = *own;
    // Capping at one below the signed maximum before adding 1 keeps the sum within the signed
    // argument of the draw. If the log ends at 5000 the floor is 5001; if this process has already
    // given 7000, the mark is 7001. An empty log gives a floor of 1.
    const std::uint64_t floor = std::min<std::uint64_t>(last, std::numeric_limits<std::int64_t>::max() - 1) + 1;
    return next_session_msg_id(static_cast<std::int64_t>(floor));
}

// Zero until the first draw; marks drawn by id_mark and ids given to notices count as well.
std::uint64_t last_session_msg_id() { return last_id.load(); }

namespace {

// The lines with an id above `id`, last first, until `take` answers false; ids grow down the file,
// so the scan stops at the first line at or below `id`.
template <class Take>
void each_after_from_end(const fs::path& agent_dir, std::uint64_t id, Take take) {
    auto content = common::file::read(agent_dir / log_file_name, {.regular_nofollow = true});
    if (!content) return;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto lf = rest.rfind('\n', rest.size() - 1);
        std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || !common::text::is_valid_utf8(line)) continue;
        auto value = common::json::parse(line);
        if (!value) continue;
        auto own = id_of(*value);
        // A line without an id says nothing about its place in the order, so it is passed over
        // without ending the scan.
        if (!own) continue;
        // With ids 10, 20, 30 and a limit of 15, `take` gets 30 then 20, and the scan ends at 10.
        if (*own <= id || !take(std::move(*value))) return;
    }
}

} // namespace

std::vector<Json> read_after(const fs::path& agent_dir, std::uint64_t id) {
    std::vector<Json> out;
    each_after_from_end(agent_dir, id, [&](Json value) {
        out.push_back(std::move(value));
        return true;
    });
    // The lines were gathered newest first, so they are turned back into file order.
    std::reverse(out.begin(), out.end());
    return out;
}

bool has_line_after(const fs::path& agent_dir, std::uint64_t id, std::string_view role) {
    bool found = false;
    // The assignment inside the negation makes the scan stop at the first line with that role.
    each_after_from_end(agent_dir, id, [&](const Json& value) { return !(found = string_is(value, "role", role)); });
    return found;
}

// The cut comes after read_all has numbered the old lines, so a line keeps the same id whatever n
// is.
std::vector<Json> read_messages(const fs::path& agent_dir, std::size_t n) { return last_n(read_all(agent_dir), n); }

std::vector<Json> read_messages_before(const fs::path& agent_dir, std::uint64_t id, std::size_t n) {
    std::vector<Json> values = read_all(agent_dir);
    // With ids 10, 20, 30, 40 and n = 2, asking before 30 gives 10 and 20; 25 matches no line, so
    // 30 becomes the boundary and the answer is the same; 99 leaves the boundary at the end and
    // gives 30 and 40.
    auto boundary = std::find_if(values.begin(), values.end(), [&](const Json& v) { return id_of(v) == id; });
    if (boundary == values.end())
        boundary = std::find_if(values.begin(), values.end(), [&](const Json& v) {
            auto own = id_of(v);
            return own && *own >= id;
        });
    const auto end = static_cast<std::size_t>(boundary - values.begin());
    const std::size_t start = end > n ? end - n : 0;
    return {std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(start)),
            std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(end))};
}

std::vector<Json> read_origin_messages(const fs::path& agent_dir, SessionKind kind, std::uint64_t msg,
                                       std::size_t n) {
    std::vector<Json> kept;
    // Works on the raw lines, not on read_all, so old lines come back without an id.
    for (Json& value : parse_lines(agent_dir)) {
        const Json* origin = origin_of(value);
        if (!origin || !string_is(*origin, "kind", name_of(kind))) continue;
        auto it = origin->find("msg");
        if (it == origin->end() || !is_id(*it) || it->get<std::uint64_t>() != msg) continue;
        // `origin` and `it` point into `value`, so the move comes after their last use.
        kept.push_back(std::move(value));
    }
    return last_n(std::move(kept), n);
}

std::vector<Json> read_team_exchange(const fs::path& agent_dir, std::string_view lead, std::size_t n) {
    std::vector<Json> kept;
    for (Json& value : parse_lines(agent_dir)) {
        const Json* origin = origin_of(value);
        if (!origin || !string_is(*origin, "kind", "team") || !string_is(*origin, "lead", lead)) continue;
        auto it = origin->find("msg");
        // Any valid "msg" will do, unlike read_origin_messages, which wants one given number.
        if (it == origin->end() || !is_id(*it)) continue;
        kept.push_back(std::move(value));
    }
    return last_n(std::move(kept), n);
}

} // namespace dudove::events
