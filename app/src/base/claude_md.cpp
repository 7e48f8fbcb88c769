/*
 * Keeps the app's own text inside Markdown files under the user's home and projects. Two entry
 * points maintain a block between a pair of markers through upsert_file, which reads the file,
 * asks upserted for the new content and writes it; the third owns a whole file, recognised by a
 * mark inside it. In each, true means the file was written, false that it was left alone, and an
 * error that the work could not be done. Once the current text is in place, a repeat call writes
 * nothing.
 */
#include "base/claude_md.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace app::claude_md {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::claude_md";

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A link, a device, a FIFO or an outsized file where the app keeps its block: left as it is, and
// named in the error so the caller's warning says which file was skipped and why.
common::Error skipped(const fs::path& file, int err) {
    return common::Error::unreadable(fmt::format("{} skipped: {}", common::text::utf8_lossy(file.native()), common::errno_text(err)));
}

// 0666 cut down by the umask gives a new file the usual permissions, 0644 under a umask of 022.
std::expected<void, common::Error> write(const fs::path& file, std::string_view content) {
    // The common writer: a fresh temporary beside the file, renamed over it.
    auto written = common::file::write_atomic(file, content, {.mode = 0666, .mode_before_umask = true});
    if (!written) return std::unexpected(common::Error::io(common::file::message(written.error())));
    return {};
}

std::expected<bool, common::Error> upsert_file(const fs::path& file, std::string_view begin, std::string_view end,
                                               std::string_view body, std::string_view corrupted_line,
                                               std::string_view written_line) {
    auto bytes = common::file::read_if_exists(file, common::file::OUTSIDE);
    if (!bytes) return std::unexpected(skipped(file, bytes.error()));
    const std::string text = bytes->value_or("");
    if (*bytes && !common::text::is_valid_utf8(text))
        return std::unexpected(common::Error::invalid("stream did not contain valid UTF-8"));
    bool corrupted = false;
    // A missing file gets the block alone. Sent through upserted as empty text, it would start
    // with two blank lines.
    auto content = *bytes ? upserted(text, begin, end, body, corrupted)
                          : std::optional<std::string>(fmt::format("{}\n{}{}\n", begin, body, end));
    if (corrupted) log::warn(TARGET, corrupted_line, {{"path", file.native()}});
    // No content means either markers in the wrong order, warned about above, or a block already
    // current; neither touches the file.
    if (!content) return false;
    if (auto w = write(file, *content); !w) return std::unexpected(w.error());
    log::info(TARGET, written_line, {{"path", file.native()}});
    return true;
}

} // namespace

std::optional<std::string> upserted(std::string_view text, std::string_view begin, std::string_view end,
                                    std::string_view body, bool& corrupted) {
    corrupted = false;
    // The body must bring its own last newline, or the end marker lands on the body's last line.
    const std::string block = fmt::format("{}\n{}{}\n", begin, body, end);
    // The old block is measured up to its end marker, so the newline behind it stays in the text.
    // Comparing with the untrimmed block would never match, and inserting that block would add a
    // newline at each update.
    const std::string_view trimmed = trim_end(block);
    const auto b = text.find(begin);
    const auto e = text.find(end);
    if (b != std::string_view::npos && e != std::string_view::npos) {
        if (b < e) {
            // With markers <B> and <E> and body "new\n", the text "a\n<B>\nold\n<E>\nz" gives b =
            // 2, e = 10 and old_end = 13. The result is "a\n<B>\nnew\n<E>\nz": what surrounds the
            // block is kept byte for byte.
            const auto old_end = e + end.size();
            if (text.substr(b, old_end - b) == trimmed) return std::nullopt;
            return std::string(text.substr(0, b)) + std::string(trimmed) + std::string(text.substr(old_end));
        }
        corrupted = true;
        return std::nullopt;
    }
    // "a" and "a\n" both become "a\n\n" before the block, which leaves one blank line between the
    // user's text and ours.
    std::string out(text);
    if (!out.ends_with('\n')) out.push_back('\n');
    out.push_back('\n');
    out += block;
    return out;
}

std::expected<bool, common::Error> ensure_global_brief() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    const fs::path dir = *home / ".claude";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(storage::io_error(ec));
    return upsert_file(dir / "CLAUDE.md", BRIEF_BEGIN, BRIEF_END, BRIEF,
                       "global brief markers corrupted; leaving CLAUDE.md alone", "ensured global Kestrune brief");
}

std::expected<bool, common::Error> inject_into_project(const fs::path& project) {
    // The folder is not made: a project whose folder is gone fails here.
    std::error_code ec;
    if (!fs::is_directory(project, ec)) return std::unexpected(common::Error::not_found(common::errno_text(ENOENT)));
    return upsert_file(project / "CLAUDE.md", DASHBOARD_BEGIN, DASHBOARD_END, DASHBOARD,
                       "marker order corrupted; leaving CLAUDE.md alone", "injected dashboard block");
}

std::expected<bool, common::Error> ensure_global_skill() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    const fs::path dir = *home / ".claude" / "skills" / "kestrune-agent";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(storage::io_error(ec));
    const fs::path file = dir / "SKILL.md";
    auto bytes = common::file::read(file, common::file::OUTSIDE);
    // A missing or unreadable file is remade; what is not a plain file of a sane size stays.
    if (!bytes && bytes.error() != ENOENT && bytes.error() != EACCES) return std::unexpected(skipped(file, bytes.error()));
    if (bytes && common::text::is_valid_utf8(*bytes)) {
        // Without the mark the file is taken for someone's own skill and stays. SKILL has to
        // contain SKILL_MARK, or the file written below would be refused at the next call.
        if (bytes->find(SKILL_MARK) == std::string::npos) {
            log::warn(TARGET, "SKILL.md exists without the kestrune-agent marker; leaving it alone", {{"path", file.native()}});
            return false;
        }
        // Trailing blanks are ignored on both sides, so a newline added by an editor causes no
        // rewrite.
        if (trim_end(*bytes) == trim_end(SKILL)) return false;
    }
    if (auto w = write(file, SKILL); !w) return std::unexpected(w.error());
    log::info(TARGET, "ensured kestrune-agent skill", {{"path", file.native()}});
    return true;
}

} // namespace app::claude_md
