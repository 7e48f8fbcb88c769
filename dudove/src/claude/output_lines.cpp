/*
 * Cuts a byte stream into lines and bounds the memory one line may take. read_output passes each
 * buffer to feed, where take stores the bytes up to a newline and emit hands the line over and
 * resets the state. A line moves from Whole to Shortening to Dropping as it outgrows the bound,
 * and never back before its end.
 */
#include "claude/output_lines.hpp"

#include <algorithm>
#include <cerrno>

#include "common/thread.hpp"

namespace dudove::claude_cli {

namespace {

// "\uDC00" to "\uDFFF": the second half of a pair, part of the character its first half began.
bool low_surrogate(std::string_view escape) {
    if (escape.size() != 6 || escape[1] != 'u') return false;
    const char a = escape[2], b = escape[3];
    return (a == 'd' || a == 'D') && std::string_view("cdefCDEF").find(b) != std::string_view::npos;
}

} // namespace

OutputLines::OutputLines(std::size_t max_bytes, std::size_t string_chars)
    : max_bytes_(max_bytes), string_chars_(string_chars) {}

bool OutputLines::feed(std::string_view bytes, const OnLine& on_line) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        take(bytes.substr(0, nl));
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
        if (!emit(on_line)) return false;
    }
    return true;
}

bool OutputLines::finish(const OnLine& on_line) {
    // Nothing is pending only in this state; a last line being shortened or dropped is still
    // reported.
    if (mode_ == Mode::Whole && line_.empty()) return true;
    return emit(on_line);
}

void OutputLines::take(std::string_view piece) {
    if (mode_ == Mode::Whole) {
        const std::size_t size = line_.size() + piece.size();
        if (size <= max_bytes_) {
            // Grown by doubling, but never past the bound.
            if (size > line_.capacity()) line_.reserve(std::min(max_bytes_, std::max(size, 2 * line_.capacity())));
            line_.append(piece);
        } else {
            // The bytes held so far are replayed through shorten before the new piece, so the JSON
            // state is right when the piece begins. That state is reset first, since an earlier
            // long line may have ended inside a string.
            mode_ = Mode::Shortening;
            in_string_ = false;
            escape_.clear();
            shorten(line_);
            peak_ = std::max(peak_, line_.capacity() + short_.capacity());
            std::string().swap(line_);
            shorten(piece);
        }
    } else if (mode_ == Mode::Shortening) {
        shorten(piece);
    }
    peak_ = std::max(peak_, line_.capacity() + short_.capacity() + escape_.capacity());
    if (mode_ == Mode::Shortening && short_.size() > max_bytes_) {
        mode_ = Mode::Dropping;
        std::string().swap(short_);
    }
}

void OutputLines::next_char() {
    keeping_ = chars_ < string_chars_;
    if (keeping_) ++chars_;
}

void OutputLines::shorten(std::string_view bytes) {
    for (const char c : bytes) {
        if (!in_string_) {
            short_ += c;
            if (c == '"') {
                in_string_ = true;
                keeping_ = true;
                chars_ = 0;
            }
        } else if (!escape_.empty()) {
            escape_ += c;
            const bool done = escape_.size() == 2 ? c != 'u' : escape_.size() == 6;
            if (!done) continue;
            // A low surrogate skips the count and inherits keeping_, so both halves of a pair are
            // kept or dropped together.
            if (!low_surrogate(escape_)) next_char();
            if (keeping_) short_ += escape_;
            escape_.clear();
        } else if (c == '"') {
            short_ += c;
            in_string_ = false;
        } else if (c == '\\') {
            escape_ = "\\";
        } else {
            // A continuation byte belongs to the character its lead byte began.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) next_char();
            if (keeping_) short_ += c;
        }
    }
}

// The view given to on_line points into this object's buffers and holds only during the call. The
// state is reset even when the callback asks to stop.
bool OutputLines::emit(const OnLine& on_line) {
    const Mode mode = mode_;
    std::string* text = mode == Mode::Whole ? &line_ : mode == Mode::Shortening ? &short_ : nullptr;
    if (text && !text->empty() && text->back() == '\r') text->pop_back();
    const Kind kind = mode == Mode::Whole ? Kind::Whole : mode == Mode::Shortening ? Kind::Shortened : Kind::Dropped;
    const bool go = on_line(text ? std::string_view(*text) : std::string_view(), kind);
    mode_ = Mode::Whole;
    line_.clear();
    // After a long line, give its memory back.
    if (mode != Mode::Whole) {
        std::string().swap(short_);
        std::string().swap(escape_);
    }
    return go;
}

void read_output(int fd, std::stop_token stop, OutputLines& lines, const OutputLines::OnLine& on_line, int ends) {
    common::StoppableRead read(std::move(stop), ends);
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Only an end of output hands over an unfinished last line; a negative result returns
        // without it.
        if (n == 0) lines.finish(on_line);
        if (n <= 0) return;
        if (!lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line)) return;
    }
}

} // namespace dudove::claude_cli
