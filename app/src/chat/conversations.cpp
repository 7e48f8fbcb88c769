/*
 * Turns a project folder and a session id into a transcript path, then lists, reads, cuts or
 * copies the JSONL found there. The shell handlers at the end take arguments from the front end,
 * call the path-based functions above them and turn the result into a shell value. Reads for
 * display decode leniently or skip what they cannot use, while the edits refuse a file that is not
 * valid UTF-8, because they write its lines back. No state is kept between calls: each one reads
 * the file again, so the transcript on disk is the single source.
 */
#include "chat/conversations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "base/task_notification.hpp"
#include "chat/chat.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::chat::conversations {

namespace {

constexpr std::string_view TARGET = "kestrune::chat";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// Paths are raw bytes on Linux, while JSON and log fields need UTF-8, so bad bytes are replaced
// here. The result is for display and may not open the same file.
std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// A parse failure becomes an empty optional, which lets the scanners skip a broken or half-written
// line and lets rewrite keep it as it stands.
std::optional<nlohmann::json> parse_line(std::string_view line) {
    auto parsed = common::json::parse(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The key order comes from nlohmann::json itself, whose objects are sorted maps; an ordered_json
// would keep the order of insertion instead.
std::string dump_sorted(const nlohmann::json& value) { return common::json::compact(value); }

// A user line's text: a string content as is, or the "text" blocks of an array joined.
std::optional<std::string> user_text(const nlohmann::json& line) {
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return std::nullopt;
    std::string joined;
    // Asking for the type with a null default means a missing or non-string type compares unequal
    // instead of throwing. Blocks are joined without a separator, so "ab" and "cd" give "abcd".
    for (const auto& block : *content)
        if (block.is_object() && block.value("type", nlohmann::json()) == "text") {
            if (auto t = block.find("text"); t != block.end() && t->is_string()) joined += t->get_ref<const std::string&>();
        }
    // An array without text blocks gives an empty string, not an empty optional; scan_turns drops
    // it later as blank.
    return joined;
}

bool is_user(const nlohmann::json& line) {
    if (!line.is_object()) return false;
    auto type = line.find("type");
    return type != line.end() && type->is_string() && *type == "user";
}

// A turn the owner typed: tool-result-only lines and task notifications are not.
bool is_user_turn(std::string_view raw) {
    auto line = parse_line(raw);
    if (!line || !is_user(*line)) return false;
    // Notifications are stored as user lines too, so they have to be ruled out before the content
    // is looked at, or a rewind would count them as turns.
    if (task_notification::is_task_notification(*line, task_notification::Source::Transcript, "rewind")) return false;
    // On a missing key the non-const operator[] inserts null, which the next check rejects. The
    // insertion touches just this function's parsed copy.
    const auto& message = (*line)["message"];
    if (!message.is_object()) return false;
    auto content = message.find("content");
    if (content == message.end()) return false;
    // A string of whitespace alone is no turn. For an array, one block of type "text" is enough,
    // so a line holding nothing but tool results fails the test below.
    if (content->is_string()) return !common::text::trim(content->get_ref<const std::string&>()).empty();
    if (!content->is_array()) return false;
    return std::any_of(content->begin(), content->end(),
                       [](const nlohmann::json& b) { return b.is_object() && b.value("type", nlohmann::json()) == "text"; });
}

// Strict on purpose of the edits: decoding leniently would put replacement characters in the text,
// and writing the lines back would make them permanent.
std::expected<std::string, common::Error> read_transcript(const fs::path& path) {
    auto bytes = common::file::read(path);
    if (!bytes) return std::unexpected(common::Error::unreadable("read jsonl: " + common::errno_text(bytes.error())));
    if (!common::text::is_valid_utf8(*bytes)) return std::unexpected(common::Error::unreadable("read jsonl: " + std::string(NOT_UTF8)));
    return std::move(*bytes);
}

// Unparsable lines stay byte for byte; parsed ones come back compact with sorted keys.
std::string rewrite(std::string_view raw, std::string_view new_id) {
    auto line = parse_line(raw);
    if (!line) return std::string(raw);
    // The guard is needed because operator[] with a string key throws on an array or a number. An
    // object without a sessionId gains one; a line such as [1, 2] just comes back as [1,2].
    if (line->is_object()) (*line)["sessionId"] = std::string(new_id);
    return dump_sorted(*line);
}

// The file is created readable and writable by its owner alone, and written atomically, so a
// failed write does not leave half a conversation under the new id.
std::expected<void, common::Error> write_new(const fs::path& dst, const std::vector<std::string>& lines) {
    auto written = common::file::write_atomic(dst, join_lines(lines), {.mode = 0600});
    if (!written) return std::unexpected(common::Error::io("write jsonl: " + common::errno_text(written.error().err)));
    return {};
}

std::uint64_t mtime_ms(const struct stat& st) {
    // A time before 1970 is negative, and the unsigned cast would turn it into a huge number that
    // sorts as newest. Otherwise 1700000000 s and 250000000 ns give 1700000000250.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// What the list reads of a transcript: all of one up to 2 MiB (nothing when it is not UTF-8), the
// first 16 KiB of a larger one, decoded leniently; none when it cannot be opened.
std::optional<std::string> list_content(const fs::path& path, std::uintmax_t size) {
    // A file of exactly LIST_WHOLE_MAX bytes is still read whole. Above that the turn count covers
    // the head alone, which keeps listing cheap for long conversations.
    if (size > LIST_WHOLE_MAX) {
        common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::nullopt;
        // The head mostly ends in the middle of a line; that fragment does not parse, so
        // scan_turns passes over it.
        auto head = common::file::read_up_to(fd.get(), LIST_HEAD_BYTES);
        return common::text::utf8_lossy(head ? *head : std::string());
    }
    auto bytes = common::file::read(path);
    // An empty string, unlike an empty optional, keeps the row in the list with zero turns and no
    // title. A small file that fails to read ends up here as well.
    if (!bytes || !common::text::is_valid_utf8(*bytes)) return std::string();
    return std::move(*bytes);
}

// Fills the count and the title of a row in one pass. The title is the first user text that is not
// blank, so leading tool results, notifications and blank messages neither count nor name the
// conversation.
void scan_turns(std::string_view content, ResumableSession& row) {
    bool titled = false;
    for (auto raw : split_lines(content)) {
        auto line = parse_line(raw);
        if (!line || !is_user(*line)) continue;
        if (task_notification::is_task_notification(*line, task_notification::Source::Transcript, "resumable")) continue;
        auto text = user_text(*line);
        if (!text) continue;
        const auto trimmed = common::text::trim(*text);
        if (trimmed.empty()) continue;
        ++row.user_turn_count;
        if (!titled) {
            row.first_user_text = common::text::cut_then(trimmed, 200);
            titled = true;
        }
    }
}

std::expected<fs::path, common::Error> transcript_of(const shell::Args& args) {
    const auto& session = args.text("sessionId");
    // The id has to pass before a path is built from it, since it becomes a file name. The four
    // handlers that take a session id all come through here.
    if (auto ok = check_session_id(session); !ok) return std::unexpected(ok.error());
    return claude_paths::predict_jsonl_path(args.text("projectCwd"), session);
}

} // namespace

std::expected<void, common::Error> check_session_id(std::string_view id) {
    // The explicit empty test matters because all_of is true for an empty range. Plain range
    // comparisons do not depend on the locale, and neither '/' nor '.' is accepted, so "../x"
    // fails. 128 characters pass, 129 do not.
    const bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    // The refused id can hold any bytes, so it is decoded before it is cut for the message.
    if (!ok) return std::unexpected(common::Error::invalid("invalid session id: " + common::text::cut_with(common::text::utf8_lossy(id), 64)));
    return {};
}

nlohmann::ordered_json to_json(const ResumableSession& r) {
    return {{"session_id", r.session_id},   {"jsonl_path", r.jsonl_path},           {"modified_ms", r.modified_ms},
            {"size_bytes", r.size_bytes},   {"first_user_text", r.first_user_text}, {"user_turn_count", r.user_turn_count}};
}

// The views point into the caller's buffer, which must outlive them. "a\r\n\nb\n" gives "a", ""
// and "b": blank lines inside the text are kept, which holds line indexes in step with the file.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes the whole rest, so an unterminated last
        // line is still returned.
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out = common::text::join(lines, "\n");
    // No lines give an empty file rather than a lone newline, while one blank line gives "\n".
    if (!lines.empty()) out += '\n';
    return out;
}

std::expected<std::vector<ResumableSession>, common::Error> list_resumable(const fs::path& transcripts, const fs::path& cwd) {
    // The CLI's own folder rule, the same the launch and the transcript readers use.
    const fs::path dir = transcripts / claude_paths::project_dir_name(cwd);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A project that has had no conversation yet has no folder, which is an empty list and not an
    // error. Other failures to open it are reported.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<ResumableSession>{};
    if (ec) return std::unexpected(common::Error::unreadable("read dir: " + ec.message()));
    std::vector<ResumableSession> rows;
    // increment reports through ec where ++ would throw. A failure partway ends the walk, and the
    // rows gathered so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (path.extension() != ".jsonl") continue;
        const std::string stem = path.stem().native();
        // The stem is sent as the session id in JSON, and nlohmann's dump throws on invalid UTF-8
        // by default. Decoding it leniently would yield an id that names no file.
        if (!common::text::is_valid_utf8(stem)) continue;
        struct stat st {};
        // A file removed between the directory read and this call is skipped, so one lost entry
        // does not fail the list.
        if (::stat(path.c_str(), &st) != 0) continue;
        ResumableSession row;
        row.session_id = stem;
        row.jsonl_path = text_of(path);
        row.modified_ms = mtime_ms(st);
        row.size_bytes = static_cast<std::uint64_t>(st.st_size);
        auto content = list_content(path, static_cast<std::uintmax_t>(st.st_size));
        if (!content) continue;
        scan_turns(*content, row);
        rows.push_back(std::move(row));
    }
    // Sorting with > puts the largest time first; being stable, it leaves files with equal times
    // in directory order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
    return rows;
}

std::expected<std::vector<std::string>, common::Error> load_history(const fs::path& transcript) {
    log::debug(TARGET, "chat_load_history", {{"path", text_of(transcript)}});
    // Size, seek and read all go through this one descriptor. A rewind replaces the file by
    // rename, so opening the path again could pair the size of one version with the bytes of
    // another.
    common::UniqueFd fd(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return std::unexpected(common::Error::unreadable("open jsonl: " + common::errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::Error::unreadable("stat jsonl: " + common::errno_text(errno)));
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // With 5,000,000 bytes the read starts at 5,000,000 - 4,194,304 = 805,696; at or below the
    // limit it starts at 0 and no line is dropped.
    const bool cut = size > HISTORY_TAIL_BYTES;
    if (cut && ::lseek(fd.get(), static_cast<off_t>(size - HISTORY_TAIL_BYTES), SEEK_SET) < 0)
        return std::unexpected(common::Error::unreadable("seek jsonl: " + common::errno_text(errno)));
    auto bytes = common::file::read_fd(fd.get());
    if (!bytes) return std::unexpected(common::Error::unreadable("read jsonl: " + common::errno_text(bytes.error())));
    // Lenient, as the seek can land inside a multi-byte character. The views collected next point
    // into this string, so it must stay alive until they are copied on return.
    const std::string text = common::text::utf8_lossy(*bytes);
    std::vector<std::string_view> lines;
    for (auto line : split_lines(text))
        if (!line.empty()) lines.push_back(line);
    // A tail read starts inside a line.
    if (cut && !lines.empty()) lines.erase(lines.begin());
    // The comparison comes first because the subtraction is unsigned and would wrap on a short
    // list. 1600 lines give 100, so the last 1500 are returned.
    const std::size_t from = lines.size() > HISTORY_MAX_LINES ? lines.size() - HISTORY_MAX_LINES : 0;
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
}

std::expected<std::uint32_t, common::Error> rewind(const fs::path& transcript, std::uint32_t n, std::string_view session_id) {
    if (n == 0) n = 1;
    auto text = read_transcript(transcript);
    if (!text) return std::unexpected(text.error());
    const auto lines = split_lines(*text);
    // Holds line indexes, not turns, so that a turn can be turned straight into the place to cut.
    std::vector<std::size_t> turns;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (is_user_turn(lines[i])) turns.push_back(i);
    if (turns.empty()) return std::unexpected(common::Error::conflict("no user turns to rewind"));
    // This also protects the subtraction below: with n larger than the number of turns the index
    // would wrap.
    if (turns.size() < n)
        return std::unexpected(common::Error::conflict("asked to rewind " + std::to_string(n) + ", but only " +
                                                       std::to_string(turns.size()) + " user turns exist"));
    const std::size_t cut = turns[turns.size() - n];
    const std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
    struct stat st {};
    // The write puts a new file in place of the old, so its permission bits have to be carried
    // over. The mask strips the file type, and 0600 applies if the stat fails.
    const mode_t mode = ::stat(transcript.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    fs::path tmp = transcript;
    tmp += ".tmp";
    auto written = common::file::write_atomic_via(transcript, tmp, join_lines(kept), {.mode = mode});
    if (!written) {
        const auto& e = written.error();
        const bool renaming = e.step == common::file::Step::Rename || e.step == common::file::Step::Link;
        return std::unexpected(common::Error::io(std::string(renaming ? "rename: " : "write tmp: ") + common::errno_text(e.err)));
    }
    log::info(TARGET, "rewind_session", {{"session_id", session_id}, {"n_drop", n}, {"new_count", kept.size()}});
    return static_cast<std::uint32_t>(kept.size());
}

std::expected<std::string, common::Error> fork_at(const fs::path& transcript, std::string_view uuid, std::string_view session_id) {
    auto text = read_transcript(transcript);
    if (!text) return std::unexpected(text.error());
    // Made before the loop because each kept line is stamped with it as it is copied.
    const std::string new_id = common::uuid::v4();
    std::vector<std::string> kept;
    bool found = false;
    for (auto raw : split_lines(*text)) {
        if (auto line = parse_line(raw); line && line->is_object()) {
            auto u = line->find("uuid");
            // The break comes before the push, so the matching line is left out. The first match
            // wins, and a match on the first line gives an empty transcript.
            if (u != line->end() && u->is_string() && *u == uuid) {
                found = true;
                break;
            }
        }
        kept.push_back(rewrite(raw, new_id));
    }
    // Checked before anything is written, so an unknown uuid leaves no file behind.
    if (!found) return std::unexpected(common::Error::not_found("uuid " + std::string(uuid) + " not found in transcript"));
    // The same folder keeps the fork in the same project, where list_resumable finds it.
    const fs::path dst = transcript.parent_path() / (new_id + ".jsonl");
    if (auto w = write_new(dst, kept); !w) return std::unexpected(w.error());
    log::info(TARGET, "chat_fork_at_uuid",
              {{"session_id", session_id}, {"new_uuid", new_id}, {"fork_at_uuid", uuid}, {"kept_lines", kept.size()}, {"dst", text_of(dst)}});
    return new_id;
}

std::expected<std::string, common::Error> duplicate(const fs::path& transcript, std::string_view session_id) {
    auto text = read_transcript(transcript);
    if (!text) return std::unexpected(text.error());
    const std::string new_id = common::uuid::v4();
    std::vector<std::string> lines;
    // The sessionId is the one field replaced; the uuid of each message stays, so a later fork can
    // still find it in the copy.
    for (auto raw : split_lines(*text)) lines.push_back(rewrite(raw, new_id));
    const fs::path dst = transcript.parent_path() / (new_id + ".jsonl");
    if (auto w = write_new(dst, lines); !w) return std::unexpected(w.error());
    log::info(TARGET, "chat_duplicate_session",
              {{"session_id", session_id}, {"new_uuid", new_id}, {"kept_lines", lines.size()}, {"dst", text_of(dst)}});
    return new_id;
}

shell::Outcome list_resumable_sessions(shell::Ctx&, const shell::Args& args) {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    auto rows = list_resumable(*home / ".claude" / "projects", args.text("projectCwd"));
    if (!rows) return std::unexpected(rows.error());
    shell::Value out = shell::Value::array();
    for (const auto& r : *rows) out.push_back(to_json(r));
    return out;
}

shell::Outcome chat_load_history(shell::Ctx&, const shell::Args& args) {
    auto path = transcript_of(args);
    if (!path) return std::unexpected(path.error());
    auto lines = load_history(*path);
    if (!lines) return std::unexpected(lines.error());
    return shell::Value(*lines);
}

shell::Outcome rewind_session(shell::Ctx& ctx, const shell::Args& args) {
    auto path = transcript_of(args);
    if (!path) return std::unexpected(path.error());
    const auto& session = args.text("sessionId");
    const auto n = args.value("n").get<std::uint32_t>();
    // The edit is passed as a callback so that cut_conversation can place it between stopping and
    // resuming a running chat. It captures locals by reference, so it must run before this handler
    // returns.
    auto kept = cut_conversation(ctx.shell, ctx.state<ChatManager>(), session, [&] { return rewind(*path, n, session); });
    if (!kept) return std::unexpected(kept.error());
    return shell::Value(*kept);
}

shell::Outcome chat_fork_at_uuid(shell::Ctx&, const shell::Args& args) {
    auto path = transcript_of(args);
    if (!path) return std::unexpected(path.error());
    auto id = fork_at(*path, args.text("forkAtUuid"), args.text("sessionId"));
    if (!id) return std::unexpected(id.error());
    return shell::Value(*id);
}

shell::Outcome chat_duplicate_session(shell::Ctx&, const shell::Args& args) {
    auto path = transcript_of(args);
    if (!path) return std::unexpected(path.error());
    auto id = duplicate(*path, args.text("sessionId"));
    if (!id) return std::unexpected(id.error());
    return shell::Value(*id);
}

} // namespace app::chat::conversations
